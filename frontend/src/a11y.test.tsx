// An automated accessibility check of the screens a person meets first, and of the keyboard order
// through the setup form.

import { cleanup, fireEvent, screen } from '@testing-library/react';
import axe from 'axe-core';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fail, removeFakeBridge, settle } from './test/fakeBridge';
import { achievementsView, collection, library, renderPage, reviewsView, screenshotsView, steamScript } from './test/renderPage';

// Whole pages through axe on a loaded machine.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  cleanup();
  removeFakeBridge();
  window.history.replaceState(null, '', '/');
});

async function violations(): Promise<string[]> {
  // jsdom draws nothing, so colour contrast cannot be judged here.
  const result = await axe.run(document.body, { rules: { 'color-contrast': { enabled: false } } });
  return result.violations.map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`);
}

describe('automated accessibility check', () => {
  it.each<[string, string, Parameters<typeof steamScript>[0]]>([
    ['the setup screen', '/', { get_account_status: { launchSource: null, steamId: null }, get_demo_availability: true }],
    ['the settings page', '/reglages', {}],
    ['the settings page without an account', '/reglages', { get_account_status: { launchSource: null, steamId: null } }],
    ['an error screen', '/', { get_library: fail('gamesNotVisible', 'x') }],
    ['the loading screen', '/', { get_library: () => new Promise(() => {}) }],
    ['the shelf with its search box', '/', { get_library: library() }],
  ])('finds nothing on %s', async (_what, path, extra) => {
    await renderPage(path, steamScript(extra));
    expect(await violations()).toEqual([]);
  });

  it('finds nothing on the shelf in selection mode with a collection manager open', async () => {
    await renderPage('/', steamScript({ get_collections: [[collection('c', { name: 'Coop', appIds: [570] })]] }));
    fireEvent.click(screen.getByRole('button', { name: 'Sélectionner' }));
    fireEvent.click(screen.getByRole('button', { name: 'Gérer mes collections' }));
    await settle();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Sélectionner Jeu 570' }));
    await settle();
    expect(await violations()).toEqual([]);
    // A whole shelf for axe takes long on a loaded machine.
  }, 30_000);

  it('finds nothing on a game page with its sections, then with the screenshot viewer open', async () => {
    const items = [1, 2, 3].map((n) => ({ thumbnail: `http://trelm-media.localhost/t${n}`, full: `http://trelm-media.localhost/f${n}` }));
    const achievement = (id: number, status: 'unlocked' | 'locked') => ({
      id,
      name: `Succès ${id}`,
      description: 'Une description.',
      status,
      unlockedAt: status === 'unlocked' ? '2026-12-01T10:00:00Z' : null,
      hidden: false,
      icon: null,
    });
    await renderPage(
      '/jeux/570',
      steamScript({
        get_screenshots: screenshotsView({ kind: 'available', items }),
        get_achievements: achievementsView({
          kind: 'available',
          items: [achievement(1, 'unlocked'), achievement(2, 'locked')],
          unlocked: 1,
          total: 2,
        }),
        get_collections: [[collection('c', { name: 'Coop', appIds: [570] })]],
      }),
    );
    expect(await violations()).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Agrandir la capture 1 sur 3' }));
    await settle();
    expect(await violations()).toEqual([]);
  }, 30_000);

  it('finds nothing with the secure-store prompt and a field error shown', async () => {
    await renderPage(
      '/',
      steamScript({
        get_account_status: { launchSource: null, steamId: null },
        validate_steam_id: fail('invalidSteamId', 'Identifiant refusé.'),
      }),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Connecter' }));
    await settle();
    expect(await violations()).toEqual([]);
  });
});

it('the setup screen is walked by keyboard from the header to the connect button', async () => {
  await renderPage('/', steamScript({ get_account_status: { launchSource: null, steamId: null } }));
  const order = [...document.querySelectorAll<HTMLElement>('a[href], button:not(:disabled), input:not(:disabled)')]
    .filter((element) => element.tabIndex >= 0)
    .map((element) => element.getAttribute('aria-label') ?? (element.textContent || element.getAttribute('placeholder')));
  expect(order).toEqual([
    'Aller au contenu',
    'Trelm, retour à la bibliothèque',
    'Réglages',
    '76561198…',
    '32 caractères',
    'Connecter',
  ]);
});

it('the settings page is walked by keyboard group after group', async () => {
  await renderPage('/reglages', steamScript({ get_demo_availability: true }));
  const main = document.getElementById('main-content')!;
  const order = [...main.querySelectorAll<HTMLElement>('a[href], button:not(:disabled), input:not(:disabled)')]
    .filter((element) => element.tabIndex >= 0)
    .map((element) => element.getAttribute('aria-label') ?? (element.getAttribute('role') === 'switch' ? 'switch' : element.textContent!.trim()));
  expect(order).toEqual([
    'Bibliothèque',
    'Changer de compte',
    'Remplacer la clé',
    'Configurer la clé',
    'Choisir le dossier Steam',
    'Analyser les installations',
    'switch',
    'Exporter',
    'Choisir un fichier',
    'Mettre à jour maintenant',
    'Rechercher une mise à jour',
    'switch',
    'Ouvrir la démo',
  ]);
});

// The shelf kept behind a game page is in the document, out of display: Tab never reaches it.
function withinHidden(element: HTMLElement): boolean {
  for (let node: HTMLElement | null = element; node; node = node.parentElement) {
    if (getComputedStyle(node).display === 'none') return true;
  }
  return false;
}

it('the game page is walked by keyboard: back, primary action, favourite, store page, then the sections', async () => {
  await renderPage(
    '/jeux/570',
    steamScript({
      get_store_reviews: reviewsView({ stale: true, retryAfter: '2026-12-15T12:00:00Z' }),
      get_collections: [[collection('c', { name: 'Coop', appIds: [570] })]],
    }),
  );
  const main = document.getElementById('main-content')!;
  // Matched one by one: jsdom returns a list of selectors grouped by selector, not in document order.
  const order = [...main.querySelectorAll<HTMLElement>('*')]
    .filter((element) => element.matches('a[href], button:not(:disabled), input:not(:disabled)'))
    .filter((element) => element.tabIndex >= 0 && !withinHidden(element))
    .map((element) => element.getAttribute('aria-label') ?? (element as HTMLInputElement).labels?.[0]?.textContent ?? element.textContent!.trim());
  expect(order).toEqual([
    'Bibliothèque',
    'Jouer',
    'Ajouter aux favoris',
    'Page du magasin Steam',
    'réglages',
    'Actualiser les succès',
    ' Coop',
    'Réessayer',
  ]);
});
