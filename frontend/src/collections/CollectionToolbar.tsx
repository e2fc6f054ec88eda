// The collection bar of the library page: which collection the shelf shows, the manager of the own
// collections, and the new reading of the Steam collections with its progress and its last date.

import { useState } from 'react';
import type { Collection } from '../ipc/commands';
import { formatDateTime } from '../formats';
import { useCollections } from '../state/collections';
import { useLibrary } from '../state/library';
import { useShelf } from '../state/shelf';
import { CollectionManager } from './CollectionManager';
import { collectionKindLabel, collectionLabel } from './names';

export function CollectionToolbar({ onShownRemoved }: { onShownRemoved?: (id: string) => void }) {
  const { source } = useLibrary();
  const shelf = useShelf();
  const collections = useCollections();
  const { steam } = collections;
  const [managing, setManaging] = useState(false);
  const ready = collections.state.status === 'ready';
  const list: Collection[] = collections.state.status === 'ready' ? collections.state.collections : [];
  const own = list.filter((collection) => collection.origin === 'trelm');
  const steamShown = list.filter((collection) => collection.origin === 'steam' && !collection.hidden);
  const isSteam = source === 'steam';
  const working = steam.refreshing || steam.evaluating;
  const refreshLabel = steam.refreshing
    ? 'Lecture des collections Steam…'
    : steam.evaluating
      ? 'Évaluation des collections dynamiques…'
      : 'Actualiser les collections Steam';
  const live = steam.refreshing
    ? 'Lecture des collections Steam…'
    : steam.evaluating
      ? 'Évaluation des collections dynamiques à partir des tags de Steam…'
      : '';
  const known = ready && list.some((collection) => collection.id === shelf.collectionId);

  return (
    <div className="collections">
      <div className="collections-toolbar">
        <label className="collection-select">
          <span>Collection</span>
          <select
            disabled={!ready}
            value={known ? (shelf.collectionId ?? '') : ''}
            onChange={(event) => shelf.setCollectionId(event.target.value === '' ? null : event.target.value)}
          >
            <option value="">Tous mes jeux</option>
            {own.length > 0 ? (
              <optgroup label="Mes collections Trelm">
                {own.map((collection) => (
                  <option key={collection.id} value={collection.id}>
                    {collectionLabel(collection, own)}
                  </option>
                ))}
              </optgroup>
            ) : null}
            {steamShown.length > 0 ? (
              <optgroup label="Collections Steam">
                {steamShown.map((collection) => (
                  <option key={collection.id} value={collection.id}>
                    {collectionLabel(collection, steamShown)} · {collectionKindLabel(collection)}
                  </option>
                ))}
              </optgroup>
            ) : null}
          </select>
        </label>
        <button
          type="button"
          className="btn btn-ghost btn-sm"
          disabled={!ready}
          aria-expanded={managing && ready}
          onClick={() => setManaging((open) => !open)}
        >
          Gérer mes collections
        </button>
        {isSteam ? (
          <button
            type="button"
            className="btn btn-ghost btn-sm collection-refresh"
            disabled={!ready}
            aria-busy={working}
            aria-disabled={working}
            onClick={() => {
              if (!working) collections.refreshSteam();
            }}
          >
            {refreshLabel}
          </button>
        ) : null}
        {collections.state.status === 'loading' ? (
          <span role="status" className="muted small">
            Chargement des collections…
          </span>
        ) : null}
      </div>
      {collections.state.status === 'error' ? (
        <div role="alert" className="collection-error">
          <span>{collections.state.message}</span>
          <button type="button" className="btn btn-ghost btn-sm" onClick={collections.retry}>
            Réessayer
          </button>
        </div>
      ) : null}
      {isSteam && steam.status?.lastSuccessAt ? (
        <p className="muted small collection-read-date">
          Dernière lecture réussie des collections Steam : {formatDateTime(steam.status.lastSuccessAt)}.
        </p>
      ) : null}
      {isSteam ? (
        <p className="sr-only" aria-live="polite">
          {live}
        </p>
      ) : null}
      {isSteam && steam.status && !steam.status.lastSuccessAt && !steam.refreshing && !steam.error ? (
        <p className="muted small collection-read-date">Trelm n’a pas encore réussi à lire les collections Steam.</p>
      ) : null}
      {managing && ready ? <CollectionManager onShownRemoved={onShownRemoved} /> : null}
    </div>
  );
}
