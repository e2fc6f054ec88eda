// The settings page: its groups and arrival focus, the account and key groups, the Steam groups,
// the demo group.

import { fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { fail, refuse, settle, type Script } from '../test/fakeBridge';
import { OTHER_ID, STEAM_ID, game, library, renderPage, setUpPageTests, steamScript } from '../test/renderPage';

setUpPageTests();

const group = (title: string) => screen.getByRole('region', { name: title });
const groupTitles = () => [...document.querySelectorAll('.set-group > h2')].map((h) => h.textContent);

describe('settings page', () => {
  it('lists its groups in order, focuses its title on arrival, and links back', async () => {
    await renderPage('/reglages', steamScript({ get_demo_availability: true }));
    expect(groupTitles()).toEqual([
      'Compte Steam',
      'Jaquettes',
      'Dossiers Steam',
      'Suivi du temps de jeu',
      'Sauvegarde des données',
      'Bibliothèque Steam',
      'Application Trelm',
      'Démo',
    ]);
    expect(document.activeElement?.textContent).toBe('Réglages');
    expect(screen.getByRole('link', { name: 'Bibliothèque' }).getAttribute('href')).toBe('/');
  });

  it('arriving for the update group focuses its heading', async () => {
    await renderPage('/reglages#group-app-update', steamScript());
    expect(document.activeElement?.id).toBe('group-app-update');
  });

  it('without an account shows only the connect row and no backup or Steam library group', async () => {
    await renderPage('/reglages', steamScript({ get_account_status: { launchSource: null, steamId: null } }));
    expect(groupTitles()).not.toContain('Sauvegarde des données');
    expect(groupTitles()).not.toContain('Bibliothèque Steam');
    const account = group('Compte Steam');
    expect(within(account).getAllByRole('button').map((b) => b.textContent)).toEqual(['Connecter un compte Steam']);
    expect(account.textContent).toContain('Aucun compte connecté.');
  });
});

describe('account group', () => {
  it.each<[string, unknown, string, string]>([
    ['secureStorage', 'secureStorage', 'Rangée dans le coffre sécurisé du système. Elle n’est jamais affichée.', 'Remplacer la clé'],
    ['memory', 'memory', 'Gardée en mémoire jusqu’à la fermeture de Trelm. Elle n’est jamais affichée.', 'Remplacer la clé'],
    ['missing', 'missing', 'Trelm n’a pas de clé pour ce compte. Saisissez-la pour mettre à jour votre bibliothèque.', 'Saisir la clé'],
    ['storageUnavailable', 'storageUnavailable', 'Le coffre sécurisé du système n’est pas disponible : Trelm ne peut pas vérifier si une clé y est rangée.', 'Remplacer la clé'],
    ['a failed read', refuse(), 'Trelm n’a pas pu vérifier la clé. Réessayez en rouvrant les réglages.', 'Remplacer la clé'],
  ])('a key state %s reads as its text, with its button', async (_what, answer, text, button) => {
    await renderPage('/reglages', steamScript({ get_key_state: answer }));
    const account = group('Compte Steam');
    expect(account.textContent).toContain(STEAM_ID);
    expect(within(account).getByText(text).getAttribute('aria-live')).toBe('polite');
    expect(within(account).getByRole('button', { name: button })).toBeTruthy();
  });

  it('the missing key panel is titled like its button and saves with "Enregistrer la clé"', async () => {
    await renderPage('/reglages', steamScript({ get_key_state: 'missing' }));
    fireEvent.click(screen.getByRole('button', { name: 'Saisir la clé' }));
    await settle();
    const panel = document.querySelector('.confirm.confirm-neutral') as HTMLElement;
    expect(within(panel).getAllByText('Saisir la clé')).toHaveLength(1);
    expect(within(panel).getByRole('button', { name: 'Enregistrer la clé' })).toBeTruthy();
    fireEvent.click(within(panel).getByRole('button', { name: 'Annuler' }));
    expect(document.querySelector('.confirm')).toBeNull();
    expect(document.activeElement?.textContent).toBe('Saisir la clé');
  });

  it('the account panel toggles from its button, and focuses the Steam ID field when open', async () => {
    await renderPage('/reglages', steamScript());
    const button = screen.getByRole('button', { name: 'Changer de compte' });
    fireEvent.click(button);
    await settle();
    expect(button.getAttribute('aria-expanded')).toBe('true');
    expect(document.activeElement).toBe(screen.getByLabelText('Identifiant Steam du nouveau compte'));
    expect(screen.getByLabelText('Clé Web API du nouveau compte').getAttribute('type')).toBe('password');
    fireEvent.click(button);
    await settle();
    expect(screen.queryByLabelText('Identifiant Steam du nouveau compte')).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it('connecting a second account names it and switches the library to it', async () => {
    const { bridge } = await renderPage(
      '/reglages',
      steamScript({
        validate_steam_id: OTHER_ID,
        connect_steam_account: { steamId: OTHER_ID, keyState: 'secureStorage' },
      }),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Changer de compte' }));
    await settle();
    fireEvent.change(screen.getByLabelText('Identifiant Steam du nouveau compte'), { target: { value: OTHER_ID } });
    (screen.getByLabelText('Clé Web API du nouveau compte') as HTMLInputElement).value = 'K'.repeat(32);
    fireEvent.click(screen.getByRole('button', { name: 'Connecter ce compte' }));
    await settle();
    expect(document.querySelector('.feedback-ok')!.textContent).toBe(`Compte connecté : ${OTHER_ID}.`);
    expect(bridge.last('get_library')).toEqual({ source: 'steam', expectedSteamId: OTHER_ID });
    expect(group('Compte Steam').textContent).toContain(OTHER_ID);
    expect(document.activeElement?.textContent).toBe('Changer de compte');
    fireEvent.click(screen.getByRole('button', { name: 'Fermer ce message' }));
    expect(document.querySelector('.feedback-ok')).toBeNull();
  });
});

describe('artwork group', () => {
  const status = (fields: Record<string, unknown> = {}) => ({
    keyState: 'secureStorage',
    rejected: false,
    accessDenied: false,
    removalFailed: false,
    ...fields,
  });

  it('saves a key emptied before the call, then says so and focuses the toggle', async () => {
    let fieldAtCall = '?';
    const { bridge } = await renderPage(
      '/reglages',
      steamScript({
        set_steamgriddb_key: () => {
          fieldAtCall = (screen.getByLabelText('Clé SteamGridDB') as HTMLInputElement).value;
          return status();
        },
      }),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Configurer la clé' }));
    await settle();
    const field = screen.getByLabelText('Clé SteamGridDB') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    field.value = 'g'.repeat(32);
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer la clé' }));
    await settle();
    expect(bridge.last('set_steamgriddb_key')).toEqual({ apiKey: 'g'.repeat(32) });
    expect(fieldAtCall).toBe('');
    const artwork = group('Jaquettes');
    expect(artwork.querySelector('.feedback-ok')!.textContent).toBe('Clé SteamGridDB enregistrée.');
    expect(document.activeElement?.textContent).toBe('Remplacer la clé');
    expect(within(artwork).getByRole('button', { name: 'Retirer la clé' })).toBeTruthy();
  });

  it('a missing secure store opens the prompt; keeping puts the key in memory, cancelling drops it', async () => {
    const { bridge } = await renderPage(
      '/reglages',
      steamScript({
        set_steamgriddb_key: fail('secureStorageUnavailable', 'x'),
        keep_steamgriddb_key_in_memory: status({ keyState: 'memory' }),
        cancel_pending_steamgriddb_key: refuse(),
      }),
    );
    const artwork = group('Jaquettes');
    fireEvent.click(within(artwork).getByRole('button', { name: 'Configurer la clé' }));
    await settle();
    fireEvent.click(within(artwork).getByRole('button', { name: 'Enregistrer la clé' }));
    await settle();
    expect(document.activeElement?.textContent).toBe('Garder la clé jusqu’à la fermeture');
    fireEvent.click(within(artwork).getByRole('button', { name: 'Annuler' }));
    await settle();
    expect(bridge.count('cancel_pending_steamgriddb_key')).toBe(1);
    expect(document.activeElement).toBe(screen.getByLabelText('Clé SteamGridDB'));

    fireEvent.click(within(artwork).getByRole('button', { name: 'Enregistrer la clé' }));
    await settle();
    fireEvent.click(within(artwork).getByRole('button', { name: 'Garder la clé jusqu’à la fermeture' }));
    await settle();
    expect(artwork.querySelector('.feedback-ok')!.textContent).toBe('Clé gardée en mémoire jusqu’à la fermeture de Trelm.');
    expect(artwork.textContent).toContain('Gardée en mémoire jusqu’à la fermeture de Trelm. Elle n’est jamais affichée.');
    expect(screen.queryByLabelText('Clé SteamGridDB')).toBeNull();
  });

  it.each<[string, ReturnType<typeof fail>, 'field' | 'form']>([
    ['a key of the wrong format is the field’s error', fail('invalidArtworkKey', 'La clé SteamGridDB n’a pas le bon format.'), 'field'],
    ['another failure is the panel’s error', fail('storage', 'Le coffre n’a pas répondu.'), 'form'],
  ])('%s, shown in the panel as the Web API key’s are', async (_what, failure, where) => {
    await renderPage('/reglages', steamScript({ set_steamgriddb_key: failure }));
    const artwork = group('Jaquettes');
    fireEvent.click(within(artwork).getByRole('button', { name: 'Configurer la clé' }));
    await settle();
    const field = screen.getByLabelText('Clé SteamGridDB') as HTMLInputElement;
    field.value = 'court';
    fireEvent.click(within(artwork).getByRole('button', { name: 'Enregistrer la clé' }));
    await settle();
    const alert = within(artwork).getByRole('alert');
    expect(alert.closest('.confirm')).not.toBeNull();
    expect(artwork.querySelector('.set-row .field-error')).toBeNull();
    const linked = (field.getAttribute('aria-describedby') ?? '').split(' ').includes(alert.id);
    expect([field.getAttribute('aria-invalid'), field.classList.contains('is-error'), linked]).toEqual(
      where === 'field' ? ['true', true, true] : [null, false, false],
    );
    if (where === 'field') expect(document.activeElement).toBe(field);
  });

  it('a failed removal re-reads the status, which can offer to retry the removal', async () => {
    const { bridge } = await renderPage(
      '/reglages',
      steamScript({
        get_artwork_status: [status(), status({ keyState: 'missing', removalFailed: true })],
        remove_steamgriddb_key: fail('storage', 'Le coffre n’a pas répondu.'),
      }),
    );
    const artwork = group('Jaquettes');
    fireEvent.click(within(artwork).getByRole('button', { name: 'Retirer la clé' }));
    await settle();
    expect(document.activeElement?.textContent).toBe('Retirer la clé');
    expect(document.activeElement?.closest('.confirm')).not.toBeNull();
    fireEvent.click(document.activeElement as HTMLElement);
    await settle();
    expect(bridge.count('get_artwork_status')).toBe(2);
    expect(within(artwork).getByText('Le coffre n’a pas répondu.')).toBeTruthy();
    expect(artwork.textContent).toContain('n’a pas pu la supprimer du coffre sécurisé du système');
    expect(within(artwork).getByRole('button', { name: 'Réessayer le retrait' })).toBeTruthy();
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['rejected', { rejected: true }, 'SteamGridDB a refusé cette clé. Remplacez-la pour reprendre les jaquettes communautaires.'],
    ['access denied', { accessDenied: true }, 'SteamGridDB a refusé l’accès. Réessayez plus tard ou vérifiez la clé.'],
  ])('a %s key says so', async (_what, fields, text) => {
    await renderPage('/reglages', steamScript({ get_artwork_status: status(fields) }));
    expect(within(group('Jaquettes')).getByText(text)).toBeTruthy();
  });

  it('a failed status read offers to read it again', async () => {
    const { bridge } = await renderPage('/reglages', steamScript({ get_artwork_status: [refuse(), status({ keyState: 'missing' })] }));
    const artwork = group('Jaquettes');
    expect(artwork.textContent).toContain('Trelm n’a pas pu vérifier la clé SteamGridDB.');
    fireEvent.click(within(artwork).getByRole('button', { name: 'Réessayer' }));
    await settle();
    expect(bridge.count('get_artwork_status')).toBe(2);
    expect(artwork.textContent).toContain('Aucune clé configurée. Un jeu sans jaquette affiche son titre sur un fond coloré.');
  });
});

describe('Steam folders group', () => {
  type Local = { manual: boolean; state: string | null; checkedAt: string | null };
  it.each<[string, Local | ReturnType<typeof refuse>, Script, string[]]>([
    [
      'an automatic complete scan with two installed games',
      { manual: false, state: 'complete', checkedAt: '2026-12-15T10:00:00Z' },
      {},
      ['Détection automatique.', 'Installations analysées. · 15 déc. à 11:00', '2 jeux installés connus pour ce compte.'],
    ],
    [
      'a manual folder never scanned',
      { manual: true, state: null, checkedAt: null },
      {},
      ['Dossier choisi manuellement.', 'Les installations n’ont pas encore été analysées pour ce compte.'],
    ],
    [
      'a partial scan with one installed game',
      { manual: false, state: 'partial', checkedAt: null },
      { get_library: library({ games: [game(1), game(2, { installed: false })] }) },
      ['Détection automatique.', 'Analyse incomplète : l’état d’installation de certains jeux peut être ancien.', '1 jeu installé connu pour ce compte.'],
    ],
    [
      'Steam not found with nothing installed',
      { manual: false, state: 'notFound', checkedAt: null },
      { get_library: library({ games: [game(2, { installed: false })] }) },
      ['Détection automatique.', 'Steam est introuvable : l’état d’installation des jeux peut être ancien.', 'Aucun jeu installé connu pour ce compte.'],
    ],
    [
      'the demo source',
      { manual: false, state: 'unavailable', checkedAt: null },
      { get_account_status: { launchSource: 'demo', steamId: STEAM_ID }, get_library: library({ source: 'demo' }) },
      ['Détection automatique.', 'Analyse impossible : l’état d’installation des jeux peut être ancien.', 'Ouvrez votre bibliothèque Steam pour analyser les installations.'],
    ],
    ['a failed read', refuse(), {}, ['Trelm ne peut pas vérifier le dossier Steam.']],
  ])('%s', async (_what, local, extra, texts) => {
    await renderPage('/reglages', steamScript({ get_local_steam_status: local, ...extra }));
    const folders = group('Dossiers Steam');
    const row = folders.querySelector('.set-row > div')!;
    expect([...row.querySelectorAll('p.muted')].map((p) => p.textContent)).toEqual(texts);
  });

  it('scans on request, and goes back to automatic detection for a manual folder', async () => {
    const { bridge } = await renderPage(
      '/reglages',
      steamScript({
        get_local_steam_status: { manual: true, state: 'complete', checkedAt: null },
        scan_local_steam: null,
        set_local_steam_directory: null,
      }),
    );
    const folders = group('Dossiers Steam');
    fireEvent.click(within(folders).getByRole('button', { name: 'Analyser les installations' }));
    await settle();
    expect(bridge.last('scan_local_steam')).toEqual({ expectedSteamId: STEAM_ID });
    fireEvent.click(within(folders).getByRole('button', { name: 'Revenir à la détection automatique' }));
    await settle();
    expect(bridge.last('set_local_steam_directory')).toEqual({ directory: null });
  });

  it('shows a scan failure under the row while the chooser is closed', async () => {
    await renderPage('/reglages', steamScript({ scan_local_steam: fail('steamLocalUnavailable', 'Les fichiers Steam sont illisibles.') }));
    const folders = group('Dossiers Steam');
    fireEvent.click(within(folders).getByRole('button', { name: 'Analyser les installations' }));
    await settle();
    const errors = folders.querySelectorAll('.steam-folder-error');
    expect(errors).toHaveLength(1);
    expect(errors[0].textContent).toBe('Les fichiers Steam sont illisibles.');
    fireEvent.click(within(folders).getByRole('button', { name: 'Choisir le dossier Steam' }));
    await settle();
    expect(folders.querySelectorAll('.steam-folder-error')).toHaveLength(1);
    expect(folders.querySelector('.steam-folder-form .steam-folder-error')).not.toBeNull();
  });
});

describe('Steam library group', () => {
  it.each<[string, Script, string[]]>([
    ['an up-to-date library', {}, ['15 déc. à 11:59. Trelm met à jour la liste de vos jeux à chaque ouverture.']],
    [
      'a failed last attempt',
      { get_library: library({ lastAttemptAt: '2026-12-15T10:59:30Z', lastErrorKind: 'steamTimeout' }) },
      [
        '15 déc. à 11:59. Trelm met à jour la liste de vos jeux à chaque ouverture.',
        'Dernière tentative le 15 déc. à 11:59 : Steam n’a pas répondu à temps.',
      ],
    ],
    [
      'a library not loaded yet',
      { get_library: library({ updatedAt: null, lastAttemptAt: null }) },
      ['La liste de vos jeux n’a pas encore été chargée.'],
    ],
  ])('%s', async (_what, extra, texts) => {
    await renderPage('/reglages', steamScript(extra));
    const row = group('Bibliothèque Steam').querySelector('.set-row > div')!;
    expect([...row.querySelectorAll('p:not(.set-label)')].map((p) => p.textContent)).toEqual(texts);
  });

  it('updates on request', async () => {
    const { bridge } = await renderPage('/reglages', steamScript({ synchronize_steam: null, scan_local_steam: null }));
    fireEvent.click(within(group('Bibliothèque Steam')).getByRole('button', { name: 'Mettre à jour maintenant' }));
    await settle();
    expect(bridge.count('synchronize_steam')).toBe(1);
  });

  it('in the demo asks to open the Steam library, with the button disabled', async () => {
    await renderPage('/reglages', steamScript({ get_account_status: { launchSource: 'demo', steamId: STEAM_ID }, get_library: library({ source: 'demo' }) }));
    const steam = group('Bibliothèque Steam');
    expect(steam.textContent).toContain('Ouvrez votre bibliothèque Steam pour la mettre à jour.');
    expect((within(steam).getByRole('button', { name: 'Mettre à jour maintenant' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('demo group', () => {
  it.each<[string, Script, string[] | null]>([
    ['no demo and the Steam source', {}, null],
    ['the demo available', { get_demo_availability: true }, ['Ouvrir la démo']],
    [
      'the demo source with an account, demo unavailable',
      { get_account_status: { launchSource: 'demo', steamId: STEAM_ID }, get_library: fail('demoUnavailable', 'x') },
      ['Revenir à votre bibliothèque Steam'],
    ],
  ])('%s', async (_what, extra, buttons) => {
    await renderPage('/reglages', steamScript(extra));
    if (buttons === null) {
      expect(screen.queryByRole('region', { name: 'Démo' })).toBeNull();
      return;
    }
    expect(within(group('Démo')).getAllByRole('button').map((b) => b.textContent)).toEqual(buttons);
  });

  it('going back to the Steam library sets the launch source and goes to /', async () => {
    const { bridge } = await renderPage(
      '/reglages',
      steamScript({ get_account_status: { launchSource: 'demo', steamId: STEAM_ID }, get_library: [fail('demoUnavailable', 'x'), library()] }),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Revenir à votre bibliothèque Steam' }));
    await settle();
    expect(bridge.last('set_launch_source')).toEqual({ source: 'steam' });
    expect(window.location.pathname).toBe('/');
    expect(bridge.last('get_library')).toEqual({ source: 'steam', expectedSteamId: STEAM_ID });
  });
});
