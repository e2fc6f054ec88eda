// The manager of the own collections: create, rename and delete, one row per collection, each with
// its own panel and error. Deleting the collection the shelf shows brings back the whole library.

import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import type { Collection } from '../ipc/commands';
import { isCommandError } from '../ipc/commands';
import { COLLECTIONS_ERROR, useCollections } from '../state/collections';
import { useShelf } from '../state/shelf';
import { collectionLabel } from './names';

function failureText(error: unknown): string {
  return isCommandError(error) ? error.message : COLLECTIONS_ERROR;
}

export function CollectionManager({ onShownRemoved }: { onShownRemoved?: (id: string) => void }) {
  const collections = useCollections();
  const [name, setName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const errorId = useId();
  const list = collections.state.status === 'ready' ? collections.state.collections : [];
  const own = list.filter((collection) => collection.origin === 'trelm');

  // Once, when it opens: the shelf kept behind a game page runs its effects again when shown, and
  // the way back gives the focus to the card.
  const opened = useRef(false);
  useEffect(() => {
    if (opened.current) return;
    opened.current = true;
    field.current?.focus();
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setError(null);
    try {
      await collections.create(name);
      setName('');
      field.current?.focus();
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  return (
    <section className="collection-manager" aria-labelledby="collection-manager-title">
      <h2 id="collection-manager-title" className="h2">
        Mes collections Trelm
      </h2>
      <form className="collection-create" onSubmit={(event) => void submit(event)}>
        <label className="field-label" htmlFor={`${errorId}-name`}>
          Nom de la collection
        </label>
        <div className="actions">
          <input
            ref={field}
            id={`${errorId}-name`}
            className={error ? 'field is-error' : 'field'}
            type="text"
            autoComplete="off"
            value={name}
            aria-invalid={error ? true : undefined}
            aria-describedby={error ? errorId : undefined}
            onChange={(event) => setName(event.target.value)}
          />
          <button type="submit" className="btn btn-ghost btn-sm" disabled={collections.busy}>
            Créer
          </button>
        </div>
        {error ? (
          <p id={errorId} role="alert" className="field-error">
            {error}
          </p>
        ) : null}
      </form>
      {own.length === 0 ? (
        <p className="muted">Créez une collection, puis ajoutez-y des jeux depuis leur fiche.</p>
      ) : (
        <ul className="collection-list">
          {own.map((collection) => (
            <CollectionRow
              key={collection.id}
              collection={collection}
              label={collectionLabel(collection, list)}
              focusCreation={() => field.current?.focus()}
              onShownRemoved={onShownRemoved}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

type RowMode = 'none' | 'renaming' | 'deleting';

function CollectionRow({
  collection,
  label,
  focusCreation,
  onShownRemoved,
}: {
  collection: Collection;
  label: string;
  focusCreation: () => void;
  onShownRemoved?: (id: string) => void;
}) {
  const collections = useCollections();
  const shelf = useShelf();
  const [mode, setMode] = useState<RowMode>('none');
  const [draft, setDraft] = useState(collection.name);
  const [error, setError] = useState<string | null>(null);
  const renameButton = useRef<HTMLButtonElement>(null);
  const deleteButton = useRef<HTMLButtonElement>(null);
  const panelFocus = useRef<HTMLInputElement | HTMLButtonElement | null>(null);
  const [returnFocus, setReturnFocus] = useState<'rename' | 'delete' | null>(null);
  const fieldId = useId();

  // On a change of mode only, not when the kept shelf is shown again.
  const focusedMode = useRef<RowMode>(mode);
  useEffect(() => {
    if (focusedMode.current === mode) return;
    focusedMode.current = mode;
    if (mode !== 'none') panelFocus.current?.focus();
  }, [mode]);

  useEffect(() => {
    if (returnFocus === null || mode !== 'none') return;
    (returnFocus === 'rename' ? renameButton : deleteButton).current?.focus();
    setReturnFocus(null);
  }, [returnFocus, mode]);

  const open = (next: RowMode) => {
    setError(null);
    setDraft(collection.name);
    setMode(next);
  };
  const cancel = () => {
    setError(null);
    setReturnFocus(mode === 'renaming' ? 'rename' : 'delete');
    setMode('none');
  };

  const rename = async (event: FormEvent) => {
    event.preventDefault();
    setError(null);
    try {
      await collections.rename(collection.id, draft);
      setReturnFocus('rename');
      setMode('none');
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const remove = async () => {
    setError(null);
    const shown = shelf.collectionId === collection.id;
    // Told first: the shelf would otherwise see its collection vanish and take the focus.
    if (shown) onShownRemoved?.(collection.id);
    try {
      await collections.remove(collection.id);
      if (shown) shelf.setCollectionId(null);
      focusCreation();
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  return (
    <li className="collection-row">
      <div className="collection-row-heading">
        <p>
          <strong>{label}</strong> <span className="muted small">Trelm · Classique</span>
        </p>
        <div className="actions">
          <button ref={renameButton} type="button" className="btn btn-ghost btn-sm" aria-label={`Renommer ${label}`} onClick={() => open('renaming')}>
            Renommer
          </button>
          <button
            ref={deleteButton}
            type="button"
            className="btn btn-danger-ghost btn-sm"
            aria-label={`Supprimer ${label}`}
            onClick={() => open('deleting')}
          >
            Supprimer
          </button>
        </div>
      </div>
      {mode === 'renaming' ? (
        <form className="collection-panel" onSubmit={(event) => void rename(event)}>
          <label className="field-label" htmlFor={fieldId}>
            Nouveau nom
          </label>
          <div className="actions">
            <input
              ref={(element) => {
                panelFocus.current = element;
              }}
              id={fieldId}
              className={error ? 'field is-error' : 'field'}
              type="text"
              autoComplete="off"
              value={draft}
              aria-invalid={error ? true : undefined}
              aria-describedby={error ? `${fieldId}-error` : undefined}
              onChange={(event) => setDraft(event.target.value)}
            />
            <button type="submit" className="btn btn-ghost btn-sm" disabled={collections.busy}>
              Enregistrer
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={cancel}>
              Annuler
            </button>
          </div>
        </form>
      ) : null}
      {mode === 'deleting' ? (
        <div className="collection-panel confirm">
          <p>
            <strong>Supprimer « {label} » ?</strong> Les jeux ne sont pas supprimés et restent dans leurs autres collections.
          </p>
          <div className="actions">
            <button
              ref={(element) => {
                panelFocus.current = element;
              }}
              type="button"
              className="btn btn-danger-ghost btn-sm"
              disabled={collections.busy}
              onClick={() => void remove()}
            >
              Confirmer la suppression
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={cancel}>
              Annuler
            </button>
          </div>
        </div>
      ) : null}
      {error ? (
        <p id={`${fieldId}-error`} role="alert" className="field-error">
          {error}
        </p>
      ) : null}
    </li>
  );
}
