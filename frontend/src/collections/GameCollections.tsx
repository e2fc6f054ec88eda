// The collections section of a game page: tick the own collections the game belongs to, see the
// Steam collections that hold it and those whose membership is unknown.

import { useState } from 'react';
import { isCommandError } from '../ipc/commands';
import { formatDateTime } from '../formats';
import { COLLECTIONS_ERROR, useCollections } from '../state/collections';
import { collectionKindLabel, collectionLabel, gameMembership, isSteamDynamic } from './names';

export function GameCollections({ appId }: { appId: number }) {
  const collections = useCollections();
  const [error, setError] = useState<string | null>(null);
  const { state, busy } = collections;
  const list = state.status === 'ready' ? state.collections : [];
  const own = list.filter((collection) => collection.origin === 'trelm');
  const steam = list.filter((collection) => collection.origin === 'steam');
  const steamMember = steam.filter((collection) => gameMembership(collection, appId) === 'member');
  const steamUnknown = steam.filter((collection) => isSteamDynamic(collection) && gameMembership(collection, appId) === 'unknown');

  const change = async (id: string, member: boolean) => {
    if (busy) return;
    setError(null);
    try {
      await collections.membership(id, [appId], member);
    } catch (failure) {
      setError(isCommandError(failure) ? failure.message : COLLECTIONS_ERROR);
    }
  };

  return (
    <section className="game-collections" aria-labelledby="game-collections-title" aria-busy={busy}>
      <h2 id="game-collections-title" className="h2">
        Collections
      </h2>
      {state.status === 'loading' ? (
        <p role="status" className="muted">
          Chargement des collections…
        </p>
      ) : null}
      {state.status === 'error' ? (
        <div role="alert" className="collection-error">
          <span>{state.message}</span>
          <button type="button" className="btn btn-ghost btn-sm" onClick={collections.retry}>
            Réessayer
          </button>
        </div>
      ) : null}
      {state.status === 'ready' ? (
        <>
          <p className="muted">Mes collections Trelm</p>
          {own.length === 0 ? (
            <p className="muted">Créez une collection dans la bibliothèque pour y ajouter ce jeu.</p>
          ) : (
            <ul className="collection-checks">
              {own.map((collection) => (
                <li key={collection.id}>
                  <label>
                    <input
                      type="checkbox"
                      checked={collection.appIds.includes(appId)}
                      aria-disabled={busy}
                      onChange={(event) => void change(collection.id, event.target.checked)}
                    />{' '}
                    {collectionLabel(collection, list)}
                  </label>
                </li>
              ))}
            </ul>
          )}
          {error ? (
            <p role="alert" className="field-error">
              {error}
            </p>
          ) : null}
          {steamMember.length > 0 ? (
            <>
              <p className="muted">Collections Steam · lecture seule</p>
              <ul>
                {steamMember.map((collection) => {
                  let kind = collectionKindLabel(collection);
                  if (isSteamDynamic(collection)) {
                    kind = 'Dynamique';
                    if (collection.evaluatedAt) kind += ` · résultat du ${formatDateTime(collection.evaluatedAt)}`;
                    if (collection.outdated) kind += ' · peut être périmé';
                  }
                  return (
                    <li key={collection.id}>
                      {collectionLabel(collection, list)} · {kind}
                    </li>
                  );
                })}
              </ul>
            </>
          ) : null}
          {steamUnknown.length > 0 ? (
            <>
              <p className="muted">Collections dynamiques Steam · appartenance inconnue</p>
              <ul>
                {steamUnknown.map((collection) => (
                  <li key={collection.id}>
                    {collectionLabel(collection, list)} ·{' '}
                    {collection.evaluation === 'unsupported'
                      ? 'critères non pris en charge'
                      : collection.evaluatedAt === null
                        ? 'non évaluée'
                        : 'tags de ce jeu indisponibles'}
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          {busy ? (
            <p role="status" className="muted small">
              Enregistrement…
            </p>
          ) : null}
        </>
      ) : null}
    </section>
  );
}
