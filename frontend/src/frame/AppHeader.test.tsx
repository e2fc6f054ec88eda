// The header: the search box's history rule and keys, the synchronisation chip, its live region and
// the warnings under the header.

import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fail, removeFakeBridge, settle } from '../test/fakeBridge';
import { NOW, library, renderPage, steamScript } from '../test/renderPage';
import { installationWarning } from './AppHeader';

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
  window.history.replaceState(null, '', '/');
});

const searchInput = () => screen.getByPlaceholderText('Chercher un jeu') as HTMLInputElement;

describe('search box', () => {
  it.each<[string, 'replace' | 'push']>([
    ['/jeux/570', 'replace'],
    ['/reglages', 'push'],
    ['/ailleurs', 'push'],
  ])('typing on %s goes to / with a %s', async (path, rule) => {
    await renderPage(path, steamScript());
    const before = window.history.length;
    fireEvent.change(searchInput(), { target: { value: 'half' } });
    await settle();
    expect(window.location.pathname).toBe('/');
    expect(window.history.length - before).toBe(rule === 'push' ? 1 : 0);
    expect(searchInput().value).toBe('half');
  });

  it('typing on / stays without a new history entry', async () => {
    await renderPage('/', steamScript());
    const before = window.history.length;
    fireEvent.change(searchInput(), { target: { value: 'a' } });
    expect(window.history.length).toBe(before);
  });

  it('is there only when the library is ready with games', async () => {
    await renderPage('/', steamScript({ get_library: library({ games: [] }) }));
    expect(screen.queryByPlaceholderText('Chercher un jeu')).toBeNull();
  });

  it('Escape clears a search text, then takes the focus out of the box, and is consumed each time', async () => {
    await renderPage('/', steamScript());
    const input = searchInput();
    fireEvent.change(input, { target: { value: 'portal' } });
    input.focus();
    expect(fireEvent.keyDown(input, { key: 'Escape' })).toBe(false);
    expect(input.value).toBe('');
    expect(document.activeElement).toBe(input);
    expect(fireEvent.keyDown(input, { key: 'Escape' })).toBe(false);
    expect(document.activeElement).not.toBe(input);
  });

  it('Escape during a text composition is left alone', async () => {
    await renderPage('/', steamScript());
    const input = searchInput();
    fireEvent.change(input, { target: { value: 'po' } });
    input.focus();
    expect(fireEvent.keyDown(input, { key: 'Escape', isComposing: true })).toBe(true);
    expect(input.value).toBe('po');
  });

  type Where = 'body' | 'text' | 'checkbox' | 'textarea' | 'button';
  it.each<[string, Where, Record<string, unknown>, boolean]>([
    ['a plain "/"', 'body', {}, true],
    ['with Ctrl', 'body', { ctrlKey: true }, false],
    ['with Alt', 'body', { altKey: true }, false],
    ['with AltGr (Ctrl+Alt with AltGraph)', 'body', { ctrlKey: true, altKey: true, modifierAltGraph: true }, true],
    ['with Meta', 'body', { metaKey: true }, false],
    ['during a composition', 'body', { isComposing: true }, false],
    ['from a text field', 'text', {}, false],
    ['from a text area', 'textarea', {}, false],
    ['from a check box', 'checkbox', {}, true],
    ['from a button', 'button', {}, true],
  ])('"/" %s: focuses the box = %s', async (_what, where, init, focuses) => {
    await renderPage('/', steamScript());
    fireEvent.change(searchInput(), { target: { value: 'dota' } });
    let target: HTMLElement = document.body;
    if (where !== 'body') {
      target =
        where === 'textarea'
          ? document.createElement('textarea')
          : where === 'button'
            ? document.createElement('button')
            : Object.assign(document.createElement('input'), { type: where === 'text' ? 'text' : 'checkbox' });
      document.body.append(target);
      target.focus();
    }
    const taken = !fireEvent.keyDown(target, { key: '/', ...init });
    expect(taken).toBe(focuses);
    expect(document.activeElement === searchInput()).toBe(focuses);
    if (focuses) {
      expect(searchInput().selectionStart).toBe(0);
      expect(searchInput().selectionEnd).toBe(4);
    }
    if (where !== 'body') target.remove();
  });

  it('"/" already handled by someone else is left alone', async () => {
    await renderPage('/', steamScript());
    const stop = (event: KeyboardEvent) => event.preventDefault();
    window.addEventListener('keydown', stop, { capture: true });
    fireEvent.keyDown(document.body, { key: '/' });
    window.removeEventListener('keydown', stop, { capture: true });
    expect(document.activeElement).not.toBe(searchInput());
  });

  it('the brand resets the search and moves the focus to the main region', async () => {
    await renderPage('/jeux/570', steamScript());
    fireEvent.change(searchInput(), { target: { value: 'portal' } });
    fireEvent.click(screen.getByRole('link', { name: 'Trelm, retour à la bibliothèque' }));
    await settle();
    expect(searchInput().value).toBe('');
    expect(document.activeElement?.id).toBe('main-content');
  });
});

describe('synchronisation chip, button and live region', () => {
  it('shows the label and action, announces the synchronisation, then its success', async () => {
    const sync = deferred<null>();
    const { bridge } = await renderPage(
      '/',
      steamScript({ synchronize_steam: () => sync.promise, scan_local_steam: null }),
    );
    const live = document.querySelector('header.top + [role="status"]') as HTMLElement;
    expect(live.className).toBe('sr-only');
    expect(live.getAttribute('aria-live')).toBe('polite');
    expect(live.textContent).toBe('');
    expect(document.querySelector('.sync')!.textContent).toBe('Données du 15 déc. à 11:59');

    fireEvent.click(screen.getByRole('button', { name: 'Actualiser' }));
    await settle();
    expect(live.textContent).toBe('Mise à jour de la bibliothèque Steam…');
    const chip = document.querySelector('.sync') as HTMLElement;
    expect(chip.className).toBe('sync is-syncing');
    expect(chip.title).toBe('Mise à jour…');
    expect(screen.getByRole('button', { name: 'Actualiser' }).getAttribute('aria-disabled')).toBe('true');

    sync.resolve(null);
    await settle();
    expect(bridge.count('synchronize_steam')).toBe(1);
    expect(live.textContent).toBe('Bibliothèque Steam à jour.');
    expect(document.querySelector('.sync')!.textContent).toBe('À jour · 11:59');
  });

  it('an offline library shows the offline chip', async () => {
    await renderPage('/', steamScript({ get_library: library({ offline: true }) }));
    const chip = document.querySelector('.sync') as HTMLElement;
    expect(chip.className).toBe('sync is-offline');
    expect(chip.textContent).toBe('Hors ligne · données du 15 déc. à 11:59');
  });

  it('a failed manual synchronisation shows its message in an alert under the header', async () => {
    await renderPage('/', steamScript({ synchronize_steam: fail('steamKeyRejected', 'Steam a refusé la clé.'), scan_local_steam: null }));
    fireEvent.click(screen.getByRole('button', { name: 'Actualiser' }));
    await settle();
    const alert = document.querySelector('.sync-error[role="alert"]') as HTMLElement;
    expect(alert.textContent).toBe('Steam a refusé la clé.');
    expect(screen.getByRole('button', { name: 'Échec · Réessayer' })).toBeTruthy();
  });
});

describe('header on the settings route', () => {
  it('keeps the chip and button, marks the settings link, hides the installation warning', async () => {
    const script = steamScript({ get_local_steam_status: { manual: false, state: 'partial', checkedAt: null } });
    await renderPage('/', script);
    expect(document.querySelector('.sync-error[role="status"]')!.textContent).toBe(
      'L’analyse des installations est incomplète : l’état d’installation de certains jeux peut être ancien. Dossiers Steam',
    );
    fireEvent.click(screen.getByRole('link', { name: 'Réglages' }));
    await settle();
    const link = screen.getByRole('link', { name: 'Réglages' });
    expect(link.className).toBe('icon-btn is-on');
    expect(link.getAttribute('aria-current')).toBe('page');
    expect(document.querySelector('.sync')).not.toBeNull();
    expect(screen.getByRole('button', { name: 'Actualiser' })).toBeTruthy();
    expect(document.querySelector('.sync-error[role="status"]')).toBeNull();
  });
});

describe('installation warning', () => {
  const base = { localError: null, localStatusState: 'ready' as const, localStatus: null };
  const status = (state: 'complete' | 'partial' | 'notFound' | 'unavailable' | null) => ({
    ...base,
    localStatus: { manual: false, state, checkedAt: null },
  });
  it.each<[string, Parameters<typeof installationWarning>[0], string | null]>([
    ['a local error wins', { ...status('partial'), localError: 'Dossier refusé.' }, 'Dossier refusé.'],
    ['a failed status read', { ...base, localStatusState: 'error' }, 'Trelm ne peut pas vérifier l’état des dossiers Steam.'],
    ['a partial scan', status('partial'), 'L’analyse des installations est incomplète : l’état d’installation de certains jeux peut être ancien.'],
    ['Steam not found', status('notFound'), 'Les installations n’ont pas pu être vérifiées : l’état d’installation de certains jeux peut être ancien.'],
    ['files unavailable', status('unavailable'), 'Les installations n’ont pas pu être vérifiées : l’état d’installation de certains jeux peut être ancien.'],
    ['a complete scan', status('complete'), null],
    ['no scan yet', status(null), null],
    ['still loading', { ...base, localStatusState: 'loading' }, null],
  ])('%s', (_what, input, expected) => {
    expect(installationWarning(input)).toBe(expected);
  });
});

describe('demo pill', () => {
  it('shows for the demo source except on the settings route', async () => {
    await renderPage('/', steamScript({ get_account_status: { launchSource: 'demo', steamId: null }, get_library: library({ source: 'demo' }) }));
    const pill = screen.getByText('Mode démo');
    expect(pill.getAttribute('title')).toBe('Les jeux et les chiffres de la démo sont inventés');
    await act(async () => {
      fireEvent.click(screen.getByRole('link', { name: 'Réglages' }));
    });
    expect(screen.queryByText('Mode démo')).toBeNull();
  });
});
