// The backup group: export, the file read strictly and its size limit, the preview's wording, and
// the restore with its gate.

import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { deferred, fail, refuse, settle, type Script } from '../test/fakeBridge';
import { OTHER_ID, STEAM_ID, renderPage, setUpPageTests, steamScript } from '../test/renderPage';
import { BACKUP_SIZE_LIMIT, previewCounts, readBackupFile } from './BackupGroup';

setUpPageTests();

const PREVIEW = { steamId: STEAM_ID, favorites: 1, collections: 0, readings: 2, intervals: 1, trackingWasEnabled: false };

const backup = () => screen.getByRole('region', { name: 'Sauvegarde des données' });

function choose(file: File) {
  const input = screen.getByLabelText('Fichier de sauvegarde') as HTMLInputElement;
  fireEvent.change(input, { target: { files: [file] } });
}

function fileOf(bytes: Uint8Array | string, size?: number): File {
  const file = new File([bytes as BlobPart], 'sauvegarde.json', { type: 'application/json' });
  if (size !== undefined) Object.defineProperty(file, 'size', { value: size });
  return file;
}

async function renderBackup(extra: Script = {}) {
  return renderPage('/reglages', steamScript({ preview_personal_backup: PREVIEW, ...extra }));
}

describe('export', () => {
  it.each<[string, unknown, string | null, string | null]>([
    ['a written file', true, 'feedback feedback-ok', `Sauvegarde du compte ${STEAM_ID} enregistrée. Conservez ce fichier dans un endroit sûr.`],
    ['a command error', fail('backupWrite', 'Le fichier n’a pas pu être écrit.'), 'feedback feedback-error', 'Le fichier n’a pas pu être écrit.'],
    ['another failure', refuse(), 'feedback feedback-error', 'L’opération n’a pas pu aboutir. Vérifiez le fichier et réessayez.'],
    ['a cancelled dialog', false, null, null],
  ])('%s', async (_what, answer, className, text) => {
    const { bridge } = await renderBackup({ export_personal_backup: answer });
    fireEvent.click(screen.getByRole('button', { name: 'Exporter' }));
    await settle();
    expect(bridge.last('export_personal_backup')).toEqual({ expectedSteamId: STEAM_ID });
    const message = backup().querySelector('p.feedback') as HTMLElement | null;
    if (className === null) {
      expect(message).toBeNull();
      expect(document.activeElement?.textContent).toBe('Exporter');
    } else {
      expect(message!.className).toBe(className);
      expect(message!.textContent).toBe(text);
      expect(document.activeElement).toBe(message);
    }
  });

  it('shows "Opération en cours…" while busy and drops an answer overtaken by a file choice', async () => {
    const answer = deferred<boolean>();
    const { bridge } = await renderBackup({ export_personal_backup: () => answer.promise });
    fireEvent.click(screen.getByRole('button', { name: 'Exporter' }));
    await settle();
    expect(within(backup()).getByRole('status').textContent).toBe('Opération en cours…');
    expect((screen.getByRole('button', { name: 'Exporter' }) as HTMLButtonElement).disabled).toBe(true);
    choose(fileOf('{}'));
    await settle();
    answer.resolve(true);
    await settle();
    expect(bridge.count('preview_personal_backup')).toBe(1);
    expect(backup().textContent).not.toContain('enregistrée');
    expect(screen.getByRole('button', { name: 'Restaurer ces données' })).toBeTruthy();
  });
});

describe('reading the file', () => {
  it.each<[string, number, boolean]>([
    ['exactly 32 MiB', BACKUP_SIZE_LIMIT, true],
    ['one byte more', BACKUP_SIZE_LIMIT + 1, false],
  ])('a file of %s is previewed: %s', async (_what, size, previewed) => {
    const { bridge } = await renderBackup();
    choose(fileOf('{}', size));
    await settle();
    expect(bridge.count('preview_personal_backup')).toBe(previewed ? 1 : 0);
    if (!previewed) {
      expect(backup().querySelector('.feedback-error')!.textContent).toBe(
        'Ce fichier dépasse la limite de 32 Mo. Choisissez une sauvegarde plus petite.',
      );
    }
  });

  it.each<[string, number[]]>([
    ['a lone continuation byte', [0x7b, 0x80, 0x7d]],
    ['a truncated sequence', [0x7b, 0x22, 0xc3, 0x22, 0x7d]],
    ['an overlong encoding', [0xc0, 0xaf]],
    ['an encoded surrogate', [0xed, 0xa0, 0x80]],
  ])('malformed UTF-8 (%s) gets the failure text and is never sent', async (_what, bytes) => {
    const { bridge } = await renderBackup();
    choose(fileOf(new Uint8Array(bytes)));
    await settle();
    expect(bridge.count('preview_personal_backup')).toBe(0);
    expect(backup().querySelector('.feedback-error')!.textContent).toBe(
      'L’opération n’a pas pu aboutir. Vérifiez le fichier et réessayez.',
    );
  });

  const BOM = [0xef, 0xbb, 0xbf];
  it.each<[string, number[], string]>([
    ['a leading byte-order mark is dropped', [...BOM, 0x7b, 0x22, 0xc3, 0xa9, 0x22, 0x7d], '{"é"}'],
    ['only the leading one', [...BOM, ...BOM, 0x7b, 0x7d], '\uFEFF{}'],
    ['one further in is kept', [0x7b, ...BOM, 0x7d], '{\uFEFF}'],
  ])('sends the text for the back end to judge: %s', async (_what, bytes, contents) => {
    const { bridge } = await renderBackup();
    choose(fileOf(new Uint8Array(bytes)));
    await settle();
    expect(bridge.last('preview_personal_backup')).toEqual({ expectedSteamId: STEAM_ID, contents });
  });

  it('reads strictly outside the page too', async () => {
    await expect(readBackupFile(fileOf(new Uint8Array([0xff])))).rejects.toBeInstanceOf(TypeError);
    await expect(readBackupFile(fileOf('{"a":1}'))).resolves.toBe('{"a":1}');
  });

  it('the same file chosen twice in a row is previewed twice', async () => {
    const { bridge } = await renderBackup();
    const file = fileOf('{}');
    choose(file);
    await settle();
    expect((screen.getByLabelText('Fichier de sauvegarde') as HTMLInputElement).value).toBe('');
    choose(file);
    await settle();
    expect(bridge.count('preview_personal_backup')).toBe(2);
  });

  it('a refused preview shows the back end’s message', async () => {
    await renderBackup({ preview_personal_backup: fail('invalidBackup', 'Ce fichier n’est pas une sauvegarde de Trelm.') });
    choose(fileOf('{}'));
    await settle();
    expect(backup().querySelector('.feedback-error')!.textContent).toBe('Ce fichier n’est pas une sauvegarde de Trelm.');
  });
});

describe('preview', () => {
  it.each<[number, number, number, number, string]>([
    [1, 0, 2, 1, '1 favori, 0 collection Trelm, 2 relevés et 1 intervalle'],
    [2, 3, 1, 0, '2 favoris, 3 collections Trelm, 1 relevé et 0 intervalle'],
    [1200, 1, 0, 45000, '1\u202f200 favoris, 1 collection Trelm, 0 relevé et 45\u202f000 intervalles'],
  ])('counts %i, %i, %i, %i read as %s', (favorites, collections, readings, intervals, text) => {
    expect(previewCounts({ ...PREVIEW, favorites, collections, readings, intervals })).toBe(text);
  });

  it.each<[boolean, string]>([
    [false, 'comme dans la sauvegarde'],
    [true, 'même s’il était actif dans la sauvegarde'],
  ])('tracking enabled in the file = %s', async (enabled, phrase) => {
    await renderBackup({ preview_personal_backup: { ...PREVIEW, trackingWasEnabled: enabled } });
    choose(fileOf('{}'));
    await settle();
    const box = backup().querySelector('.confirm.confirm-danger') as HTMLElement;
    expect(box.getAttribute('role')).toBe('region');
    expect(box.textContent).toContain(`Remplacer les données du compte ${STEAM_ID} ?`);
    expect(box.textContent).toContain(
      'Le fichier contient 1 favori, 0 collection Trelm, 2 relevés et 1 intervalle. Ces catégories remplaceront celles de ce compte sur cet ordinateur.',
    );
    expect(box.textContent).toContain(
      `Le suivi sera désactivé, ${phrase}. Vous pourrez l’activer à nouveau. Les collections Steam, les autres comptes et les fichiers Steam restent intacts.`,
    );
    expect(document.activeElement?.textContent).toBe('Restaurer ces données');
  });

  it('Annuler forgets the preview and focuses "Choisir un fichier"', async () => {
    await renderBackup();
    choose(fileOf('{}'));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Annuler' }));
    await settle();
    expect(screen.queryByRole('button', { name: 'Restaurer ces données' })).toBeNull();
    expect(document.activeElement?.textContent).toBe('Choisir un fichier');
  });
});

describe('restore', () => {
  it('sends the previewed text and rebuilds the page with the confirmation focused', async () => {
    const { bridge } = await renderBackup({ restore_personal_backup: '7' });
    choose(fileOf('{"v":1}'));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Restaurer ces données' }));
    await settle();
    expect(bridge.last('restore_personal_backup')).toEqual({ expectedSteamId: STEAM_ID, contents: '{"v":1}' });
    expect(bridge.count('get_account_status')).toBe(2);
    expect(backup().querySelector('.feedback-ok')!.textContent).toContain(`Données restaurées pour le compte ${STEAM_ID}.`);
    expect(document.activeElement?.id).toBe('group-backup');
  });

  it('a failed restore keeps the preview, shows the message and opens the gate again', async () => {
    const { bridge } = await renderBackup({
      restore_personal_backup: fail('syncSuperseded', 'Les données ont changé pendant cette opération.'),
      scan_local_steam: null,
    });
    choose(fileOf('{}'));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Restaurer ces données' }));
    await settle();
    expect(backup().querySelector('.feedback-error')!.textContent).toBe('Les données ont changé pendant cette opération.');
    expect(screen.getByRole('button', { name: 'Restaurer ces données' })).toBeTruthy();
    expect(bridge.count('get_account_status')).toBe(1);
    // With the gate open, a scan may start again.
    fireEvent.click(screen.getByRole('button', { name: 'Analyser les installations' }));
    await settle();
    expect(bridge.count('scan_local_steam')).toBe(1);
  });

  it('is refused while the gate is held by another restore, without sending anything', async () => {
    const sync = deferred<null>();
    const { bridge } = await renderBackup({
      get_personal_restore_revision: ['1', '2'],
      synchronize_steam: () => sync.promise,
      scan_local_steam: null,
      restore_personal_backup: '3',
    });
    choose(fileOf('{}'));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Mettre à jour maintenant' }));
    await settle();
    // The watcher notices revision 2 and holds the gate while the synchronisation runs.
    await act(async () => {
      vi.advanceTimersByTime(3_000);
    });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Restaurer ces données' }));
    await settle();
    expect(bridge.count('restore_personal_backup')).toBe(0);
    expect(backup().querySelector('.feedback-error')!.textContent).toBe(
      'Une modification est encore en cours. Attendez sa fin, puis réessayez.',
    );
    sync.resolve(null);
    await settle();
  });

  it('a change of account forgets the preview', async () => {
    await renderBackup({
      validate_steam_id: OTHER_ID,
      connect_steam_account: { steamId: OTHER_ID, keyState: 'secureStorage' },
    });
    choose(fileOf('{}'));
    await settle();
    expect(screen.getByRole('button', { name: 'Restaurer ces données' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Changer de compte' }));
    await settle();
    fireEvent.change(screen.getByLabelText('Identifiant Steam du nouveau compte'), { target: { value: OTHER_ID } });
    fireEvent.click(screen.getByRole('button', { name: 'Connecter ce compte' }));
    await settle();
    expect(backup().textContent).toContain(OTHER_ID);
    expect(screen.queryByRole('button', { name: 'Restaurer ces données' })).toBeNull();
  });
});
