// The "Compte Steam" group: the account and its Web API key, with the key panel that connects an
// account or replaces the key. The stored key is never shown, only its state.

import { useEffect, useId, useRef, useState, type FormEvent, type RefObject } from 'react';
import { getKeyState, type KeyState, type KeyStatus } from '../ipc/commands';
import { useLibrary } from '../state/library';
import { ApiKeyInput, FormError, SecureStorePrompt, SteamIdInput, useKeyForm, type KeyFormMode } from '../screens/keyForm';
import { SettingsGroup } from './SettingsPage';
import { SuccessMessage, usePendingFocus } from './common';

type KeyRead = 'loading' | 'error' | KeyState;

export const WEB_API_KEY_TEXTS: Record<KeyRead, string> = {
  secureStorage: 'Rangée dans le coffre sécurisé du système. Elle n’est jamais affichée.',
  memory: 'Gardée en mémoire jusqu’à la fermeture de Trelm. Elle n’est jamais affichée.',
  missing: 'Trelm n’a pas de clé pour ce compte. Saisissez-la pour mettre à jour votre bibliothèque.',
  storageUnavailable:
    'Le coffre sécurisé du système n’est pas disponible : Trelm ne peut pas vérifier si une clé y est rangée.',
  loading: 'Vérification de la clé…',
  error: 'Trelm n’a pas pu vérifier la clé. Réessayez en rouvrant les réglages.',
};

const KEY_MEMORY_MESSAGE = 'Clé gardée en mémoire jusqu’à la fermeture de Trelm.';

export function AccountGroup() {
  const { account, accountConnected } = useLibrary();
  const steamId = account.status === 'ready' ? account.value.steamId : null;
  const [panel, setPanel] = useState<'account' | 'key' | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [keyState, setKeyState] = useState<KeyRead>('loading');
  const accountButton = useRef<HTMLButtonElement>(null);
  const keyButton = useRef<HTMLButtonElement>(null);
  const focusLater = usePendingFocus();

  useEffect(() => {
    if (!steamId) return;
    let current = true;
    setKeyState('loading');
    getKeyState().then(
      (state) => current && setKeyState(state),
      () => current && setKeyState('error'),
    );
    return () => {
      current = false;
    };
  }, [steamId]);

  const toggle = (which: 'account' | 'key') => {
    if (panel === which) close(which);
    else setPanel(which);
  };
  const close = (which: 'account' | 'key') => {
    setPanel(null);
    focusLater(which === 'account' ? accountButton : keyButton);
  };

  const connected = (status: KeyStatus) => {
    accountConnected(status);
    setKeyState(status.keyState);
    setMessage(`Compte connecté : ${status.steamId}.`);
    close('account');
  };
  const replaced = (status: KeyStatus) => {
    setKeyState(status.keyState);
    setMessage(status.keyState === 'memory' ? KEY_MEMORY_MESSAGE : 'Clé remplacée.');
    close('key');
  };

  let body;
  if (account.status === 'loading') {
    body = <p className="muted">Chargement du compte…</p>;
  } else if (account.status === 'error') {
    body = <p className="muted">{account.error?.message ?? 'Trelm n’a pas pu lire le compte. Réessayez.'}</p>;
  } else if (!steamId) {
    body = (
      <>
        <div className="set-row">
          <div>
            <p className="set-label">Compte</p>
            <p className="muted">Aucun compte connecté.</p>
          </div>
          <button
            ref={accountButton}
            type="button"
            className="btn btn-ghost btn-sm"
            aria-expanded={panel === 'account'}
            onClick={() => toggle('account')}
          >
            Connecter un compte Steam
          </button>
        </div>
        {panel === 'account' && (
          <KeyPanel
            mode="connect"
            title="Connecter un compte Steam"
            idLabel="Identifiant Steam"
            keyLabel="Clé Web API"
            submitLabel="Connecter"
            onDone={connected}
            onClose={() => close('account')}
          />
        )}
      </>
    );
  } else {
    const keyButtonText = keyState === 'missing' ? 'Saisir la clé' : 'Remplacer la clé';
    body = (
      <>
        <div className="set-row">
          <div>
            <p className="set-label">Identifiant</p>
            <p className="muted num">{steamId}</p>
          </div>
          <button
            ref={accountButton}
            type="button"
            className="btn btn-ghost btn-sm"
            aria-expanded={panel === 'account'}
            onClick={() => toggle('account')}
          >
            Changer de compte
          </button>
        </div>
        {panel === 'account' && (
          <KeyPanel
            mode="connect"
            title="Changer de compte"
            intro={[
              'Les favoris et l’historique restent attachés à chaque compte. Si vous revenez à l’ancien compte, vous les retrouverez.',
              'La clé de l’ancien compte est retirée du coffre sécurisé du système : il faudra la ressaisir pour y revenir.',
              'Trelm ne voit que les jeux et les données que Steam lui donne avec cette clé : certains peuvent manquer.',
            ]}
            idLabel="Identifiant Steam du nouveau compte"
            keyLabel="Clé Web API du nouveau compte"
            submitLabel="Connecter ce compte"
            onDone={connected}
            onClose={() => close('account')}
          />
        )}
        <div className="set-row">
          <div>
            <p className="set-label">Clé Web API</p>
            <p className="muted" aria-live="polite">
              {WEB_API_KEY_TEXTS[keyState]}
            </p>
          </div>
          <button
            ref={keyButton}
            type="button"
            className="btn btn-ghost btn-sm"
            aria-expanded={panel === 'key'}
            onClick={() => toggle('key')}
          >
            {keyButtonText}
          </button>
        </div>
        {panel === 'key' && (
          <KeyPanel
            mode="replace"
            title={keyButtonText}
            keyLabel="Nouvelle clé Web API"
            submitLabel={keyState === 'missing' ? 'Enregistrer la clé' : 'Remplacer'}
            onDone={replaced}
            onClose={() => close('key')}
          />
        )}
      </>
    );
  }

  return (
    <SettingsGroup id="group-account" title="Compte Steam">
      {message && <SuccessMessage onClose={() => setMessage(null)}>{message}</SuccessMessage>}
      {body}
    </SettingsGroup>
  );
}

export function KeyPanel({
  mode,
  title,
  intro = [],
  idLabel,
  keyLabel,
  submitLabel,
  onDone,
  onClose,
}: {
  mode: KeyFormMode;
  title: string;
  intro?: string[];
  idLabel?: string;
  keyLabel: string;
  submitLabel: string;
  onDone: (status: KeyStatus) => void;
  onClose: () => void;
}) {
  const form = useKeyForm(mode, onDone);
  const id = useId();
  const prompt = form.vaultPrompt;

  useEffect(() => {
    const first: RefObject<HTMLInputElement | null> = mode === 'connect' ? form.idRef : form.keyRef;
    first.current?.focus();
  }, [mode, form.idRef, form.keyRef]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void form.submit();
  };

  return (
    <div className="confirm confirm-neutral">
      <form className="confirm-body" noValidate onSubmit={submit} aria-busy={form.busy || undefined} aria-labelledby={`${id}-title`}>
        <p id={`${id}-title`}>
          <strong>{title}</strong>
        </p>
        {intro.map((text) => (
          <p key={text} className="muted">
            {text}
          </p>
        ))}
        <fieldset disabled={prompt !== null}>
          {mode === 'connect' && (
            <>
              <label className="field-label" htmlFor={`${id}-id`}>
                {idLabel}
              </label>
              <SteamIdInput form={form} id={`${id}-id`} />
            </>
          )}
          <label className="field-label" htmlFor={`${id}-key`}>
            {keyLabel}
          </label>
          <ApiKeyInput form={form} id={`${id}-key`} />
          {form.error?.field === 'form' && <FormError message={form.error.message} />}
          {prompt === null && (
            <div className="actions">
              <button type="submit" className="btn btn-primary btn-sm">
                {submitLabel}
              </button>
              <button type="button" className="btn btn-ghost btn-sm" onClick={onClose}>
                Annuler
              </button>
            </div>
          )}
        </fieldset>
        {prompt && (
          <SecureStorePrompt
            steamId={prompt.steamId}
            busy={form.busy}
            onKeep={() => void form.keepInMemory()}
            onCancel={form.cancel}
          />
        )}
      </form>
    </div>
  );
}
