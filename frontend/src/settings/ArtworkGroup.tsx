// The "Jaquettes" group: the SteamGridDB key used for community covers, set, kept in memory when the
// system has no secure store, or removed. The key field is emptied before the key is sent.

import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import {
  cancelPendingSteamgriddbKey,
  getArtworkStatus,
  isCommandError,
  keepSteamgriddbKeyInMemory,
  removeSteamgriddbKey,
  setSteamgriddbKey,
  type ArtworkStatus,
  type KeyState,
} from '../ipc/commands';
import { FieldError, FormError, SecureStorePrompt, takeValue } from '../screens/keyForm';
import { UNEXPECTED_ERROR } from '../screens/texts';
import { SettingsGroup } from './SettingsPage';
import { AlertNote, ConfirmBox, SuccessMessage, usePendingFocus } from './common';

type StatusRead = 'loading' | 'error' | ArtworkStatus;
// Where an error shows: under the key field, in the key panel, or in the row of the key.
type GroupError = { where: 'key' | 'form' | 'row'; message: string };

const ARTWORK_KEY_TEXTS: Record<KeyState | 'loading' | 'error', string> = {
  secureStorage: 'Rangée dans le coffre sécurisé du système. Elle n’est jamais affichée.',
  memory: 'Gardée en mémoire jusqu’à la fermeture de Trelm. Elle n’est jamais affichée.',
  missing: 'Aucune clé configurée. Un jeu sans jaquette affiche son titre sur un fond coloré.',
  storageUnavailable:
    'Le coffre sécurisé du système n’est pas disponible : Trelm ne peut pas vérifier si une clé y est rangée.',
  loading: 'Vérification de la clé SteamGridDB…',
  error: 'Trelm n’a pas pu vérifier la clé SteamGridDB.',
};

function errorText(failure: unknown): string {
  return isCommandError(failure) ? failure.message : UNEXPECTED_ERROR;
}

export function ArtworkGroup() {
  const [status, setStatus] = useState<StatusRead>('loading');
  const [panel, setPanel] = useState<'key' | 'remove' | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<GroupError | null>(null);
  const [promptOpen, setPromptOpen] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const busyRef = useRef(false);
  const firstToggle = useRef<HTMLButtonElement>(null);
  const removeToggle = useRef<HTMLButtonElement>(null);
  const keyField = useRef<HTMLInputElement>(null);
  const removeButton = useRef<HTMLButtonElement>(null);
  const focusLater = usePendingFocus(!busy);
  const id = useId();

  const read = () => {
    setStatus('loading');
    return getArtworkStatus().then(setStatus, () => setStatus('error'));
  };
  useEffect(() => {
    void read();
  }, []);

  const begin = () => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    return true;
  };
  const end = () => {
    busyRef.current = false;
    setBusy(false);
  };

  const done = (next: ArtworkStatus, text: string) => {
    setStatus(next);
    setPromptOpen(false);
    setPanel(null);
    setMessage(text);
    focusLater(firstToggle);
  };

  const toggle = (which: 'key' | 'remove') => {
    setError(null);
    if (panel === which) closePanel();
    else {
      setPanel(which);
      setPromptOpen(false);
      if (which === 'key') focusLater(keyField);
      else focusLater(removeButton);
    }
  };
  const closePanel = () => {
    setPanel(null);
    setError(null);
    setPromptOpen(false);
    focusLater(firstToggle);
  };

  const save = async (event: FormEvent) => {
    event.preventDefault();
    if (!begin()) return;
    try {
      const key = takeValue(keyField.current);
      done(await setSteamgriddbKey(key), 'Clé SteamGridDB enregistrée.');
    } catch (failure) {
      if (isCommandError(failure) && failure.kind === 'secureStorageUnavailable') setPromptOpen(true);
      else if (isCommandError(failure) && failure.kind === 'invalidArtworkKey') {
        setError({ where: 'key', message: failure.message });
        focusLater(keyField);
      } else setError({ where: 'form', message: errorText(failure) });
    } finally {
      end();
    }
  };

  const keep = async () => {
    if (!begin()) return;
    try {
      done(await keepSteamgriddbKeyInMemory(), 'Clé gardée en mémoire jusqu’à la fermeture de Trelm.');
    } catch (failure) {
      setError({ where: 'form', message: errorText(failure) });
    } finally {
      end();
    }
  };

  const cancelPrompt = () => {
    setPromptOpen(false);
    setError(null);
    cancelPendingSteamgriddbKey().catch(() => {});
    focusLater(keyField);
  };

  const remove = async () => {
    if (!begin()) return;
    try {
      const next = await removeSteamgriddbKey();
      setStatus(next);
      setPanel(null);
      setMessage('Clé SteamGridDB retirée.');
      focusLater(firstToggle);
    } catch (failure) {
      setError({ where: 'row', message: errorText(failure) });
      void read();
    } finally {
      end();
    }
  };

  // A prompt left open when the group goes away must not leave a key pending.
  const promptRef = useRef(false);
  promptRef.current = promptOpen;
  useEffect(
    () => () => {
      if (promptRef.current) cancelPendingSteamgriddbKey().catch(() => {});
    },
    [],
  );

  const value = typeof status === 'object' ? status : null;
  const hasKey = value !== null && value.keyState !== 'missing';
  const keyText = ARTWORK_KEY_TEXTS[value ? value.keyState : (status as 'loading' | 'error')];
  const keyError = error?.where === 'key';

  return (
    <SettingsGroup id="group-artwork" title="Jaquettes">
      <p className="muted">
        Steam reste toujours la première source. Si Steam n’a pas de jaquette pour un jeu, Trelm peut chercher une image
        communautaire sur SteamGridDB avec votre clé personnelle. Ces images ne sont pas officielles.
      </p>
      {message && <SuccessMessage onClose={() => setMessage(null)}>{message}</SuccessMessage>}
      <div className="set-row">
        <div>
          <p className="set-label">Clé SteamGridDB</p>
          <p className="muted" aria-live="polite">
            {keyText}
          </p>
          {value?.rejected && (
            <p className="set-note">SteamGridDB a refusé cette clé. Remplacez-la pour reprendre les jaquettes communautaires.</p>
          )}
          {value?.accessDenied && <p className="set-note">SteamGridDB a refusé l’accès. Réessayez plus tard ou vérifiez la clé.</p>}
          {value?.removalFailed && (
            <>
              <p className="set-note">
                Trelm n’utilise plus la clé SteamGridDB pendant cette session, mais n’a pas pu la supprimer du coffre
                sécurisé du système. Elle pourra servir de nouveau au prochain lancement.
              </p>
              <button
                type="button"
                className="btn btn-danger-ghost btn-sm"
                onClick={() => {
                  setError(null);
                  setPanel('remove');
                  focusLater(removeButton);
                }}
              >
                Réessayer le retrait
              </button>
            </>
          )}
          {error?.where === 'row' && <AlertNote>{error.message}</AlertNote>}
          {status === 'error' && (
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => void read()}>
              Réessayer
            </button>
          )}
        </div>
        {value && (
          <div className="actions">
            <button
              ref={firstToggle}
              type="button"
              className="btn btn-ghost btn-sm"
              aria-expanded={panel === 'key'}
              onClick={() => toggle('key')}
            >
              {hasKey ? 'Remplacer la clé' : 'Configurer la clé'}
            </button>
            {hasKey && (
              <button
                ref={removeToggle}
                type="button"
                className="btn btn-danger-ghost btn-sm"
                aria-expanded={panel === 'remove'}
                onClick={() => toggle('remove')}
              >
                Retirer la clé
              </button>
            )}
          </div>
        )}
      </div>
      {panel === 'key' && (
        <div className="confirm confirm-neutral">
          <form className="confirm-body" noValidate onSubmit={save} aria-busy={busy || undefined}>
            <p>
              <strong>{hasKey ? 'Remplacer la clé SteamGridDB' : 'Configurer SteamGridDB'}</strong>
            </p>
            <p className="muted">La clé vient de votre compte SteamGridDB. Trelm ne l’envoie qu’à SteamGridDB, jamais à Steam.</p>
            <fieldset disabled={promptOpen}>
              <label className="field-label" htmlFor={`${id}-key`}>
                Clé SteamGridDB
              </label>
              <input
                ref={keyField}
                id={`${id}-key`}
                className={keyError ? 'field is-error' : 'field'}
                type="password"
                placeholder="32 caractères"
                autoComplete="off"
                spellCheck={false}
                autoCapitalize="off"
                autoCorrect="off"
                aria-invalid={keyError || undefined}
                aria-describedby={keyError ? `${id}-help ${id}-error` : `${id}-help`}
              />
              <p id={`${id}-help`} className="muted small">
                Elle compte 32 caractères. Trelm la range dans le coffre sécurisé du système ; elle n’est jamais affichée.
              </p>
              {keyError && <FieldError id={`${id}-error`} message={error.message} />}
              {error?.where === 'form' && <FormError message={error.message} />}
              {!promptOpen && (
                <div className="actions">
                  <button type="submit" className="btn btn-primary btn-sm">
                    {hasKey ? 'Remplacer' : 'Enregistrer la clé'}
                  </button>
                  <button type="button" className="btn btn-ghost btn-sm" onClick={closePanel}>
                    Annuler
                  </button>
                </div>
              )}
            </fieldset>
            {promptOpen && <SecureStorePrompt busy={busy} onKeep={() => void keep()} onCancel={cancelPrompt} />}
          </form>
        </div>
      )}
      {panel === 'remove' && (
        <ConfirmBox
          tone="neutral"
          icon="alert"
          title="Retirer la clé SteamGridDB ?"
          confirm={
            <button ref={removeButton} type="button" className="btn btn-danger-ghost btn-sm" disabled={busy} onClick={() => void remove()}>
              Retirer la clé
            </button>
          }
          onCancel={closePanel}
        >
          <p className="muted">
            Les jaquettes déjà téléchargées restent dans le cache local. Les prochains jeux sans jaquette afficheront
            leur titre sur un fond coloré.
          </p>
        </ConfirmBox>
      )}
    </SettingsGroup>
  );
}
