// The achievements section: its order, preview, counts and steps, the refresh rule, and the icon
// scope with its increasing tokens.

import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AchievementItem } from '../ipc/commands';
import { deferred, removeFakeBridge, settle, type Script } from '../test/fakeBridge';
import { NOW, STEAM_ID, achievementsView, game, library, renderPage, steamScript } from '../test/renderPage';
import { ICON_SCOPE_KEY, nextIconScopeToken, orderAchievements } from './Achievements';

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

function item(id: number, fields: Partial<AchievementItem> = {}): AchievementItem {
  return {
    id,
    name: `Succès ${id}`,
    description: null,
    status: 'locked',
    unlockedAt: null,
    hidden: false,
    icon: `http://trelm-media.localhost/achievement/570/a${id}.jpg`,
    ...fields,
  };
}

function script(extra: Script = {}): Script {
  return steamScript({ get_library: library({ games: [game(570, { title: 'Dota' }), game(730)] }), ...extra });
}

const section = () => screen.getByRole('region', { name: 'Succès' });
const names = () => [...section().querySelectorAll('.ach-list li strong')].map((element) => element.textContent);

describe('achievements section', () => {
  it('orders unlocked by latest date, then locked, unknown and hidden; the preview takes three of each', async () => {
    const items = [
      item(9, { status: 'unknown' }),
      item(8, { hidden: true }),
      item(7),
      item(6, { status: 'unlocked' }),
      item(5, { status: 'unlocked', unlockedAt: '2026-01-02T00:00:00Z' }),
      item(4, { status: 'unlocked', unlockedAt: '2026-03-01T00:00:00Z' }),
      item(3),
      item(2, { status: 'unlocked', hidden: true, unlockedAt: '2025-01-01T00:00:00Z' }),
      item(1),
      item(0),
    ];
    expect(orderAchievements(items).map((entry) => entry.id)).toEqual([4, 5, 2, 6, 0, 1, 3, 7, 9, 8]);
    await renderPage('/jeux/570', script({ get_achievements: achievementsView({ kind: 'available', items, unlocked: 4, total: 10 }) }));
    expect(names()).toEqual(['Succès 4', 'Succès 5', 'Succès 2', 'Succès 0', 'Succès 1', 'Succès 3']);
    expect(section().querySelector('.ach-count')!.textContent!.replace(/\s/g, ' ')).toBe('4 sur 10 débloqués 40 %');
    const meter = screen.getByRole('meter', { name: 'Succès débloqués' });
    expect([meter.getAttribute('aria-valuemax'), meter.getAttribute('aria-valuenow')]).toEqual(['10', '4']);
    expect((meter.firstElementChild as HTMLElement).style.getPropertyValue('--p')).toBe('40%');
  });

  it.each([
    ['12 of 0', 12, 0, null],
    ['12 of 10', 12, 10, '10 succès · progression inconnue'],
    ['unknown of 5', null, 5, '5 succès · progression inconnue'],
  ])('counts %s: no count line nor meter', async (_case, unlocked, total, line) => {
    await renderPage('/jeux/570', script({ get_achievements: achievementsView({ kind: 'available', items: [item(1)], unlocked, total }) }));
    expect(section().querySelector('.ach-count')).toBeNull();
    expect(within(section()).queryByRole('meter')).toBeNull();
    expect(section().querySelector('.ach-total')?.textContent ?? null).toBe(line);
  });

  it('450 achievements expand to 200, 300, 400 and 450, then the focus is on « Afficher moins »', async () => {
    const items = Array.from({ length: 450 }, (_, i) => item(i + 1, { status: i < 50 ? 'unlocked' : 'locked' }));
    await renderPage('/jeux/570', script({ get_achievements: achievementsView({ kind: 'available', items, unlocked: 50, total: 450 }) }));
    fireEvent.click(within(section()).getByRole('button', { name: 'Voir les 450 succès' }));
    const shown = () => section().querySelectorAll('.ach-list li').length;
    expect(shown()).toBe(200);
    for (const expected of [300, 400, 450]) {
      fireEvent.click(within(section()).getByRole('button', { name: 'Afficher davantage' }));
      expect(shown()).toBe(expected);
    }
    expect(within(section()).queryByRole('button', { name: 'Afficher davantage' })).toBeNull();
    expect(document.activeElement).toBe(within(section()).getByRole('button', { name: 'Afficher moins' }));
    const filters = within(section()).getByRole('group', { name: 'Filtrer les succès' });
    fireEvent.click(within(filters).getByRole('button', { name: /^Débloqués/ }));
    expect(shown()).toBe(50);
    expect(within(filters).getByRole('button', { name: /^À débloquer/ }).textContent).toBe('À débloquer 400');
  });

  it('a view that needs a refresh without a waiting time gets one refresh without force; with one, none and its time', async () => {
    const { bridge } = await renderPage(
      '/jeux/570',
      script({
        get_achievements: achievementsView({ needsRefresh: true }),
        refresh_achievements: achievementsView({ kind: 'available', items: [item(1)], unlocked: 0, total: 1 }),
      }),
    );
    expect(bridge.calls.filter((call) => call.cmd === 'refresh_achievements').map((call) => call.args)).toEqual([
      { expectedSteamId: STEAM_ID, appId: 570, force: false },
    ]);
    expect(names()).toEqual(['Succès 1']);
    cleanup();
    const waiting = await renderPage(
      '/jeux/570',
      script({
        get_achievements: achievementsView({ needsRefresh: true, stale: true, retryAfter: '2026-12-15T11:30:00Z', schemaAt: null }),
      }),
    );
    expect(waiting.bridge.count('refresh_achievements')).toBe(0);
    expect(section().querySelector('[aria-live]')!.textContent).toBe(
      'Nouvelle vérification automatique à la prochaine ouverture de cette fiche, après 15 déc. à 12:30.' +
        'Liste des succès reçue à une date inconnue. Progression reçue le 15 déc. à 10:00.',
    );
  });

  it('the refresh button forces a refresh and is unavailable while it runs', async () => {
    const pending = deferred();
    const { bridge } = await renderPage('/jeux/570', script({ refresh_achievements: () => pending.promise }));
    const refresh = within(section()).getByRole('button', { name: 'Actualiser les succès' }) as HTMLButtonElement;
    fireEvent.click(refresh);
    await settle();
    expect(refresh.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(refresh);
    pending.resolve(achievementsView({ kind: 'error', message: 'Steam ne répond pas.' }));
    await settle();
    expect(bridge.calls.filter((call) => call.cmd === 'refresh_achievements').map((call) => call.args.force)).toEqual([true]);
    expect(within(section()).getByRole('button', { name: 'Réessayer' })).toBeTruthy();
    expect(section().textContent).toContain('Steam ne répond pas.');
  });

  it('draws icons only once the scope is granted, never for a hidden or unknown item', async () => {
    const items = [
      item(1, { status: 'unlocked', unlockedAt: '2026-12-01T00:00:00Z' }),
      item(2, { hidden: true }),
      item(3, { status: 'unknown' }),
      item(4),
    ];
    const view = achievementsView({ kind: 'available', items, unlocked: null, total: 4 });
    const icons = () => [...section().querySelectorAll('.ach-ico img')].map((image) => image.getAttribute('src'));
    await renderPage('/jeux/570', script({ get_achievements: view, set_achievement_icon_scope: false }));
    expect(icons()).toEqual([]);
    cleanup();
    const { bridge } = await renderPage('/jeux/570', script({ get_achievements: view }));
    expect(icons()).toEqual([items[0].icon, items[3].icon]);
    const activation = bridge.last('set_achievement_icon_scope')!;
    expect(activation).toMatchObject({ expectedSteamId: STEAM_ID, appId: 570, active: true });
    fireEvent.click(screen.getByRole('button', { name: 'Bibliothèque' }));
    await settle();
    expect(bridge.last('set_achievement_icon_scope')).toEqual({ ...activation, active: false });
  });

  it('tokens grow across two pages and a reload, even with the clock set back', async () => {
    const { bridge } = await renderPage('/jeux/570', script());
    fireEvent.click(screen.getByRole('button', { name: 'Bibliothèque' }));
    await settle();
    window.history.pushState(null, '', '/jeux/730');
    cleanup();
    const second = await renderPage('/jeux/730', script());
    const tokens = [...bridge.calls, ...second.bridge.calls]
      .filter((call) => call.cmd === 'set_achievement_icon_scope' && call.args.active === true)
      .map((call) => call.args.token as number);
    expect(tokens).toHaveLength(2);
    expect(tokens[1]).toBeGreaterThan(tokens[0]);
    expect(window.sessionStorage.getItem(ICON_SCOPE_KEY)).toBe(String(tokens[1]));

    // A reload starts the counter again from a clock an hour behind: the stored token still wins.
    vi.setSystemTime(NOW - 3_600_000);
    vi.resetModules();
    const reloaded = await import('./Achievements');
    expect(reloaded.nextIconScopeToken()).toBe(tokens[1] + 1);
    expect(nextIconScopeToken()).toBe(tokens[1] + 2);
  });

  it('without a usable session storage the tokens still grow', () => {
    const read = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('refusé');
    });
    const first = nextIconScopeToken();
    expect(nextIconScopeToken()).toBe(first + 1);
    read.mockRestore();
  });
});
