// The key form shared by the setup screen and the settings: it validates the Steam ID first, then
// reads the key field and empties it before anything is sent, and routes every failure to its field,
// to the form or to the secure-store prompt. A prompt left open when the form goes away is cancelled,
// so that no key stays pending in the back end.

import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import {
  cancelPendingKey,
  connectSteamAccount,
  isCommandError,
  keepKeyInMemory,
  replaceApiKey,
  validateSteamId,
  type KeyStatus,
} from '../ipc/commands';
import { Icon } from '../components/Icon';
import { UNEXPECTED_ERROR } from './texts';

export type KeyFormMode = 'connect' | 'replace';
export type KeyFormError = { field: 'id' | 'key' | 'form'; message: string };
export type VaultPrompt = { steamId: string | null };

export interface KeyFormValue {
  mode: KeyFormMode;
  idRef: RefObject<HTMLInputElement | null>;
  keyRef: RefObject<HTMLInputElement | null>;
  busy: boolean;
  error: KeyFormError | null;
  vaultPrompt: VaultPrompt | null;
  submit: () => Promise<void>;
  keepInMemory: () => Promise<void>;
  cancel: () => void;
}

export function useKeyForm(mode: KeyFormMode, onDone: (status: KeyStatus) => void): KeyFormValue {
  const idRef = useRef<HTMLInputElement | null>(null);
  const keyRef = useRef<HTMLInputElement | null>(null);
  const busyRef = useRef(false);
  const promptOpenRef = useRef(false);
  const doneRef = useRef(onDone);
  doneRef.current = onDone;
  const [busy, setBusyState] = useState(false);
  const [error, setError] = useState<KeyFormError | null>(null);
  const [vaultPrompt, setVaultPromptState] = useState<VaultPrompt | null>(null);
  const [focusTarget, setFocusTarget] = useState<{ field: 'id' | 'key' } | null>(null);

  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };
  const promptRef = useRef<VaultPrompt | null>(null);
  // Kept outside React's updater: a successful keep may unmount the form in the same update, and
  // its clean-up must already know that no key is pending.
  const setVaultPrompt = (update: (current: VaultPrompt | null) => VaultPrompt | null) => {
    promptRef.current = update(promptRef.current);
    promptOpenRef.current = promptRef.current !== null;
    setVaultPromptState(promptRef.current);
  };

  // A field takes the focus only once it is usable again, after busy has cleared and the prompt
  // that disabled it has closed.
  useEffect(() => {
    if (!focusTarget || busy) return;
    (focusTarget.field === 'id' ? idRef : keyRef).current?.focus();
    setFocusTarget(null);
  }, [focusTarget, busy, vaultPrompt]);

  useEffect(
    () => () => {
      if (promptOpenRef.current) cancelPendingKey().catch(() => {});
    },
    [],
  );

  const fail = (failure: unknown, steamId: string | null) => {
    if (!isCommandError(failure)) {
      setError({ field: 'form', message: UNEXPECTED_ERROR });
      return;
    }
    switch (failure.kind) {
      case 'invalidSteamId':
        setError({ field: 'id', message: failure.message });
        setFocusTarget({ field: 'id' });
        break;
      case 'invalidApiKey':
      case 'apiKeyMissing':
        setError({ field: 'key', message: failure.message });
        setFocusTarget({ field: 'key' });
        break;
      case 'secureStorageUnavailable':
        setVaultPrompt((current) => current ?? { steamId });
        break;
      default:
        setError({ field: 'form', message: failure.message });
    }
  };

  const submit = useCallback(async () => {
    if (busyRef.current) return;
    setBusy(true);
    setError(null);
    let steamId: string | null = null;
    try {
      if (mode === 'connect') steamId = await validateSteamId(idRef.current?.value ?? '');
      const key = takeValue(keyRef.current);
      const status = mode === 'connect' ? await connectSteamAccount(steamId as string, key) : await replaceApiKey(key);
      doneRef.current(status);
    } catch (failure) {
      fail(failure, steamId);
    } finally {
      setBusy(false);
    }
  }, [mode]);

  const keepInMemory = useCallback(async () => {
    if (busyRef.current) return;
    setBusy(true);
    setError(null);
    try {
      const status = await keepKeyInMemory();
      setVaultPrompt(() => null);
      doneRef.current(status);
    } catch (failure) {
      if (isCommandError(failure) && failure.kind === 'apiKeyMissing') setVaultPrompt(() => null);
      fail(failure, null);
    } finally {
      setBusy(false);
    }
  }, []);

  const cancel = useCallback(() => {
    setVaultPrompt(() => null);
    setFocusTarget({ field: 'key' });
    cancelPendingKey().catch(() => {});
  }, []);

  return { mode, idRef, keyRef, busy, error, vaultPrompt, submit, keepInMemory, cancel };
}

// Reads a secret field and empties it at once, so that the key never outlives the call in the page.
export function takeValue(input: HTMLInputElement | null): string {
  if (!input) return '';
  const value = input.value;
  input.value = '';
  return value;
}

// ---------------------------------------------------------------------------------------------
// Pieces of the form

export function FieldError({ id, message }: { id: string; message: string }) {
  return (
    <p className="field-error" role="alert" id={id}>
      <Icon name="alert" />
      <span>{message}</span>
    </p>
  );
}

export function FormError({ message }: { message: string }) {
  return (
    <p className="feedback feedback-error" role="alert">
      <Icon name="alert" />
      <span>{message}</span>
    </p>
  );
}

interface InputProps {
  form: KeyFormValue;
  id: string;
  helpId?: string;
  label?: string;
}

function describedBy(helpId: string | undefined, errorId: string | null): string | undefined {
  const ids = [helpId, errorId].filter(Boolean).join(' ');
  return ids || undefined;
}

export function SteamIdInput({ form, id, helpId }: InputProps) {
  const hasError = form.error?.field === 'id';
  const errorId = `${id}-error`;
  return (
    <>
      <input
        ref={form.idRef}
        id={id}
        className={hasError ? 'field is-error' : 'field'}
        type="text"
        inputMode="text"
        placeholder="76561198…"
        autoComplete="off"
        spellCheck={false}
        aria-invalid={hasError || undefined}
        aria-describedby={describedBy(helpId, hasError ? errorId : null)}
      />
      {hasError && <FieldError id={errorId} message={form.error!.message} />}
    </>
  );
}

export function ApiKeyInput({ form, id, helpId }: InputProps) {
  const hasError = form.error?.field === 'key';
  const errorId = `${id}-error`;
  return (
    <>
      <input
        ref={form.keyRef}
        id={id}
        className={hasError ? 'field is-error' : 'field'}
        type="password"
        placeholder="32 caractères"
        autoComplete="off"
        spellCheck={false}
        autoCapitalize="off"
        autoCorrect="off"
        aria-invalid={hasError || undefined}
        aria-describedby={describedBy(helpId, hasError ? errorId : null)}
      />
      {hasError && <FieldError id={errorId} message={form.error!.message} />}
    </>
  );
}

// The prompt shown when the system has no secure store: keep the key until Trelm closes, or give up.
export function SecureStorePrompt({
  steamId,
  busy,
  onKeep,
  onCancel,
}: {
  steamId?: string | null;
  busy: boolean;
  onKeep: () => void;
  onCancel: () => void;
}) {
  const keepRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    keepRef.current?.focus();
  }, []);
  return (
    <div className="confirm" role="alert">
      <Icon name="lock" />
      <div className="confirm-body">
        <p>
          <strong>Le coffre sécurisé du système n’est pas disponible.</strong>
        </p>
        <p className="muted">
          Trelm n’enregistre la clé nulle part ailleurs. Il peut la garder en mémoire jusqu’à ce que vous le fermiez : il
          faudra alors la saisir à chaque lancement.
        </p>
        {steamId && <p className="muted small">Compte : {steamId}</p>}
        <div className="actions">
          <button ref={keepRef} type="button" className="btn btn-primary btn-sm" disabled={busy} onClick={onKeep}>
            Garder la clé jusqu’à la fermeture
          </button>
          <button type="button" className="btn btn-ghost btn-sm" disabled={busy} onClick={onCancel}>
            Annuler
          </button>
        </div>
      </div>
    </div>
  );
}
