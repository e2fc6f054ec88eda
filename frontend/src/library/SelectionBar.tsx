// The bar of selection mode: how many games are ticked, select all or none, add to or remove from
// the favourites or one own collection. One action at a time; a result that arrives after the bar
// closed, the scope changed or the selection moved is dropped without a message.

import { useEffect, useId, useRef, useState } from 'react';
import { isCommandError } from '../ipc/commands';
import { formatCount, pluralize } from '../formats';
import { collectionLabel } from '../collections/names';
import { COLLECTIONS_ERROR, useCollections } from '../state/collections';
import { useLibrary } from '../state/library';

export interface SelectionBarProps {
  selectedIds: readonly number[];
  shownIds: readonly number[];
  scope: string;
  generation: number;
  counter: { current: number };
  onFavoriteCommitted: (ids: readonly number[], value: boolean, generation: number) => void;
  onMembershipCommitted: (ids: readonly number[], member: boolean, collectionId: string, generation: number) => void;
  onSelectAll: () => void;
  onClear: () => void;
}

const FAVORITES_FAILED = 'Favoris non enregistrés. Réessayez.';

function gamesText(n: number): string {
  return `${formatCount(n)} ${pluralize(n, 'jeu', 'jeux')}`;
}

export function SelectionBar(props: SelectionBarProps) {
  const { selectedIds, shownIds, scope, generation, counter } = props;
  const { setFavorites } = useLibrary();
  const collections = useCollections();
  const hintId = useId();
  const [chosen, setChosen] = useState('');
  const [success, setSuccess] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [favoritesInFlight, setFavoritesInFlight] = useState(false);
  const guard = useRef(false);
  const mounted = useRef(true);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    setSuccess(null);
    setError(null);
  }, [scope, generation]);

  const ready = collections.state.status === 'ready';
  const all = ready && collections.state.status === 'ready' ? collections.state.collections : [];
  const own = all.filter((collection) => collection.origin === 'trelm');
  const chosenCollection = own.find((collection) => collection.id === chosen) ?? null;
  const count = selectedIds.length;
  const running = collections.busy || favoritesInFlight;
  const selectedSet = new Set(selectedIds);
  const everythingSelected = shownIds.length > 0 && shownIds.every((id) => selectedSet.has(id));

  // A result counts only while the bar is shown, its scope holds and the selection did not move.
  const start = () => {
    const scopeAt = latest.current.scope;
    const counterAt = counter.current;
    const ids = [...latest.current.selectedIds];
    guard.current = true;
    setSuccess(null);
    setError(null);
    const current = () => mounted.current && latest.current.scope === scopeAt && counter.current === counterAt;
    return { ids, counterAt, current };
  };

  const favorite = async (value: boolean) => {
    if (count === 0 || collections.busy || guard.current) return;
    const { ids, counterAt, current } = start();
    setFavoritesInFlight(true);
    try {
      await setFavorites(ids, value, () => {
        if (current()) latest.current.onFavoriteCommitted(ids, value, counterAt);
      });
      if (current()) {
        setSuccess(
          value
            ? `${gamesText(ids.length)} dans vos favoris.`
            : `${gamesText(ids.length)} ${ids.length === 1 ? 'n’est' : 'ne sont'} plus dans vos favoris.`,
        );
      }
    } catch (failure) {
      if (current()) setError(isCommandError(failure) ? failure.message : FAVORITES_FAILED);
    } finally {
      guard.current = false;
      if (mounted.current) setFavoritesInFlight(false);
    }
  };

  const collectionAllowed = count > 0 && chosenCollection !== null && !collections.busy && !favoritesInFlight;

  const member = async (value: boolean) => {
    if (!collectionAllowed || guard.current || !chosenCollection) return;
    const target = chosenCollection;
    const name = collectionLabel(target, all);
    const { ids, counterAt, current } = start();
    try {
      await collections.membership(target.id, ids, value, () => {
        if (current()) latest.current.onMembershipCommitted(ids, value, target.id, counterAt);
      });
      if (current()) {
        const one = ids.length === 1;
        setSuccess(
          value
            ? `${gamesText(ids.length)} ${one ? 'ajouté' : 'ajoutés'} à « ${name} ».`
            : `${gamesText(ids.length)} ${one ? 'retiré' : 'retirés'} de « ${name} ».`,
        );
      }
    } catch (failure) {
      if (current()) setError(isCommandError(failure) ? failure.message : COLLECTIONS_ERROR);
    } finally {
      guard.current = false;
    }
  };

  const favoriteUnavailable = count === 0 || running;
  return (
    <div className="selection-bar" role="group" aria-label="Actions sur la sélection" aria-busy={running}>
      <div className="selection-actions">
        <span role="status">
          {formatCount(count)} {pluralize(count, 'jeu sélectionné', 'jeux sélectionnés')}
        </span>
        <button
          type="button"
          className="btn btn-ghost btn-sm"
          disabled={shownIds.length === 0 || everythingSelected}
          onClick={props.onSelectAll}
        >
          Sélectionner tous les jeux affichés
        </button>
        <button type="button" className="btn btn-ghost btn-sm" disabled={count === 0} onClick={props.onClear}>
          Tout désélectionner
        </button>
      </div>
      <div className="selection-actions">
        {[true, false].map((value) => (
          <button
            key={String(value)}
            type="button"
            className="btn btn-ghost btn-sm selection-favorite"
            aria-disabled={favoriteUnavailable}
            aria-describedby={count === 0 ? hintId : undefined}
            onClick={() => void favorite(value)}
          >
            {value ? 'Ajouter aux favoris' : 'Retirer des favoris'}
          </button>
        ))}
      </div>
      {count === 0 ? (
        <p id={hintId} className="muted small">
          Sélectionnez des jeux pour les ajouter ou les retirer.
        </p>
      ) : null}
      {ready && own.length > 0 ? (
        <div className="selection-actions">
          <label className="collection-select">
            <span>Collection Trelm</span>
            <select
              value={chosenCollection ? chosen : ''}
              onChange={(event) => {
                setChosen(event.target.value);
                setSuccess(null);
                setError(null);
              }}
            >
              <option value="">Choisir une collection</option>
              {own.map((collection) => (
                <option key={collection.id} value={collection.id}>
                  {collectionLabel(collection, all)}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="btn btn-ghost btn-sm" disabled={!collectionAllowed} onClick={() => void member(true)}>
            Ajouter à la collection
          </button>
          <button type="button" className="btn btn-ghost btn-sm" disabled={!collectionAllowed} onClick={() => void member(false)}>
            Retirer de la collection
          </button>
        </div>
      ) : (
        <p className="muted small">
          {ready
            ? 'Pour ajouter des jeux à une collection, créez d’abord une collection Trelm avec « Gérer mes collections ».'
            : 'Les actions sur les collections seront disponibles une fois les collections chargées.'}
        </p>
      )}
      {count > 0 && own.length > 0 && chosenCollection === null && !running ? (
        <p className="muted small">Choisissez une collection pour y ajouter ou en retirer ces jeux.</p>
      ) : null}
      {running ? (
        <p role="status" className="muted small">
          Enregistrement…
        </p>
      ) : null}
      {success ? (
        <p role="status" className="muted small">
          {success}
        </p>
      ) : null}
      {error ? (
        <p role="alert" className="field-error">
          {error}
        </p>
      ) : null}
    </div>
  );
}
