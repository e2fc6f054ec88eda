// The error screens by kind, their diagnostic list and actions; the empty-account screen; the
// Steam folder chooser.

import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import type { CommandError } from '../ipc/commands';
import { LibraryProvider } from '../state/library';
import { fail, installFakeBridge, removeFakeBridge, settle } from '../test/fakeBridge';
import { game, library, renderPage, steamScript } from '../test/renderPage';
import { EmptyAccountScreen, LibraryErrorScreen } from './StateScreens';

afterEach(() => {
  cleanup();
  removeFakeBridge();
  window.history.replaceState(null, '', '/');
});

type LocalState = 'complete' | 'partial' | 'notFound' | 'unavailable' | null;

async function renderError(
  error: CommandError | null,
  { demo = false, installed = 0, local = 'complete' as LocalState } = {},
) {
  const bridge = installFakeBridge(
    steamScript({
      get_demo_availability: demo,
      get_local_steam_status: { manual: false, state: local, checkedAt: null },
      get_library: () => new Promise(() => {}),
    }),
  );
  const fallback =
    installed > 0
      ? library({ games: [...Array.from({ length: installed }, (_, i) => game(i + 1)), game(99, { installed: false })] })
      : undefined;
  render(
    <MemoryRouter>
      <LibraryProvider>
        <LibraryErrorScreen error={error} fallback={fallback} />
      </LibraryProvider>
    </MemoryRouter>,
  );
  await settle();
  return bridge;
}

function actions(): string[] {
  const row = document.querySelector('.state-screen > .actions')!;
  return [...row.querySelectorAll<HTMLElement>(':scope > a, :scope > button, :scope > div > button')].map(
    (element) => `${element.textContent!.trim()}${element.classList.contains('btn-primary') ? ' (primary)' : ''}`,
  );
}

function diagnostics(): string[] {
  return [...document.querySelectorAll('.diagnostic li')].map((item) => `${item.className}: ${item.textContent}`);
}

describe('library error screen', () => {
  const err = (kind: string, message = `Message ${kind}.`): CommandError => ({ kind, message });
  it.each<[string, CommandError | null, Parameters<typeof renderError>[1], string, string, 'alert' | 'status', string[], string[]]>([
    [
      'games not visible, nothing installed',
      err('gamesNotVisible'),
      { local: 'notFound' },
      'Trelm ne voit pas vos jeux',
      'Steam a répondu, mais sans liste de jeux. Cela arrive si la bibliothèque est vide, si les détails de jeu du profil sont privés ou si l’identifiant n’est pas le bon. Steam ne permet pas de savoir lequel de ces cas s’applique.',
      'alert',
      [
        'is-warn: Problème : Steam n’a pas été trouvé sur cet ordinateur',
        'is-ok: Constaté : Steam a accepté la clé Web API',
        'is-warn: Problème : Steam n’a fourni aucun jeu pour ce compte',
      ],
      ['Réessayer (primary)', 'Changer d’identifiant'],
    ],
    [
      'access denied with two installed games and the demo',
      err('steamAccessDenied'),
      { installed: 2, demo: true, local: 'partial' },
      'Trelm ne voit pas vos jeux',
      'Steam a refusé l’accès aux jeux de ce compte sans en donner la raison. Vérifiez l’identifiant et la clé Web API dans les réglages de Trelm, et la visibilité du profil dans Steam.',
      'alert',
      [
        'is-ok: Constaté : Steam est installé : 2 jeux trouvés sur cet ordinateur',
        'is-warn: Problème : Steam a refusé l’accès aux jeux de ce compte',
      ],
      ['Voir les 2 jeux installés (primary)', 'Réessayer', 'Vérifier le compte', 'Ouvrir la démo'],
    ],
    [
      'games not visible with one installed game',
      err('gamesNotVisible'),
      { installed: 1, local: 'complete' },
      'Trelm ne voit pas vos jeux',
      'Steam a répondu, mais sans liste de jeux. Cela arrive si la bibliothèque est vide, si les détails de jeu du profil sont privés ou si l’identifiant n’est pas le bon. Steam ne permet pas de savoir lequel de ces cas s’applique.',
      'alert',
      [
        'is-ok: Constaté : Steam est installé : 1 jeu trouvé sur cet ordinateur',
        'is-ok: Constaté : Steam a accepté la clé Web API',
        'is-warn: Problème : Steam n’a fourni aucun jeu pour ce compte',
      ],
      ['Voir le jeu installé (primary)', 'Réessayer', 'Changer d’identifiant'],
    ],
    [
      'not synced',
      err('notSynced'),
      { demo: true, local: 'unavailable' },
      'Compte Steam connecté',
      'Chargez vos jeux. Trelm ne reçoit que ceux que Steam lui donne : certains peuvent manquer.',
      'status',
      [],
      ['Charger mes jeux (primary)', 'Ouvrir la démo', 'Réglages'],
    ],
    [
      'Steam not found',
      err('steamNotFound'),
      {},
      'Steam introuvable',
      'Trelm n’a pas trouvé Steam aux emplacements habituels. Sans Steam, il ne peut ni voir vos jeux installés, ni les lancer.',
      'alert',
      [],
      ['Choisir le dossier Steam'],
    ],
    [
      'the demo refused by the back end',
      err('demoUnavailable', 'Le mode démo n’est disponible qu’en développement.'),
      {},
      'Impossible d’afficher la bibliothèque',
      'Le mode démo n’est disponible qu’en développement.',
      'alert',
      [],
      ['Réessayer (primary)'],
    ],
    [
      'no error, with the demo',
      null,
      { demo: true, installed: 2 },
      'Impossible d’afficher la bibliothèque',
      'Une erreur inattendue s’est produite. Réessayez, ou ouvrez la démo.',
      'alert',
      [],
      ['Voir les 2 jeux installés (primary)', 'Réessayer', 'Ouvrir la démo'],
    ],
    [
      'no error, without the demo',
      null,
      {},
      'Impossible d’afficher la bibliothèque',
      'Une erreur inattendue s’est produite. Réessayez.',
      'alert',
      [],
      ['Réessayer (primary)'],
    ],
  ])('%s', async (_what, error, options, title, lede, role, checks, buttons) => {
    await renderError(error, options);
    const heading = screen.getByRole('heading', { level: 1 });
    expect(heading.textContent).toBe(title);
    expect(heading.id).toBe('state-title');
    const leadParagraph = document.querySelector('.state-screen .lede')!;
    expect(leadParagraph.textContent).toBe(lede);
    expect(leadParagraph.getAttribute('role')).toBe(role);
    expect(diagnostics()).toEqual(checks);
    if (checks.length) expect(screen.getByRole('list', { name: 'Diagnostic' })).toBeTruthy();
    expect(actions()).toEqual(buttons);
    expect(screen.queryByRole('button', { name: 'Ouvrir la démo' }) !== null).toBe(buttons.includes('Ouvrir la démo'));
  });

  it('the retry button asks the demo and the library again', async () => {
    const bridge = await renderError(err('gamesNotVisible'), { installed: 2 });
    fireEvent.click(screen.getByRole('button', { name: 'Réessayer' }));
    await settle();
    expect(bridge.count('get_demo_availability')).toBe(2);
    expect(bridge.count('get_library')).toBe(2);
  });
});

describe('error screen through the gate', () => {
  it('a stored demo source without a demo: the back end refuses and the generic screen retries', async () => {
    const { bridge } = await renderPage(
      '/',
      steamScript({
        get_account_status: { launchSource: 'demo', steamId: null },
        get_library: fail('demoUnavailable', 'Le mode démo n’est disponible qu’en développement.'),
      }),
    );
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Impossible d’afficher la bibliothèque');
    expect(bridge.last('get_library')).toEqual({ source: 'demo' });
    fireEvent.click(screen.getByRole('button', { name: 'Réessayer' }));
    await settle();
    expect(bridge.count('get_library')).toBe(2);
  });

  it('the load button of a never-synchronised account synchronises', async () => {
    const { bridge } = await renderPage(
      '/',
      steamScript({ get_library: [fail('notSynced'), library()], synchronize_steam: null, scan_local_steam: null }),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Charger mes jeux' }));
    await settle();
    expect(bridge.last('synchronize_steam')).toEqual({ expectedSteamId: '76561197960287930' });
  });
});

describe('empty account screen', () => {
  it.each<[boolean, string]>([
    [true, 'Ouvrir la démo (primary)'],
    [false, 'Vérifier le compte'],
  ])('with the demo available = %s offers %s', async (demo, action) => {
    installFakeBridge(steamScript({ get_demo_availability: demo, get_library: () => new Promise(() => {}) }));
    render(
      <MemoryRouter>
        <LibraryProvider>
          <EmptyAccountScreen />
        </LibraryProvider>
      </MemoryRouter>,
    );
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Aucun jeu dans ce compte');
    expect(actions()).toEqual([action]);
  });
});

describe('setup screen', () => {
  it.each<[boolean, string, number]>([
    [true, 'setup', 2],
    [false, 'setup setup-single', 1],
  ])('with the demo available = %s has the class %s and %i columns', async (demo, className, columns) => {
    await renderPage('/', steamScript({ get_demo_availability: demo, get_account_status: { launchSource: null, steamId: null } }));
    const block = document.querySelector('.setup')!;
    expect(block.className).toBe(className);
    expect(block.children).toHaveLength(columns);
    expect(screen.queryByRole('button', { name: 'Ouvrir la démo' }) !== null).toBe(demo);
    expect([...document.querySelectorAll('.setup-steps > li')].map((li) => li.querySelector('.step-n')!.textContent)).toEqual([
      '1',
      '2',
      '3',
    ]);
  });
});

describe('Steam folder chooser', () => {
  async function openChooser(extra = {}) {
    const rendered = await renderPage(
      '/',
      steamScript({ get_library: fail('steamNotFound', 'Steam introuvable.'), ...extra }),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Choisir le dossier Steam' }));
    await settle();
    return rendered;
  }

  it('opens with the focus in the field and closes with Annuler, emptying it', async () => {
    await openChooser();
    const toggle = screen.getByRole('button', { name: 'Choisir le dossier Steam' });
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    const field = screen.getByLabelText('Dossier Steam') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: '/home/moi/Steam' } });
    fireEvent.click(screen.getByRole('button', { name: 'Annuler' }));
    expect(screen.queryByLabelText('Dossier Steam')).toBeNull();
    expect(document.activeElement).toBe(toggle);
    fireEvent.click(toggle);
    await settle();
    expect((screen.getByLabelText('Dossier Steam') as HTMLInputElement).value).toBe('');
  });

  it('saves the folder trimmed, closes, and retries the library', async () => {
    const { bridge } = await openChooser({ set_local_steam_directory: null, scan_local_steam: null });
    fireEvent.change(screen.getByLabelText('Dossier Steam'), { target: { value: '  /home/moi/.steam/steam \t' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    await settle();
    expect(bridge.last('set_local_steam_directory')).toEqual({ directory: '/home/moi/.steam/steam' });
    expect(screen.queryByLabelText('Dossier Steam')).toBeNull();
    expect(document.activeElement?.textContent).toContain('Choisir le dossier Steam');
    const names = bridge.names();
    expect(names.slice(names.indexOf('set_local_steam_directory'))).toEqual([
      'set_local_steam_directory',
      'scan_local_steam',
      'get_local_steam_status',
      'get_demo_availability',
      'get_library',
    ]);
  });

  it('a folder of blanks is sent empty and its refusal shows as the folder error, open and then closed', async () => {
    const { bridge } = await openChooser({
      set_local_steam_directory: fail('invalidSteamDirectory', 'Ce dossier ne contient pas Steam.'),
    });
    fireEvent.change(screen.getByLabelText('Dossier Steam'), { target: { value: '   ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    await settle();
    expect(bridge.last('set_local_steam_directory')).toEqual({ directory: '' });
    const error = document.querySelector('.steam-folder-error')!;
    expect(error.textContent).toBe('Ce dossier ne contient pas Steam.');
    expect(error.getAttribute('role')).toBe('alert');
    expect(screen.getByLabelText('Dossier Steam')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Annuler' }));
    expect(document.querySelector('.steam-folder-error')!.textContent).toBe('Ce dossier ne contient pas Steam.');
  });
});

describe('fallback library', () => {
  it('after a failed first synchronisation, the installed games found by the scan can be shown', async () => {
    await renderPage(
      '/',
      steamScript({
        get_library: [
          fail('notSynced', 'Jamais chargé.'),
          library({ updatedAt: null, lastAttemptAt: null, games: [game(1), game(2), game(3, { installed: false })] }),
        ],
        synchronize_steam: fail('steamKeyRejected', 'Steam a refusé la clé Web API.'),
        scan_local_steam: null,
      }),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Charger mes jeux' }));
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Impossible d’afficher la bibliothèque');
    expect(document.querySelector('.lede')!.textContent).toBe('Steam a refusé la clé Web API.');
    expect(actions()).toEqual(['Voir les 2 jeux installés (primary)', 'Réessayer']);
    fireEvent.click(screen.getByRole('button', { name: 'Voir les 2 jeux installés' }));
    await settle();
    expect(document.querySelectorAll('.card')).toHaveLength(3);
  });
});
