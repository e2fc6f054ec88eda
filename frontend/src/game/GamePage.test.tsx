// The game page against the scripted bridge: its route, its requests with their messages and focus,
// launch on arrival, Escape, and the store sections with their cached views and the viewer.

import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fail, refuse, removeFakeBridge, settle, type Script } from '../test/fakeBridge';
import {
  NOW,
  STEAM_ID,
  detailsView,
  game,
  library,
  renderPage,
  reviewsView,
  screenshotsView,
  steamScript,
} from '../test/renderPage';

vi.setConfig({ testTimeout: 20_000 });

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ['Date'] });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
  window.history.replaceState(null, '', '/');
});

const GAMES = [game(570, { title: 'Dota', installed: true }), game(730, { title: 'Brume', installed: false })];

function script(extra: Script = {}): Script {
  return steamScript({ get_library: library({ games: GAMES }), open_steam_link: null, ...extra });
}

const button = (name: string | RegExp) => screen.getByRole('button', { name });
const about = () => screen.getByRole('region', { name: 'À propos' });
const linkCalls = (bridge: { calls: { cmd: string; args: Record<string, unknown> }[] }) =>
  bridge.calls.filter((call) => call.cmd === 'open_steam_link').map((call) => call.args.target);

describe('game page', () => {
  it('finds its game by the exact decimal text of the route', async () => {
    await renderPage('/jeux/0570', script());
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Ce jeu n’est pas dans la bibliothèque');
    expect(screen.getByRole('link', { name: 'Bibliothèque' }).getAttribute('href')).toBe('/');
    cleanup();
    await renderPage('/jeux/570', script());
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Dota');
    expect(document.activeElement).toBe(button('Bibliothèque'));
  });

  it.each([
    ['steamOpenFailed', 'Jouer', 'Impossible de contacter Steam.', true],
    ['steamLinkUnhandled', 'Jouer', 'Impossible de contacter Steam.', true],
    ['browserOpenFailed', 'Page du magasin Steam', 'Impossible d’ouvrir la page du magasin Steam.', true],
    ['gameNotInstalled', 'Jouer', 'Demande non envoyée.', false],
    ['accountChanged', 'Page du magasin Steam', 'Demande non envoyée.', false],
  ])('a %s failure of « %s » reads « %s »', async (kind, action, title, retry) => {
    const { bridge } = await renderPage('/jeux/570', script({ open_steam_link: [fail(kind, 'Le message du système.'), null] }));
    fireEvent.click(button(action));
    await settle();
    const alert = screen.getByRole('alert');
    expect(alert.querySelector('strong')!.textContent).toBe(title);
    expect(alert.textContent).toContain('Le message du système.');
    expect(document.activeElement).toBe(alert);
    expect(within(alert).queryByRole('button', { name: 'Réessayer' }) !== null).toBe(retry);
    if (retry) {
      fireEvent.click(within(alert).getByRole('button', { name: 'Réessayer' }));
      await settle();
      expect(linkCalls(bridge)).toHaveLength(2);
    } else {
      fireEvent.click(within(alert).getByRole('button', { name: 'Fermer ce message' }));
      await settle();
      expect(screen.queryByRole('alert')).toBeNull();
      expect(document.activeElement).toBe(button(action === 'Jouer' ? 'Jouer' : 'Page du magasin Steam'));
    }
  });

  it('a failure that is not a command error offers a retry with its own text', async () => {
    await renderPage('/jeux/570', script({ open_steam_link: refuse() }));
    fireEvent.click(button('Jouer'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(
      'Demande non envoyée. Trelm n’a pas pu transmettre la demande. Réessayez dans un instant.Réessayer',
    );
  });

  it('a sent request says when; an uninstalled game is opened in Steam with an invitation to install', async () => {
    const { bridge } = await renderPage('/jeux/730', script());
    expect(document.querySelector('.hint')!.textContent).toBe(
      'Ce jeu n’est pas installé sur cet ordinateur. Vous pouvez l’installer depuis Steam.',
    );
    fireEvent.click(button('Ouvrir dans Steam'));
    await settle();
    expect(bridge.last('open_steam_link')).toEqual({ expectedSteamId: STEAM_ID, appId: 730, target: 'details' });
    const status = document.querySelector('.feedback-ok')!;
    expect(status.textContent).toBe(
      'Demande envoyée à Steam à 12:00. Steam devrait afficher la page du jeu, d’où vous pouvez l’installer.',
    );
    expect(document.activeElement).toBe(status);
    expect(document.querySelector('.hint')).toBeNull();
  });

  it('a store request that succeeds shows nothing, and closes a message of an earlier store request', async () => {
    await renderPage('/jeux/570', script({ open_steam_link: [fail('browserOpenFailed'), null] }));
    fireEvent.click(button('Page du magasin Steam'));
    await settle();
    fireEvent.click(within(screen.getByRole('alert')).getByRole('button', { name: 'Réessayer' }));
    await settle();
    expect(document.querySelector('.feedback')).toBeNull();
    expect(document.activeElement).toBe(button('Page du magasin Steam'));
  });

  it('launches once on arrival, and the history entry does not launch again', async () => {
    window.history.replaceState({ usr: { launch: true }, key: 'k', idx: 0 }, '', '/jeux/570');
    const pending = deferred();
    const { bridge } = await renderPage('/jeux/570', script({ open_steam_link: () => pending.promise }));
    // Only the first request counts while it is in flight.
    fireEvent.click(button('Jouer'));
    pending.resolve(null);
    await settle();
    expect(linkCalls(bridge)).toEqual(['run']);
    expect(window.history.state?.usr ?? null).toBeNull();
    cleanup();
    const again = await renderPage(window.location.pathname, script());
    expect(linkCalls(again.bridge)).toEqual([]);
  });

  it('in the demo nothing is sent and the demo message is shown', async () => {
    const { bridge } = await renderPage(
      '/jeux/570',
      script({
        get_demo_availability: true,
        get_account_status: { launchSource: 'demo', steamId: null },
        get_library: library({ source: 'demo', games: [game(570, { title: 'Dota', genre: 'Stratégie', description: 'Inventé.' })] }),
      }),
    );
    fireEvent.click(button('Jouer'));
    await settle();
    expect(document.querySelector('.feedback-neutral')!.textContent).toBe(
      'Mode démo. Rien n’est envoyé à Steam : les jeux de la démo sont inventés.',
    );
    expect(document.querySelector('.d-genre')!.textContent).toBe('Stratégie');
    expect(document.querySelector('.lede')!.textContent).toBe('Inventé.');
    expect(bridge.names().filter((name) => /open_steam_link|store|screenshots/.test(name))).toEqual([]);
  });

  it('Escape closes the message holding the focus, and otherwise goes back to the shelf', async () => {
    await renderPage('/jeux/570', script({ open_steam_link: fail('gameNotInstalled') }));
    fireEvent.click(button('Jouer'));
    await settle();
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(document.activeElement).toBe(button('Jouer'));
    expect(window.location.pathname).toBe('/jeux/570');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await settle();
    expect(window.location.pathname).toBe('/');
  });

  it('the favourite toggle saves the opposite value and says why a failure happened', async () => {
    const { bridge } = await renderPage('/jeux/570', script({ set_favorite: [fail('storage', 'Disque plein.'), null] }));
    const toggle = button('Ajouter aux favoris');
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(toggle);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Favori non enregistré. Disque plein.');
    fireEvent.click(toggle);
    await settle();
    expect(bridge.last('set_favorite')).toEqual({ source: 'steam', appId: 570, favorite: true, expectedSteamId: STEAM_ID });
    expect(button('Dans vos favoris').className).toContain('is-fav');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('says which games it does not know to be in the account, and asks no achievements for them', async () => {
    const { bridge } = await renderPage(
      '/jeux/570',
      script({ get_library: library({ games: [game(570, { inAccount: null })] }) }),
    );
    expect(document.querySelector('.hint')!.textContent).toContain('Il a été trouvé après la dernière liste reçue de Steam (');
    expect(screen.getByRole('region', { name: 'Succès' }).textContent).toContain(
      'Trelm ne sait pas si ce jeu appartient à ce compte : il ne demande pas ses succès.',
    );
    expect(bridge.count('get_achievements')).toBe(0);
  });
});

describe('store sections', () => {
  it('a view that needs a refresh and has no waiting time is followed by exactly one refresh without force', async () => {
    const { bridge } = await renderPage(
      '/jeux/570',
      script({
        get_store_details: detailsView({ needsRefresh: true, description: 'Ancienne.' }),
        refresh_store_details: detailsView({ description: 'Nouvelle.', genres: ['Action', 'Stratégie'] }),
      }),
    );
    expect(bridge.calls.filter((call) => call.cmd === 'refresh_store_details').map((call) => call.args)).toEqual([
      { appId: 570, force: false },
    ]);
    expect(document.querySelector('.lede')!.textContent).toBe('Nouvelle.');
    expect(document.querySelector('.d-genre')!.textContent).toBe('Action · Stratégie');
  });

  it('a waiting time holds the refresh back and is shown with the cached text', async () => {
    const { bridge } = await renderPage(
      '/jeux/570',
      script({
        get_store_details: detailsView({
          needsRefresh: true,
          stale: true,
          retryAfter: '2026-12-15T11:30:00Z',
          description: 'En cache.',
        }),
      }),
    );
    expect(bridge.count('refresh_store_details')).toBe(0);
    expect(document.querySelector('.lede')!.textContent).toBe('En cache.');
    expect(document.querySelector('.about-note')!.textContent).toBe(
      'Dernière réponse de Steam : 15 déc. à 10:00. Cette description n’a pas pu être actualisée. Nouvel essai possible après 15 déc. à 12:30.Réessayer',
    );
  });

  it('« Réessayer » is unavailable while a refresh runs; it forces one, and a failure keeps the view with its note', async () => {
    const pending = deferred();
    const { bridge } = await renderPage(
      '/jeux/570',
      script({
        get_store_reviews: reviewsView({ message: 'Réponse partielle.' }),
        refresh_store_reviews: [() => pending.promise, fail('steamUnavailable', 'Steam ne répond pas.')],
      }),
    );
    const retry = within(about()).getByRole('button', { name: 'Réessayer' });
    fireEvent.click(retry);
    await settle();
    expect(retry.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(retry);
    pending.resolve(reviewsView({ message: 'Toujours partielle.' }));
    await settle();
    expect(bridge.calls.filter((call) => call.cmd === 'refresh_store_reviews').map((call) => call.args.force)).toEqual([true]);
    expect(document.querySelector('.about-reviews .about-note')!.textContent).toContain('Toujours partielle.');
    fireEvent.click(within(about()).getByRole('button', { name: 'Réessayer' }));
    await settle();
    expect(document.querySelector('.reviews-count')!.textContent!.replace(/\s/g, ' ')).toBe('91 % d’avis positifs sur 12 345 Évaluations très positives');
    expect(document.querySelector('.about-reviews .about-note')!.textContent).toContain('Steam ne répond pas.');
  });

  it.each([
    ['the holder’s error first', fail('storage', 'Erreur du cache.'), { message: 'Message.', stale: true, retryAfter: '2026-12-15T12:00:00Z' }, 'Erreur du cache.'],
    ['then the back end’s message', null, { message: 'Message.', stale: true, retryAfter: '2026-12-15T12:00:00Z' }, 'Message.'],
    ['then the stale text with a waiting time', null, { stale: true, retryAfter: '2026-12-15T12:00:00Z' }, 'Cette liste n’a pas pu être actualisée.'],
  ])('the screenshots note takes %s', async (_case, refreshAnswer, fields, note) => {
    const items = [{ thumbnail: 'http://trelm-media.localhost/t1', full: 'http://trelm-media.localhost/f1' }];
    const first = screenshotsView({ kind: 'available', items, ...fields });
    await renderPage(
      '/jeux/570',
      script({
        get_screenshots: refreshAnswer ? { ...first, needsRefresh: true, retryAfter: null } : first,
        refresh_screenshots: refreshAnswer ?? first,
      }),
    );
    expect(document.querySelector('.shots-note')!.textContent).toContain(note);
  });

  it('a list that never arrived says so in an error box; settled lists say what Steam gives', async () => {
    await renderPage(
      '/jeux/570',
      script({
        get_store_details: fail('storage', 'Base illisible.'),
        get_screenshots: screenshotsView({ kind: 'unusable' }),
        get_store_reviews: reviewsView({ positivePercent: null, total: null }),
      }),
    );
    expect(document.querySelector('.about-description .feedback-error')!.textContent).toBe(
      'Description non disponible pour l’instant. Base illisible.Réessayer',
    );
    expect(document.querySelector('.d-genre-pending')!.textContent).toBe('\u00a0');
    expect(document.querySelector('.shots')!.textContent).toBe(
      'Steam fournit des captures que Trelm ne peut pas vérifier pour ce jeu.',
    );
    expect(document.querySelector('.about-reviews')!.textContent).toBe(
      'Évaluations très positivesSteam ne fournit pas de nombres d’avis exploitables.Avis Steam : toutes langues et tous types d’achat, depuis la sortie, sans les avis hors sujet.',
    );
  });

  it('store texts are text: markup in a description shows as its characters', async () => {
    await renderPage('/jeux/570', script({ get_store_details: detailsView({ description: '<b>Gras</b> & <img src=x>' }) }));
    const lede = document.querySelector('.lede')!;
    expect(lede.textContent).toBe('<b>Gras</b> & <img src=x>');
    expect(lede.children).toHaveLength(0);
  });
});

describe('screenshot viewer', () => {
  const shots = (n: number) =>
    Array.from({ length: n }, (_, i) => ({
      thumbnail: `http://trelm-media.localhost/t${i + 1}`,
      full: `http://trelm-media.localhost/f${i + 1}`,
    }));
  const count = () => document.querySelector('.viewer-count')!.textContent;
  const key = (name: string) => fireEvent.keyDown(document.activeElement ?? document.body, { key: name });

  it('wraps around three captures by keyboard, closes on Escape without leaving the page, focus back on the thumbnail', async () => {
    await renderPage('/jeux/570', script({ get_screenshots: screenshotsView({ kind: 'available', items: shots(3) }) }));
    fireEvent.click(button('Agrandir la capture 2 sur 3'));
    await settle();
    const viewer = document.querySelector('dialog.viewer')!;
    expect(viewer.getAttribute('aria-label')).toBe('Captures de Dota');
    expect(document.activeElement).toBe(within(viewer as HTMLElement).getByRole('button', { name: 'Fermer' }));
    key('ArrowRight');
    await settle();
    expect(count()).toBe('Capture 3 sur 3');
    key('ArrowRight');
    await settle();
    expect(count()).toBe('Capture 1 sur 3');
    expect(viewer.querySelector('img')!.getAttribute('alt')).toBe('Capture 1 sur 3 de Dota');
    expect(viewer.querySelector('img')!.getAttribute('src')).toBe('http://trelm-media.localhost/f1');
    key('ArrowLeft');
    await settle();
    expect(count()).toBe('Capture 3 sur 3');
    fireEvent.error(viewer.querySelector('img')!);
    expect(viewer.querySelector('.viewer-state')!.textContent).toBe('Cette image n’a pas pu être chargée.');
    key('Escape');
    await settle();
    expect(document.querySelector('dialog.viewer')).toBeNull();
    expect(window.location.pathname).toBe('/jeux/570');
    expect(document.activeElement).toBe(button('Agrandir la capture 3 sur 3'));
  });

  it('puts the focus on the open capture’s thumbnail even though closing a modal dialog restores the earlier focus', async () => {
    // What browsers do: close() puts the focus back where it was when showModal() ran.
    const prototype = HTMLDialogElement.prototype;
    const original = { showModal: prototype.showModal, close: prototype.close };
    let before: HTMLElement | null = null;
    prototype.showModal = function showModal(this: HTMLDialogElement) {
      before = document.activeElement as HTMLElement | null;
      this.setAttribute('open', '');
    };
    prototype.close = function close(this: HTMLDialogElement) {
      this.removeAttribute('open');
      before?.focus();
    };
    try {
      await renderPage('/jeux/570', script({ get_screenshots: screenshotsView({ kind: 'available', items: shots(3) }) }));
      button('Agrandir la capture 1 sur 3').focus();
      fireEvent.click(button('Agrandir la capture 1 sur 3'));
      await settle();
      key('ArrowLeft');
      await settle();
      key('Escape');
      await settle();
      expect(document.activeElement).toBe(button('Agrandir la capture 3 sur 3'));
    } finally {
      Object.assign(prototype, original);
    }
  });

  it('with one capture there are no arrows and Right does nothing', async () => {
    await renderPage('/jeux/570', script({ get_screenshots: screenshotsView({ kind: 'available', items: shots(1) }) }));
    fireEvent.click(button('Agrandir la capture 1 sur 1'));
    await settle();
    expect(screen.queryByRole('button', { name: 'Suivante' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Précédente' })).toBeNull();
    key('ArrowRight');
    await settle();
    expect(count()).toBe('Capture 1 sur 1');
  });

  it('closes when its capture leaves the list', async () => {
    const pending = deferred();
    await renderPage(
      '/jeux/570',
      script({
        get_screenshots: screenshotsView({ kind: 'available', items: shots(3), needsRefresh: true }),
        refresh_screenshots: () => pending.promise,
      }),
    );
    fireEvent.click(button('Agrandir la capture 3 sur 3'));
    await settle();
    expect(document.querySelector('dialog.viewer')).not.toBeNull();
    await act(async () => pending.resolve(screenshotsView({ kind: 'available', items: shots(2) })));
    await settle();
    expect(document.querySelector('dialog.viewer')).toBeNull();
    expect(screen.getAllByRole('button', { name: /^Agrandir la capture/ })).toHaveLength(2);
  });
});
