// The playtime tracking group of the settings: its texts in each state, the switch with its toast,
// and the deletion's confirmation with its focus.

import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { TrackingState } from '../ipc/commands';
import { fail, settle } from '../test/fakeBridge';
import { NOW, STEAM_ID, TRACKING_OFF, renderPage, setUpPageTests, steamScript } from '../test/renderPage';
import { confirmationText, historySummary } from './TrackingGroup';

vi.setConfig({ testTimeout: 20_000 });

setUpPageTests({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });

const HISTORY: TrackingState = {
  ...TRACKING_OFF,
  historySince: '2026-10-03T10:00:00Z',
  measuredMinutes: 45,
  months: 2,
  games: 1,
  hasHistory: true,
};

const group = () => screen.getByRole('region', { name: 'Suivi du temps de jeu' });

describe('tracking group texts', () => {
  it.each([
    [TRACKING_OFF, 'Aucune mesure pour l’instant.'],
    [HISTORY, '45 min mesurées sur 2 mois, pour 1 jeu. Ces données restent sur cet ordinateur.'],
    [{ ...HISTORY, games: 2, measuredMinutes: 125 }, '2 h 05 mesurées sur 2 mois, pour 2 jeux. Ces données restent sur cet ordinateur.'],
    [
      { ...HISTORY, measuredMinutes: 0, unknownIntervals: 1 },
      'Temps inconnu pour 1 période : le compteur de Steam a baissé. Ces données restent sur cet ordinateur.',
    ],
  ])('summary %#', (value, text) => {
    expect(historySummary(value)).toBe(text);
  });

  it('the confirmation names what goes', () => {
    expect(confirmationText(HISTORY, NOW)).toBe(
      'Les 45 min mesurées depuis le 3 oct. seront effacées de cet ordinateur. Vos favoris, la liste des jeux et les fichiers Steam ne sont pas touchés. Cette action est définitive.',
    );
    expect(confirmationText({ ...HISTORY, measuredMinutes: 0, historySince: null }, NOW)).toMatch(/^Les mesures seront effacées/);
  });

  it('says since when it is on and when the last reading was', async () => {
    await renderPage(
      '/reglages',
      steamScript({
        get_playtime_tracking: { ...HISTORY, enabledSince: '2026-12-15T09:00:00Z', lastReadingAt: '2026-12-14T20:00:00Z' },
      }),
    );
    expect(group().querySelector('.set-note')!.textContent).toBe('Actif depuis aujourd’hui à 10:00. Dernier relevé le 14 déc. à 21:00.');
    expect(within(group()).getByRole('switch').getAttribute('aria-checked')).toBe('true');
  });

  it('a read error offers « Réessayer »', async () => {
    const { bridge } = await renderPage('/reglages', steamScript({ get_playtime_tracking: [fail('storage', 'Base illisible.'), TRACKING_OFF] }));
    expect(within(group()).getByRole('alert').textContent).toBe('Base illisible.');
    fireEvent.click(within(group()).getByRole('button', { name: 'Réessayer' }));
    await settle();
    expect(bridge.count('get_playtime_tracking')).toBe(2);
    expect(within(group()).getByRole('switch')).toBeTruthy();
  });
});

describe('tracking group actions', () => {
  it('switching on shows its toast, which hides itself after 6 s', async () => {
    const { bridge } = await renderPage(
      '/reglages',
      steamScript({
        get_playtime_tracking: [TRACKING_OFF, { ...TRACKING_OFF, enabledSince: '2026-12-15T11:00:00Z' }],
        set_playtime_tracking: { ...TRACKING_OFF, enabledSince: '2026-12-15T11:00:00Z' },
        synchronize_steam: null,
        scan_local_steam: null,
      }),
    );
    fireEvent.click(within(group()).getByRole('switch'));
    await settle();
    expect(bridge.last('set_playtime_tracking')).toEqual({ expectedSteamId: STEAM_ID, enabled: true });
    const toast = () => document.querySelector('.toasts .toast')?.textContent ?? null;
    expect(toast()).toBe('Suivi activé. Le temps joué avant le premier relevé ne sera pas mesuré.');
    expect(group().querySelector('.set-note')!.textContent).toBe(
      'Actif depuis aujourd’hui à 12:00. Le premier relevé aura lieu à la prochaine mise à jour de votre bibliothèque Steam.',
    );
    act(() => vi.advanceTimersByTime(6_000));
    expect(toast()).toBeNull();
  });

  it('the confirmation takes the focus, « Annuler » gives it back, a deletion moves it to the switch', async () => {
    await renderPage('/reglages', steamScript({ get_playtime_tracking: HISTORY, delete_playtime_history: TRACKING_OFF }));
    const opener = within(group()).getByRole('button', { name: 'Supprimer l’historique' });
    fireEvent.click(opener);
    await settle();
    const confirm = group().querySelector('.confirm-danger') as HTMLElement;
    expect(confirm.querySelector('strong')!.textContent).toBe('Supprimer tout l’historique ?');
    expect(document.activeElement).toBe(within(confirm).getByRole('button', { name: 'Supprimer l’historique' }));
    fireEvent.click(within(confirm).getByRole('button', { name: 'Annuler' }));
    expect(document.activeElement).toBe(opener);
    fireEvent.click(opener);
    await settle();
    fireEvent.click(within(group().querySelector('.confirm-danger') as HTMLElement).getByRole('button', { name: 'Supprimer l’historique' }));
    await settle();
    expect(group().querySelector('.confirm-danger')).toBeNull();
    expect(document.activeElement).toBe(within(group()).getByRole('switch'));
    expect(within(group()).getByText('Aucune mesure pour l’instant.')).toBeTruthy();
  });
});
