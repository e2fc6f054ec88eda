// The frame as a whole: the back-end status mark the window's checks wait on, what the library
// gate shows, the skip link, and the restore watcher's rebuilds.

import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { deferred, fail, installFakeBridge, refuse, removeFakeBridge, settle, type Script } from './test/fakeBridge';
import { NOW, STEAM_ID, game, library, renderPage, steamScript } from './test/renderPage';

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
  window.history.replaceState(null, '', '/');
});

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await settle();
}

describe('backend status mark', () => {
  it.each<[string, string, unknown, string, string]>([
    ['/', 'a true answer', true, 'ok', 'Le moteur de Trelm répond.'],
    ['/reglages', 'a false answer', false, 'ok', 'Le moteur de Trelm répond.'],
    ['/nulle-part', 'a command error', fail('storage'), 'failed', 'Le moteur de Trelm ne répond pas.'],
    ['/', 'a plain-text refusal', refuse('Command get_demo_availability not found'), 'failed', 'Le moteur de Trelm ne répond pas.'],
  ])('at %s, %s gives %s', async (path, _what, answer, state, text) => {
    window.history.replaceState(null, '', path);
    installFakeBridge(steamScript({ get_demo_availability: answer }));
    render(<App />);
    const status = document.getElementById('backend-status')!;
    expect(status.dataset.state).toBe('pending');
    expect(status.textContent).toBe('Connexion au moteur de Trelm…');
    expect(status.className).toBe('sr-only');
    await settle();
    expect(status.dataset.state).toBe(state);
    expect(status.textContent).toBe(text);
  });

  it('says the engine does not answer when there is no bridge at all', async () => {
    render(<App />);
    await settle();
    expect(document.getElementById('backend-status')!.dataset.state).toBe('failed');
  });
});

describe('library route gate', () => {
  it.each<[string, Script, string | null]>([
    ['no source and an account without one', { get_account_status: { launchSource: null, steamId: null } }, 'Bienvenue dans Trelm'],
    ['a failed account read', { get_account_status: fail('storage', 'Données illisibles.') }, 'Impossible d’afficher la bibliothèque'],
    ['a Steam source without a Steam ID', { get_account_status: { launchSource: 'steam', steamId: null } }, 'Bienvenue dans Trelm'],
    ['a library still loading', { get_library: () => new Promise(() => {}) }, 'Chargement de votre bibliothèque'],
    ['a library error', { get_library: fail('notSynced') }, 'Compte Steam connecté'],
    ['an empty library', { get_library: library({ games: [] }) }, 'Aucun jeu dans ce compte'],
    ['a library with games', {}, null],
  ])('with %s shows the right screen', async (_what, extra, title) => {
    await renderPage('/', steamScript(extra));
    const heading = screen.getByRole('heading', { level: 1 });
    if (title) expect(heading.textContent).toBe(title);
    else expect(heading.closest('.library')).not.toBeNull();
  });

  it('shows nothing in the main region while the account loads', async () => {
    await renderPage('/', steamScript({ get_account_status: () => new Promise(() => {}) }));
    expect(document.getElementById('main-content')!.textContent).toBe('');
  });

  it('shows the gate on a game page path and the settings page at /reglages', async () => {
    await renderPage('/jeux/570', steamScript({ get_library: fail('gamesNotVisible', 'x') }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Trelm ne voit pas vos jeux');
    cleanup();
    await renderPage('/reglages', steamScript({ get_library: fail('gamesNotVisible', 'x') }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Réglages');
  });
});

describe('skip link', () => {
  it('moves the focus to the main region without navigating', async () => {
    await renderPage('/', steamScript());
    const link = screen.getByRole('link', { name: 'Aller au contenu' });
    expect(link.getAttribute('href')).toBe('#main-content');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(document.getElementById('main-content'));
    expect(window.location.hash).toBe('');
  });

  it('comes first in the keyboard order, before the brand and the settings link', async () => {
    await renderPage('/', steamScript());
    const focusable = [...document.querySelectorAll<HTMLElement>('a[href], button, input')].filter(
      (element) => element.tabIndex >= 0,
    );
    const names = focusable.slice(0, 3).map((element) => element.getAttribute('aria-label') ?? element.textContent);
    expect(names[0]).toBe('Aller au contenu');
    expect(names[1]).toBe('Trelm, retour à la bibliothèque');
  });
});

// ---------------------------------------------------------------------------------------------
// Restore watcher

function rebuilds(bridge: { count: (cmd: string) => number }): number {
  return bridge.count('get_account_status') - 1;
}

describe('restore watcher', () => {
  it.each<[string, unknown[], number]>([
    ['a first answer only records the revision', ['9'], 0],
    ['10 is newer than 9', ['9', '10'], 1],
    ['a larger revision of the same length', ['9', '9', '11'], 1],
    ['09 is invalid', ['9', '09'], 0],
    ['an empty revision is invalid', ['9', ''], 0],
    ['an older revision', ['10', '9'], 0],
    ['the same revision', ['9', '9'], 0],
    ['a failure other than the account kinds', ['9', refuse(), fail('storage')], 0],
    ['accountChanged counts as no revision and rebuilds', ['9', fail('accountChanged'), '9'], 1],
    ['steamNotConfigured counts as no revision and rebuilds', ['9', fail('steamNotConfigured'), '9'], 1],
  ])('%s', async (_what, answers, expected) => {
    // A rebuilt tree polls again at once; from then on the last answer of the list repeats.
    const { bridge } = await renderPage('/', steamScript({ get_personal_restore_revision: answers }));
    for (let i = 1; i < answers.length + 2; i += 1) await advance(3_000);
    expect(rebuilds(bridge)).toBe(expected);
  });

  it('an account that keeps moving rebuilds once per poll period, never in a loop', async () => {
    const { bridge } = await renderPage('/', steamScript({ get_personal_restore_revision: ['9', fail('steamNotConfigured')] }));
    expect(rebuilds(bridge)).toBe(0);
    await advance(3_000);
    expect(rebuilds(bridge)).toBe(1);
    await advance(2_999);
    expect(rebuilds(bridge)).toBe(1);
    await advance(1);
    expect(rebuilds(bridge)).toBe(2);
  });

  it('polls at once, every 3 s and on window focus, never two at a time', async () => {
    const answer = deferred<string>();
    const { bridge } = await renderPage('/', steamScript({ get_personal_restore_revision: ['1', () => answer.promise, '1'] }));
    expect(bridge.count('get_personal_restore_revision')).toBe(1);
    await advance(2_999);
    expect(bridge.count('get_personal_restore_revision')).toBe(1);
    await advance(1);
    expect(bridge.count('get_personal_restore_revision')).toBe(2);
    await advance(3_000);
    fireEvent.focus(window);
    await settle();
    expect(bridge.count('get_personal_restore_revision')).toBe(2);
    answer.resolve('1');
    await settle();
    fireEvent.focus(window);
    await settle();
    expect(bridge.count('get_personal_restore_revision')).toBe(3);
  });

  it('waits for a running synchronisation before rebuilding, and keeps the shelf search', async () => {
    const sync = deferred<null>();
    const { bridge } = await renderPage(
      '/',
      steamScript({ get_personal_restore_revision: ['4', '5', '5'], synchronize_steam: () => sync.promise, scan_local_steam: null }),
    );
    fireEvent.change(screen.getByPlaceholderText('Chercher un jeu'), { target: { value: 'portal' } });
    fireEvent.click(screen.getByRole('button', { name: 'Actualiser' }));
    await settle();
    await advance(3_000);
    expect(rebuilds(bridge)).toBe(0);
    sync.resolve(null);
    await settle();
    await settle();
    expect(rebuilds(bridge)).toBe(1);
    expect((screen.getByPlaceholderText('Chercher un jeu') as HTMLInputElement).value).toBe('portal');
  });

  it('does not run without a Steam account', async () => {
    const { bridge } = await renderPage('/', steamScript({ get_account_status: { launchSource: null, steamId: null } }));
    await advance(3_000);
    expect(bridge.count('get_personal_restore_revision')).toBe(0);
  });

  it('after an own restore, the polls that follow find the revision known and do nothing', async () => {
    let revision = '3';
    const { bridge } = await renderPage(
      '/reglages',
      steamScript({
        get_personal_restore_revision: () => revision,
        preview_personal_backup: {
          steamId: STEAM_ID,
          favorites: 1,
          collections: 0,
          readings: 2,
          intervals: 1,
          trackingWasEnabled: false,
        },
        restore_personal_backup: () => {
          revision = '4';
          return '4';
        },
      }),
    );
    const input = screen.getByLabelText('Fichier de sauvegarde') as HTMLInputElement;
    fireEvent.change(input, { target: { files: [new File(['{}'], 'sauvegarde.json')] } });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Restaurer ces données' }));
    await settle();
    expect(rebuilds(bridge)).toBe(1);
    for (let i = 0; i < 3; i += 1) await advance(3_000);
    expect(rebuilds(bridge)).toBe(1);
    const restored = screen.getByText(/Données restaurées pour le compte/);
    expect(restored.textContent).toBe(
      `Données restaurées pour le compte ${STEAM_ID}. Le suivi a été désactivé lors de la restauration.`,
    );
    fireEvent.click(within(restored.closest('.feedback') as HTMLElement).getByRole('button', { name: 'Fermer ce message' }));
    expect(screen.queryByText(/Données restaurées pour le compte/)).toBeNull();
  });

  it('rebuilds the library gate too: a new tree reads the account and the library again', async () => {
    const { bridge } = await renderPage(
      '/',
      steamScript({ get_personal_restore_revision: ['1', '2', '2'], get_library: [library(), library({ games: [game(10)] })] }),
    );
    expect(document.querySelectorAll('.card')).toHaveLength(2);
    await advance(3_000);
    expect(bridge.count('get_library')).toBe(2);
    expect(document.querySelectorAll('.card')).toHaveLength(1);
  });
});
