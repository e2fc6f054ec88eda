// Where the focus goes when a pressed button turns busy, is redrawn or goes away: never to the page
// body. A busy button keeps its focus and ignores presses until its action ends.

import { fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { barsStayPinned } from './library/LibraryPage';
import { deferred, fail, settle, type Script } from './test/fakeBridge';
import { achievementsView, renderPage, reviewsView, setUpPageTests, steamScript } from './test/renderPage';

setUpPageTests();

const region = (name: string) => screen.getByRole('region', { name });
const header = () => document.querySelector('header.top') as HTMLElement;
const reviewsBlock = () => document.querySelector('.about-reviews') as HTMLElement;

describe('a busy button keeps the focus', () => {
  it.each<[string, string, () => HTMLElement, string, unknown, Script]>([
    ['Actualiser', '/', header, 'synchronize_steam', null, { scan_local_steam: null }],
    ['Mettre à jour maintenant', '/reglages', () => region('Bibliothèque Steam'), 'synchronize_steam', null, { scan_local_steam: null }],
    ['Analyser les installations', '/reglages', () => region('Dossiers Steam'), 'scan_local_steam', null, {}],
    ['Actualiser les succès', '/jeux/570', () => region('Succès'), 'refresh_achievements', achievementsView(), {}],
    [
      'Réessayer',
      '/jeux/570',
      reviewsBlock,
      'refresh_store_reviews',
      reviewsView({ message: 'Toujours partielle.' }),
      { get_store_reviews: reviewsView({ message: 'Réponse partielle.' }) },
    ],
  ])('« %s »', async (name, path, place, command, answer, extra) => {
    const pending = deferred();
    const { bridge } = await renderPage(path, steamScript({ ...extra, [command]: () => pending.promise }));
    const button = within(place()).getByRole('button', { name }) as HTMLButtonElement;
    button.focus();
    fireEvent.click(button);
    await settle();
    expect([document.activeElement === button, button.disabled, button.getAttribute('aria-disabled')]).toEqual([true, false, 'true']);
    fireEvent.click(button);
    pending.resolve(answer);
    await settle();
    expect([document.activeElement === button, button.getAttribute('aria-disabled')]).toEqual([true, null]);
    expect(bridge.count(command)).toBe(1);
  });
});

describe('a button that goes away hands its focus on', () => {
  it('« Revenir à la détection automatique » hands it to the scan button', async () => {
    await renderPage(
      '/reglages',
      steamScript({
        get_local_steam_status: [
          { manual: true, state: 'complete', checkedAt: null },
          { manual: false, state: 'complete', checkedAt: null },
        ],
        set_local_steam_directory: null,
        scan_local_steam: null,
      }),
    );
    const folders = region('Dossiers Steam');
    const automatic = within(folders).getByRole('button', { name: 'Revenir à la détection automatique' });
    automatic.focus();
    fireEvent.click(automatic);
    await settle();
    expect(within(folders).queryByRole('button', { name: 'Revenir à la détection automatique' })).toBeNull();
    expect(document.activeElement).toBe(within(folders).getByRole('button', { name: 'Analyser les installations' }));
  });

  it('the reviews’ « Réessayer » hands it to its block while it loads, and gets it back on a new failure', async () => {
    const first = deferred();
    const second = deferred();
    await renderPage(
      '/jeux/570',
      steamScript({
        get_store_reviews: fail('steamUnavailable', 'Steam ne répond pas.'),
        refresh_store_reviews: [() => first.promise, () => second.promise],
      }),
    );
    const press = async () => {
      const retry = within(reviewsBlock()).getByRole('button', { name: 'Réessayer' });
      retry.focus();
      fireEvent.click(retry);
      await settle();
      expect(within(reviewsBlock()).queryByRole('button', { name: 'Réessayer' })).toBeNull();
      expect(document.activeElement).toBe(reviewsBlock());
    };
    await press();
    first.resolve(fail('steamUnavailable', 'Steam ne répond toujours pas.'));
    await settle();
    expect(document.activeElement).toBe(within(reviewsBlock()).getByRole('button', { name: 'Réessayer' }));
    await press();
    second.resolve(reviewsView());
    await settle();
    expect(document.activeElement).toBe(reviewsBlock());
  });
});

describe('the Steam folder form', () => {
  it('keeps the focus on « Enregistrer » through a refused folder, with the error in the form', async () => {
    const pending = deferred();
    const { bridge } = await renderPage('/reglages', steamScript({ set_local_steam_directory: () => pending.promise }));
    const folders = region('Dossiers Steam');
    fireEvent.click(within(folders).getByRole('button', { name: 'Choisir le dossier Steam' }));
    await settle();
    fireEvent.change(within(folders).getByLabelText('Dossier Steam'), { target: { value: '/nulle/part' } });
    const save = within(folders).getByRole('button', { name: 'Enregistrer' });
    save.focus();
    fireEvent.click(save);
    await settle();
    expect([document.activeElement === save, save.getAttribute('aria-disabled')]).toEqual([true, 'true']);
    fireEvent.click(save);
    pending.resolve(fail('steamDirectoryInvalid', 'Ce dossier ne contient pas Steam.'));
    await settle();
    expect(bridge.count('set_local_steam_directory')).toBe(1);
    expect(document.activeElement).toBe(save);
    expect(folders.querySelector('.steam-folder-form .steam-folder-error')!.textContent).toBe('Ce dossier ne contient pas Steam.');
  });
});

describe('pinned bars', () => {
  it.each<[number, number, number, boolean]>([
    [68, 120, 900, true],
    [68, 232, 900, true],
    [68, 233, 900, false],
    [68, 343, 560, false],
    [68, 259, 700, false],
    [68, 118, 560, true],
  ])('a header of %i and a shelf bar of %i in a window %i high: pinned %s', (headerHeight, bar, window, pinned) => {
    expect(barsStayPinned(headerHeight, bar, window)).toBe(pinned);
  });
});
