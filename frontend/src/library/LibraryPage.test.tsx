import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fail, removeFakeBridge, settle, type Script } from '../test/fakeBridge';
import { NOW, STEAM_ID, collection, game, library, renderPage, steamScript } from '../test/renderPage';
import type { Collection, LibraryGame } from '../ipc/commands';

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ['Date'] });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
  window.history.replaceState(null, '', '/');
});

const GAMES: LibraryGame[] = [
  game(10, { title: 'Œuvre', lastPlayed: '2026-12-14T20:00:00Z', installed: true }),
  game(20, { title: 'Les Mondes', lastPlayed: '2026-12-10T20:00:00Z', installed: false, favorite: true }),
  game(30, { title: 'Brume', playtimeMinutes: 0, installed: false }),
  game(40, { title: 'Caché', lastPlayed: '2026-12-15T08:00:00Z' }),
];
const HIDDEN = collection('h', { origin: 'steam', hidden: true, appIds: [40] });

function script(collections: Collection[], extra: Script = {}): Script {
  return steamScript({
    get_library: library({ games: GAMES }),
    get_collections: [collections],
    refresh_steam_collections: { collections: collections.filter((item) => item.origin === 'steam'), status: null, changed: false },
    ...extra,
  });
}

const cards = () => [...document.querySelectorAll('.card .card-title > span:first-child')].map((title) => title.textContent);
const heading = () => screen.getByRole('heading', { level: 2, name: /./, hidden: false });
const shelfTitle = () => document.getElementById('shelf-title')!;
const chip = (name: RegExp) => within(screen.getByRole('group', { name: 'Afficher' })).getByRole('button', { name });
const live = () => document.querySelector('.shelf > p.sr-only')!.textContent;

describe('library page', () => {
  it('waits for the collections before showing any game, and says so on a failure', async () => {
    await renderPage('/', script([], { get_collections: fail('storage', 'Base illisible.') }));
    expect(cards()).toEqual([]);
    expect(screen.getByRole('alert').textContent).toContain('Base illisible.');
    expect(document.querySelector('.shelf-note')!.textContent).toBe(
      'Les jeux seront affichés quand les collections seront chargées : Trelm doit d’abord identifier les jeux masqués. Choisissez « Réessayer » pour relancer le chargement.',
    );
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Bibliothèque');
  });

  it('leaves hidden games out of the shelf and Reprendre, behind the chip « Masqués »', async () => {
    await renderPage('/', script([HIDDEN, collection('c', { name: 'Coop', appIds: [10, 40] })]));
    expect(cards()).toEqual(['Œuvre', 'Les Mondes', 'Brume']);
    expect(document.querySelector('.resume')!.textContent).not.toContain('Caché');
    expect(chip(/Masqués/).textContent).toBe('Masqués 1');
    expect(live()).toBe('3 jeux');
    fireEvent.click(chip(/Masqués/));
    await settle();
    expect(cards()).toEqual(['Caché']);
    expect(document.querySelector('.hero-row')).toBeNull();
    fireEvent.change(screen.getByLabelText('Collection'), { target: { value: 'c' } });
    await settle();
    expect(cards()).toEqual(['Œuvre']);
    expect(screen.queryByRole('button', { name: /Masqués/ })).toBeNull();
    expect(chip(/Tous/).getAttribute('aria-pressed')).toBe('true');
    expect(shelfTitle().textContent).toContain('Coop');
    expect([...document.querySelectorAll('.shelf-note')].map((note) => note.textContent)).toEqual([
      '1 jeu masqué dans Steam n’apparaît pas ici. La pastille « Masqués » de « Tous mes jeux » l’affiche.',
    ]);
  });

  it('searches titles without accents or articles and finds « oeuvre » for Œuvre', async () => {
    await renderPage('/', script([]));
    const search = screen.getByPlaceholderText('Chercher un jeu');
    fireEvent.change(search, { target: { value: 'oeuvre' } });
    await settle();
    expect(cards()).toEqual(['Œuvre']);
    expect(shelfTitle().textContent).toContain('Résultats pour « oeuvre »');
    fireEvent.change(search, { target: { value: 'mondes' } });
    fireEvent.click(chip(/Installés/));
    await settle();
    expect(document.querySelector('.no-results')!.textContent).toBe(
      'Aucun jeu ne correspond.Aucun titre ne correspond à « mondes » dans ce filtre.Tout afficher',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Tout afficher' }));
    await settle();
    expect(cards()).toHaveLength(4);
    expect(document.activeElement).toBe(search);
  });

  it('notes the games without a last play as a full row before the first of them', async () => {
    await renderPage('/', script([]));
    const grid = document.querySelector('.grid')!;
    const children = [...grid.children].map((child) =>
      child.classList.contains('grid-note') ? `note:${child.textContent}` : child.querySelector('.card-title span')!.textContent,
    );
    expect(children).toEqual(['Caché', 'Œuvre', 'Les Mondes', 'note:Sans date de dernière partie · 1 jeu', 'Brume']);
    fireEvent.change(screen.getByLabelText('Trier par'), { target: { value: 'title' } });
    await settle();
    expect(document.querySelector('.grid-note')).toBeNull();
    expect(cards()).toEqual(['Brume', 'Caché', 'Les Mondes', 'Œuvre']);
  });

  it('shows the letter index from 9 games under the title order; a letter focuses its first card', async () => {
    const titles = ['Alpha', 'Bravo', 'Charlie', 'Delta', 'Écho', 'Foxtrot', 'Golf', 'Hôtel', '7 Days'];
    const games = titles.map((title, index) => game(index + 1, { title }));
    await renderPage('/', steamScript({ get_library: library({ games: games.slice(0, 8) }) }));
    fireEvent.change(screen.getByLabelText('Trier par'), { target: { value: 'title' } });
    await settle();
    expect(screen.queryByRole('toolbar', { name: 'Aller à une lettre' })).toBeNull();
    cleanup();
    await renderPage('/', steamScript({ get_library: library({ games }) }));
    fireEvent.change(screen.getByLabelText('Trier par'), { target: { value: 'title' } });
    await settle();
    const index = screen.getByRole('toolbar', { name: 'Aller à une lettre' });
    const buttons = within(index).getAllByRole('button');
    expect(buttons.map((button) => button.getAttribute('aria-label'))).toEqual([
      'Chiffres et autres caractères',
      'Lettre A', 'Lettre B', 'Lettre C', 'Lettre D', 'Lettre E', 'Lettre F', 'Lettre G', 'Lettre H',
    ]);
    expect(buttons.map((button) => button.tabIndex)).toEqual([0, -1, -1, -1, -1, -1, -1, -1, -1]);
    buttons[0].focus();
    fireEvent.keyDown(buttons[0], { key: 'End' });
    expect(document.activeElement).toBe(buttons[8]);
    fireEvent.keyDown(buttons[8], { key: 'ArrowDown' });
    expect(document.activeElement).toBe(buttons[8]);
    fireEvent.click(within(index).getByRole('button', { name: 'Lettre E' }));
    expect(document.activeElement!.getAttribute('aria-label')).toMatch(/^Écho\. Installé\./);
  });

  it('a card opens the game page; an installed game’s play button asks it to launch', async () => {
    const first = await renderPage('/', script([], { open_steam_link: null }));
    expect(screen.queryByRole('button', { name: 'Jouer à Les Mondes' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Jouer à Œuvre' }));
    await settle();
    expect(window.location.pathname).toBe('/jeux/10');
    // The game page launches once and drops the request from its history entry.
    expect(first.bridge.calls.filter((call) => call.cmd === 'open_steam_link').map((call) => call.args)).toEqual([
      { expectedSteamId: STEAM_ID, appId: 10, target: 'run' },
    ]);
    expect(window.history.state?.usr ?? null).toBeNull();
    cleanup();
    await renderPage('/', script([]));
    fireEvent.click(screen.getByRole('button', { name: 'Brume. Pas installé. Jamais lancé.' }));
    await settle();
    expect(window.location.pathname).toBe('/jeux/30');
  });

  it('back from a game page, the focus is on that game’s card', async () => {
    await renderPage('/', script([]));
    fireEvent.click(screen.getByRole('button', { name: 'Brume. Pas installé. Jamais lancé.' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Bibliothèque' }));
    await settle();
    expect(window.location.pathname).toBe('/');
    expect(document.activeElement!.getAttribute('aria-label')).toBe('Brume. Pas installé. Jamais lancé.');
  });

  it('is kept hidden behind a game page, follows a change made there and comes back with the same card focused', async () => {
    await renderPage('/', script([], { set_favorite: null }));
    // An open collection manager, which takes the focus when it opens, stays open and leaves it.
    fireEvent.click(screen.getByRole('button', { name: 'Gérer mes collections' }));
    await settle();
    const card = screen.getByRole('button', { name: 'Brume. Pas installé. Jamais lancé.' });
    fireEvent.click(card);
    await settle();
    expect(window.location.pathname).toBe('/jeux/30');
    // Out of display, so out of reach of Tab and of assistive technology.
    expect(screen.queryByRole('group', { name: 'Afficher' })).toBeNull();
    expect(card.isConnected).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter aux favoris' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Bibliothèque' }));
    await settle();
    expect(chip(/Favoris/).textContent).toBe('Favoris 2');
    expect(document.activeElement).toBe(card);
    expect(screen.getByRole('textbox', { name: 'Nom de la collection' })).toBeTruthy();
    expect(live()).toBe('4 jeux');
  });

  it('the keyboard goes from the chips and the order to the selection button, then the first card and its play button', async () => {
    await renderPage('/', script([]));
    const shelf = document.querySelector('.shelf')!;
    // Walked one by one: jsdom does not give a list of selectors in document order.
    const order = [...shelf.querySelectorAll<HTMLElement>('*')]
      .filter((element) => element.matches('button:not(:disabled), select, input, a[href]') && element.tabIndex >= 0)
      .slice(0, 8)
      .map((element) =>
        element.tagName === 'SELECT' ? element.closest('label')!.firstChild!.textContent : (element.getAttribute('aria-label') ?? element.textContent),
      );
    expect(order).toEqual([
      'Tous 4',
      'Installés 2',
      'Favoris 1',
      'Jamais lancé 1',
      'Trier par',
      'Sélectionner',
      'Caché. Installé. 10 min.',
      'Jouer à Caché',
    ]);
  });
});

describe('selection', () => {
  async function select(names: string[]) {
    fireEvent.click(screen.getByRole('button', { name: 'Sélectionner' }));
    await settle();
    for (const name of names) fireEvent.click(screen.getByRole('checkbox', { name: `Sélectionner ${name}` }));
    await settle();
  }

  it('removing favourites under « Favoris » keeps the message while the games leave', async () => {
    const games = [game(1, { title: 'A', favorite: true }), game(2, { title: 'B', favorite: true }), game(3, { title: 'C', favorite: true })];
    const { bridge } = await renderPage('/', steamScript({ get_library: library({ games }), set_favorites: null }));
    fireEvent.click(chip(/Favoris/));
    await settle();
    await select([]);
    fireEvent.click(screen.getByRole('button', { name: 'Sélectionner tous les jeux affichés' }));
    await settle();
    expect(screen.getByText('3 jeux sélectionnés')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Retirer des favoris' }));
    await settle();
    expect(bridge.last('set_favorites')).toEqual({ source: 'steam', appIds: [1, 2, 3], favorite: false, expectedSteamId: STEAM_ID });
    expect(cards()).toEqual([]);
    expect(screen.getByText('3 jeux ne sont plus dans vos favoris.')).toBeTruthy();
    expect(screen.getByText('0 jeu sélectionné')).toBeTruthy();
  });

  it('a tick during an action makes its result silent; typing a search empties the selection', async () => {
    const answer = deferred();
    await renderPage('/', script([], { set_favorites: () => answer.promise }));
    await select(['Œuvre']);
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter aux favoris' }));
    await settle();
    expect(screen.getByText('Enregistrement…')).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Sélectionner Brume' }));
    answer.resolve(null);
    await settle();
    expect(document.querySelector('.selection-bar')!.textContent).not.toContain('dans vos favoris');
    expect(screen.getByText('2 jeux sélectionnés')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Chercher un jeu'), { target: { value: 'o' } });
    await settle();
    expect(screen.getByText('0 jeu sélectionné')).toBeTruthy();
  });

  it('adds to an own collection; without one explains how to create it', async () => {
    const mine = collection('m', { name: 'Soirées' });
    await renderPage('/', script([]));
    await select(['Œuvre']);
    expect(screen.getByText('Pour ajouter des jeux à une collection, créez d’abord une collection Trelm avec « Gérer mes collections ».')).toBeTruthy();
    cleanup();
    const { bridge } = await renderPage(
      '/',
      script([mine], { set_collection_membership: [[{ ...mine, appIds: [10] }]] }),
    );
    await select(['Œuvre']);
    expect(screen.getByText('Choisissez une collection pour y ajouter ou en retirer ces jeux.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Collection Trelm'), { target: { value: 'm' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter à la collection' }));
    await settle();
    expect(bridge.last('set_collection_membership')).toMatchObject({ collectionId: 'm', appIds: [10], member: true });
    expect(screen.getByText('1 jeu ajouté à « Soirées ».')).toBeTruthy();
  });

  it('Escape ends the selection and gives the focus to its button', async () => {
    await renderPage('/', script([]));
    await select([]);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await settle();
    expect(document.querySelector('.selection-bar')).toBeNull();
    expect(document.activeElement!.textContent).toBe('Sélectionner');
  });
});

describe('collection manager', () => {
  it('creates two collections of the same name, renames one, and deleting the shown one brings back the whole library', async () => {
    const first = collection('1', { name: 'Jeux', appIds: [10] });
    const second = collection('2', { name: 'Jeux' });
    const { bridge } = await renderPage(
      '/',
      script([], {
        create_collection: [[first], [first, second]],
        rename_collection: [[{ ...first, name: 'Coop' }, second]],
        delete_collection: [[second]],
      }),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Gérer mes collections' }));
    await settle();
    const field = screen.getByLabelText('Nom de la collection');
    expect(document.activeElement).toBe(field);
    for (let i = 0; i < 2; i += 1) {
      fireEvent.change(field, { target: { value: ' Jeux ' } });
      fireEvent.click(screen.getByRole('button', { name: 'Créer' }));
      await settle();
    }
    expect(bridge.last('create_collection')).toMatchObject({ name: ' Jeux ' });
    expect(screen.getByRole('button', { name: 'Renommer Jeux (1)' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Supprimer Jeux (2)' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Renommer Jeux (1)' }));
    await settle();
    fireEvent.change(screen.getByLabelText('Nouveau nom'), { target: { value: 'Coop' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    await settle();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Renommer Coop' }));
    fireEvent.change(screen.getByLabelText('Collection'), { target: { value: '1' } });
    await settle();
    expect(cards()).toEqual(['Œuvre']);
    fireEvent.click(screen.getByRole('button', { name: 'Supprimer Coop' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Confirmer la suppression' }));
    await settle();
    expect(cards()).toHaveLength(4);
    expect(document.activeElement).toBe(screen.getByLabelText('Nom de la collection'));
  });

  it('a shown collection that disappears another way sends the focus to the shelf heading', async () => {
    const coop = collection('c', { name: 'Coop', origin: 'steam', appIds: [10] });
    await renderPage(
      '/',
      script([coop], {
        refresh_steam_collections: [
          { collections: [coop], status: null, changed: false },
          { collections: [], status: null, changed: true },
        ],
      }),
    );
    fireEvent.change(screen.getByLabelText('Collection'), { target: { value: 'c' } });
    await settle();
    expect(cards()).toEqual(['Œuvre']);
    fireEvent.click(screen.getByRole('button', { name: 'Actualiser les collections Steam' }));
    await settle();
    expect(cards()).toHaveLength(4);
    expect(document.activeElement).toBe(shelfTitle());
  });

  it('a partial result that is also the last known one says « partiel » first; its links open the page at its top and come back to the place', async () => {
    const dynamic = collection('d', {
      name: 'Roguelikes',
      origin: 'steam',
      kind: 'dynamic',
      appIds: [10, 20],
      unknownAppIds: [30],
      evaluatedAt: '2026-12-15T10:00:00Z',
      outdated: true,
    });
    await renderPage('/', script([dynamic], { evaluate_steam_collections: () => new Promise(() => {}) }));
    fireEvent.change(screen.getByLabelText('Collection'), { target: { value: 'd' } });
    await settle();
    expect(live()).toBe('2 jeux connus, résultat partiel');
    expect(shelfTitle().querySelector('.count')!.textContent).toBe('2 connus · résultat partiel');
    const scrollTo = vi.spyOn(window, 'scrollTo');
    Object.defineProperty(window, 'scrollY', { value: 1234, configurable: true });
    try {
      fireEvent.click(within(document.querySelector<HTMLElement>('.unknown-games')!).getByRole('link', { name: 'Brume' }));
      await settle();
      expect(window.location.pathname).toBe('/jeux/30');
      expect(scrollTo).toHaveBeenLastCalledWith(0, 0);
      fireEvent.click(screen.getByRole('button', { name: 'Roguelikes' }));
      await settle();
      expect(window.location.pathname).toBe('/');
      expect(scrollTo).toHaveBeenLastCalledWith(0, 1234);
    } finally {
      Object.defineProperty(window, 'scrollY', { value: 0, configurable: true });
      scrollTo.mockRestore();
    }
  });

  it('a never-evaluated dynamic collection hides chips, order, count and selection', async () => {
    const dynamic = collection('d', { name: 'Roguelikes', origin: 'steam', kind: 'dynamic', evaluation: 'pending' });
    await renderPage('/', script([dynamic], { evaluate_steam_collections: () => new Promise(() => {}) }));
    fireEvent.change(screen.getByLabelText('Collection'), { target: { value: 'd' } });
    await settle();
    expect(screen.queryByRole('group', { name: 'Afficher' })).toBeNull();
    expect(screen.queryByLabelText('Trier par')).toBeNull();
    expect(shelfTitle().textContent).toBe('Roguelikes');
    expect(document.querySelector('.no-results')!.textContent).toBe(
      'Collection dynamique non évaluée.Trelm évalue cette collection à partir des tags de Steam.',
    );
    expect(heading()).toBeTruthy();
    await act(async () => {});
  });
});
