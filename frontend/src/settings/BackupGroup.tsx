// The "Sauvegarde des données" group: export to a file the back end writes, preview of a file the
// page reads itself, and the restore, which closes the restore gate while it is sent and then
// rebuilds the whole page. Answers of an operation overtaken by a newer one are dropped.

import { useEffect, useRef, useState, type ChangeEvent, type RefObject } from 'react';
import {
  exportPersonalBackup,
  isCommandError,
  previewPersonalBackup,
  restorePersonalBackup,
  type BackupPreview,
} from '../ipc/commands';
import { Icon } from '../components/Icon';
import { formatCount, pluralize } from '../formats';
import { useCollections } from '../state/collections';
import { useLibrary } from '../state/library';
import { useTracking } from '../state/tracking';
import { SettingsGroup } from './SettingsPage';
import { SuccessMessage } from './common';

export const BACKUP_SIZE_LIMIT = 33_554_432;

const TEXTS = {
  failed: 'L’opération n’a pas pu aboutir. Vérifiez le fichier et réessayez.',
  tooLarge: 'Ce fichier dépasse la limite de 32 Mo. Choisissez une sauvegarde plus petite.',
  busyWrite: 'Une modification est encore en cours. Attendez sa fin, puis réessayez.',
};

type Message = { zone: 'export' | 'restore'; tone: 'ok' | 'error'; text: string };
type HeldPreview = { contents: string; preview: BackupPreview; steamId: string };

// The back end reads the file strictly; a file that is not UTF-8 must not reach it repaired. A
// leading byte-order mark, which some editors add on saving, is dropped as reading as text does.
export async function readBackupFile(file: Blob): Promise<string> {
  const bytes = await file.arrayBuffer();
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

export function previewCounts(preview: BackupPreview): string {
  const parts = [
    `${formatCount(preview.favorites)} ${pluralize(preview.favorites, 'favori', 'favoris')}`,
    `${formatCount(preview.collections)} ${pluralize(preview.collections, 'collection Trelm', 'collections Trelm')}`,
    `${formatCount(preview.readings)} ${pluralize(preview.readings, 'relevé', 'relevés')}`,
    `${formatCount(preview.intervals)} ${pluralize(preview.intervals, 'intervalle', 'intervalles')}`,
  ];
  return `${parts[0]}, ${parts[1]}, ${parts[2]} et ${parts[3]}`;
}

function failureText(failure: unknown): string {
  return isCommandError(failure) ? failure.message : TEXTS.failed;
}

export function BackupGroup({
  restoredSteamId,
  onRestored,
  onDismissRestored,
}: {
  restoredSteamId: string | null;
  onRestored: (steamId: string, revision: string) => void;
  onDismissRestored: () => void;
}) {
  const library = useLibrary();
  const steamId = library.account.status === 'ready' ? library.account.value.steamId : null;
  if (library.source !== 'steam' || !steamId) return null;
  return (
    <BackupGroupFor
      key={steamId}
      steamId={steamId}
      restored={restoredSteamId === steamId}
      onRestored={onRestored}
      onDismissRestored={onDismissRestored}
    />
  );
}

// Keyed by the account: a change of account or source starts the group afresh, which forgets the
// preview and the message and drops every answer still on its way.
function BackupGroupFor({
  steamId,
  restored,
  onRestored,
  onDismissRestored,
}: {
  steamId: string;
  restored: boolean;
  onRestored: (steamId: string, revision: string) => void;
  onDismissRestored: () => void;
}) {
  const library = useLibrary();
  const collections = useCollections();
  const tracking = useTracking();
  const request = useRef(0);
  const alive = useRef(true);
  const busyRef = useRef(false);
  const [busy, setBusyState] = useState(false);
  const [held, setHeld] = useState<HeldPreview | null>(null);
  const [message, setMessage] = useState<Message | null>(null);
  const [focusAfter, setFocusAfter] = useState<RefObject<HTMLElement | null> | null>(null);
  const headingRef = useRef<HTMLHeadingElement>(null);
  const exportButton = useRef<HTMLButtonElement>(null);
  const chooseButton = useRef<HTMLButtonElement>(null);
  const restoreButton = useRef<HTMLButtonElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const messageRef = useRef<HTMLParagraphElement>(null);

  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      request.current += 1;
    };
  }, []);

  useEffect(() => {
    if (!restored) return;
    headingRef.current?.scrollIntoView({ block: 'center' });
    headingRef.current?.focus({ preventScroll: true });
    // Only on arrival with the report.
  }, []);

  useEffect(() => {
    if (busy || !focusAfter) return;
    focusAfter.current?.focus();
    setFocusAfter(null);
  }, [busy, focusAfter]);

  // A message takes the focus, without a jump, and is brought into view.
  useEffect(() => {
    if (!message || !messageRef.current) return;
    messageRef.current.focus({ preventScroll: true });
    messageRef.current.scrollIntoView?.({ block: 'nearest' });
  }, [message]);

  const exportBackup = async () => {
    if (busyRef.current) return;
    const mine = ++request.current;
    setBusy(true);
    setMessage(null);
    try {
      const written = await exportPersonalBackup(steamId);
      if (mine !== request.current) return;
      if (written === true) {
        setMessage({
          zone: 'export',
          tone: 'ok',
          text: `Sauvegarde du compte ${steamId} enregistrée. Conservez ce fichier dans un endroit sûr.`,
        });
      } else {
        setFocusAfter(exportButton);
      }
    } catch (failure) {
      if (mine !== request.current) return;
      setMessage({ zone: 'export', tone: 'error', text: failureText(failure) });
    } finally {
      if (mine === request.current) setBusy(false);
    }
  };

  const chooseFile = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0] ?? null;
    // Emptied at once, so that the same file can be chosen again.
    event.target.value = '';
    if (!file) return;
    const mine = ++request.current;
    setHeld(null);
    setMessage(null);
    if (file.size > BACKUP_SIZE_LIMIT) {
      setMessage({ zone: 'restore', tone: 'error', text: TEXTS.tooLarge });
      setBusy(false);
      return;
    }
    setBusy(true);
    try {
      const contents = await readBackupFile(file);
      if (mine !== request.current) return;
      const preview = await previewPersonalBackup(steamId, contents);
      if (mine !== request.current) return;
      setHeld({ contents, preview, steamId });
      setFocusAfter(restoreButton);
    } catch (failure) {
      if (mine !== request.current) return;
      setMessage({ zone: 'restore', tone: 'error', text: failureText(failure) });
    } finally {
      if (mine === request.current) setBusy(false);
    }
  };

  const cancelPreview = () => {
    setHeld(null);
    setFocusAfter(chooseButton);
  };

  const restore = async () => {
    if (!held || held.steamId !== steamId || busyRef.current) return;
    setBusy(true);
    setMessage(null);
    let closed = false;
    try {
      closed = await library.beginPersonalRestore();
      if (!closed || collections.hasPendingWrites || tracking.hasPendingWrite) {
        setMessage({ zone: 'restore', tone: 'error', text: TEXTS.busyWrite });
        return;
      }
      const revision = await restorePersonalBackup(held.steamId, held.contents);
      onRestored(held.steamId, revision);
    } catch (failure) {
      if (alive.current) setMessage({ zone: 'restore', tone: 'error', text: failureText(failure) });
    } finally {
      if (closed) library.endPersonalRestore();
      if (alive.current) setBusy(false);
    }
  };

  const zoneMessage = (zone: Message['zone']) =>
    message && message.zone === zone ? (
      <p
        ref={messageRef}
        tabIndex={-1}
        className={message.tone === 'ok' ? 'feedback feedback-ok' : 'feedback feedback-error'}
        role={message.tone === 'ok' ? 'status' : 'alert'}
      >
        {message.text}
      </p>
    ) : null;

  const preview = held?.preview;
  return (
    <SettingsGroup id="group-backup" title="Sauvegarde des données" headingRef={headingRef} focusable>
      {restored && (
        <SuccessMessage onClose={onDismissRestored}>
          Données restaurées pour le compte {steamId}. Le suivi a été désactivé lors de la restauration.
        </SuccessMessage>
      )}
      <div className="set-row">
        <div>
          <p className="set-label">Enregistrer une sauvegarde</p>
          <p className="muted">
            Favoris, collections Trelm et historique du compte {steamId}. Les clés, les caches et les fichiers Steam ne
            sont pas inclus. Un fichier existant n’est jamais remplacé.
          </p>
        </div>
        <button ref={exportButton} type="button" className="btn btn-ghost btn-sm" disabled={busy} onClick={() => void exportBackup()}>
          Exporter
        </button>
      </div>
      {zoneMessage('export')}
      <div className="set-row">
        <div>
          <p className="set-label">Restaurer une sauvegarde</p>
          <p className="muted">Choisissez un fichier pour en vérifier le compte et le contenu avant confirmation.</p>
        </div>
        <button
          ref={chooseButton}
          type="button"
          className="btn btn-ghost btn-sm"
          disabled={busy}
          onClick={() => fileInput.current?.click()}
        >
          Choisir un fichier
        </button>
        <input
          ref={fileInput}
          type="file"
          className="sr-only"
          tabIndex={-1}
          aria-label="Fichier de sauvegarde"
          accept=".json,application/json"
          onChange={(event) => void chooseFile(event)}
        />
      </div>
      {busy && (
        <p className="muted" role="status">
          Opération en cours…
        </p>
      )}
      {preview && (
        <div className="confirm confirm-danger" role="region" aria-labelledby="backup-preview-title">
          <Icon name="alert" />
          <div className="confirm-body">
            <p id="backup-preview-title">
              <strong>Remplacer les données du compte {preview.steamId} ?</strong>
            </p>
            <p className="muted">
              Le fichier contient {previewCounts(preview)}. Ces catégories remplaceront celles de ce compte sur cet
              ordinateur.
            </p>
            <p className="muted">
              Le suivi sera désactivé,{' '}
              {preview.trackingWasEnabled ? 'même s’il était actif dans la sauvegarde' : 'comme dans la sauvegarde'}. Vous
              pourrez l’activer à nouveau. Les collections Steam, les autres comptes et les fichiers Steam restent intacts.
            </p>
            <div className="actions">
              <button ref={restoreButton} type="button" className="btn btn-danger-ghost btn-sm" disabled={busy} onClick={() => void restore()}>
                Restaurer ces données
              </button>
              <button type="button" className="btn btn-ghost btn-sm" disabled={busy} onClick={cancelPreview}>
                Annuler
              </button>
            </div>
          </div>
        </div>
      )}
      {zoneMessage('restore')}
    </SettingsGroup>
  );
}
