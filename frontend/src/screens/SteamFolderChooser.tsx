// The Steam folder chooser: a toggle, then a small form whose saved folder goes through the library
// state. It shows no error of its own; a refused folder shows through `localError`.

import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { Icon } from '../components/Icon';
import { usePendingFocus } from '../components/pendingFocus';
import { useLibrary } from '../state/library';

export function SteamFolderChooser({
  showErrorWhileClosed = false,
  onSaved,
  onOpenChange,
}: {
  showErrorWhileClosed?: boolean;
  onSaved?: () => void;
  onOpenChange?: (open: boolean) => void;
}) {
  const { localBusy, syncing, localError, chooseSteamDirectory } = useLibrary();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [saving, setSaving] = useState(false);
  const toggleRef = useRef<HTMLButtonElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  const id = useId();
  const busy = saving || localBusy;
  const toggleDisabled = localBusy || syncing;
  const focusLater = usePendingFocus(!toggleDisabled);
  const focusFieldLater = usePendingFocus(!busy);

  const close = () => {
    setText('');
    setOpen(false);
    onOpenChange?.(false);
    focusLater(toggleRef);
  };

  const toggle = () => {
    if (open) {
      close();
      return;
    }
    setOpen(true);
    onOpenChange?.(true);
  };

  // The field exists only once the form is drawn.
  useEffect(() => {
    if (open) fieldRef.current?.focus();
  }, [open]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setSaving(true);
    try {
      await chooseSteamDirectory(text.trim());
    } catch {
      setSaving(false);
      // Enter in the field, which is disabled while the folder is tried, leaves the focus nowhere:
      // it goes back to the field, now described by the error.
      if (document.activeElement === null || document.activeElement === document.body) focusFieldLater(fieldRef);
      return;
    }
    setSaving(false);
    close();
    onSaved?.();
  };

  return (
    <div className="steam-folder-chooser">
      <button
        ref={toggleRef}
        type="button"
        className="btn btn-ghost btn-sm"
        aria-expanded={open}
        aria-controls={open ? `${id}-form` : undefined}
        disabled={toggleDisabled}
        onClick={toggle}
      >
        <Icon name="folder" /> Choisir le dossier Steam
      </button>
      {open ? (
        <form id={`${id}-form`} className="steam-folder-form" noValidate onSubmit={submit}>
          <label htmlFor={`${id}-field`}>Dossier Steam</label>
          <input
            ref={fieldRef}
            id={`${id}-field`}
            className="field"
            type="text"
            required
            autoComplete="off"
            spellCheck={false}
            disabled={busy}
            value={text}
            onChange={(event) => setText(event.target.value)}
            aria-describedby={`${id}-help${localError ? ` ${id}-error` : ''}`}
          />
          <p id={`${id}-help`} className="muted small">
            Indiquez le dossier principal de Steam, celui qui contient le dossier steamapps.
          </p>
          {localError && (
            <p id={`${id}-error`} className="steam-folder-error" role="alert">
              {localError}
            </p>
          )}
          <div className="actions">
            <button type="submit" className="btn btn-primary btn-sm" aria-disabled={busy || undefined}>
              Enregistrer
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={close}>
              Annuler
            </button>
          </div>
        </form>
      ) : (
        showErrorWhileClosed &&
        localError && (
          <p className="steam-folder-error" role="alert">
            {localError}
          </p>
        )
      )}
    </div>
  );
}
