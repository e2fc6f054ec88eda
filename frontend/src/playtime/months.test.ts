import { describe, expect, it } from 'vitest';
import type { TrackingInterval, TrackingState } from '../ipc/commands';
import { game } from '../test/renderPage';
import { monthMessages, totalLine, trackingLine } from './ActivityTimeline';
import { barHeight, lastTwelveMonths, measuredEntries, monthResult } from './months';
import { sentenceEnd } from './PlaytimeSection';

const NOW = Date.parse('2026-12-15T11:00:00Z');
const months = lastTwelveMonths(NOW);
const december = months[11];
const november = months[10];

type Tracking = Pick<TrackingState, 'enabledSince' | 'periods' | 'intervals'>;

function tracking(fields: Partial<Tracking> = {}): Tracking {
  return {
    enabledSince: '2026-09-20T08:00:00Z',
    periods: [{ from: '2026-09-20T08:00:00Z', to: '2026-12-15T10:30:00Z', ongoing: true }],
    intervals: [],
    ...fields,
  };
}

const names = { game: (appId: number) => game(appId), hidden: new Set<number>([730]) };
const messages = (month: typeof december, value: Tracking) =>
  monthMessages(month, monthResult(month, value, NOW), { demo: false, tracking: value, now: NOW, names });

describe('months', () => {
  it('are the twelve last in local time, January with its year', () => {
    expect(months.map((month) => month.key)).toEqual([
      '2026-01', '2026-02', '2026-03', '2026-04', '2026-05', '2026-06',
      '2026-07', '2026-08', '2026-09', '2026-10', '2026-11', '2026-12',
    ]);
    expect(december).toMatchObject({ name: 'Décembre 2026', letter: 'D', year: null, current: true });
    expect(months[0]).toMatchObject({ name: 'Janvier 2026', year: '2026' });
    expect(new Date(december.start).toISOString()).toBe('2026-11-30T23:00:00.000Z');
    const january = lastTwelveMonths(Date.parse('2027-01-10T12:00:00Z'));
    expect(january.filter((month) => month.year !== null).map((month) => month.key)).toEqual(['2027-01']);
  });

  it('an interval whose play span crosses a month start counts in neither month', () => {
    const crossing: TrackingInterval = { appId: 570, startedAt: '2026-11-30T22:30:00Z', endedAt: '2026-12-01T00:00:00Z', minutes: 90 };
    const value = tracking({ intervals: [crossing] });
    for (const month of [december, november]) {
      const result = monthResult(month, value, NOW);
      expect(result).toMatchObject({ coverage: 'partial', minutes: 0, crossing: [crossing] });
    }
    expect(messages(december, value).after).toEqual([
      '1 h 30 de plus sur Jeu 570, jouées entre le 30 nov. à 22:00 et le 1 déc. à 01:00. Trelm ne sait pas sur quel mois les compter.',
    ]);
  });

  it('an interval without minutes makes every tracked month it touches partial', () => {
    const unknown: TrackingInterval = { appId: 730, startedAt: '2026-10-20T10:00:00Z', endedAt: '2026-11-05T10:00:00Z', minutes: null };
    const value = tracking({ intervals: [unknown, { appId: 570, startedAt: '2026-11-10T10:00:00Z', endedAt: '2026-11-10T12:00:00Z', minutes: 45 }] });
    expect(monthResult(months[9], value, NOW).coverage).toBe('partial');
    const result = monthResult(november, value, NOW);
    expect(result).toMatchObject({ coverage: 'partial', minutes: 45, byGame: [{ appId: 570, minutes: 45 }], unknown: [unknown] });
    expect(messages(november, value).after).toEqual([
      'Temps inconnu sur un jeu masqué entre le 20 oct. à 12:00 et le 5 nov. à 11:00 : le compteur de Steam a baissé.',
    ]);
    expect(monthResult(december, value, NOW).coverage).toBe('full');
  });

  it('tracking switched on today without a reading waits; earlier months were not tracked yet', () => {
    const value = tracking({ enabledSince: '2026-12-15T09:00:00Z', periods: [] });
    const result = monthResult(december, value, NOW);
    expect(result).toMatchObject({ coverage: 'partial', waitingSince: '2026-12-15T09:00:00Z' });
    expect(messages(december, value).before).toEqual([
      'Suivi activé aujourd’hui à 10:00. Le premier relevé aura lieu à la prochaine mise à jour de votre bibliothèque Steam.',
    ]);
    expect(monthResult(november, value, NOW).coverage).toBe('none');
    expect(messages(november, value).before).toEqual(['Le suivi n’était pas encore activé. Steam ne donne pas le détail mois par mois.']);
  });

  it('a running period: an old last reading leaves the month pending, a recent one full', () => {
    const stale = tracking({ periods: [{ from: '2026-09-20T08:00:00Z', to: '2026-12-15T09:00:00Z', ongoing: true }] });
    expect(monthResult(december, stale, NOW)).toMatchObject({ coverage: 'partial', pendingSince: '2026-12-15T09:00:00Z' });
    expect(messages(december, stale).before).toEqual([
      'Aucun relevé depuis aujourd’hui à 10:00 : le temps joué depuis sera compté au prochain relevé.',
    ]);
    expect(monthResult(december, tracking(), NOW)).toMatchObject({ coverage: 'full', pendingSince: null });
    expect(messages(december, tracking()).before).toEqual(['Mois en cours.']);
    expect(monthResult(november, tracking(), NOW).coverage).toBe('full');
    expect(messages(november, tracking()).before).toEqual(['Aucun temps mesuré ce mois-ci.']);
  });

  it('starts and stops of periods, and months after tracking was switched off', () => {
    const value = tracking({
      enabledSince: null,
      periods: [{ from: '2026-10-05T08:00:00Z', to: '2026-10-20T08:00:00Z', ongoing: false }],
    });
    expect(messages(months[9], value).before).toEqual([
      'Premier relevé le 5 oct. à 10:00 : c’est le point de départ, le temps joué avant n’est pas mesuré.',
      'Dernier relevé le 20 oct. à 10:00, puis le suivi a été désactivé.',
    ]);
    expect(messages(november, value).before).toEqual(['Le suivi est désactivé. Steam ne donne pas le détail mois par mois.']);
    expect(messages(months[8], value).before).toEqual(['Le suivi n’était pas encore activé. Steam ne donne pas le détail mois par mois.']);
  });

  it('bars: at least 12 % for a month with minutes, none without', () => {
    expect([barHeight(0, 100), barHeight(1, 100), barHeight(50, 100), barHeight(100, 100)]).toEqual([null, 12, 50, 100]);
  });
});

describe('measured periods of one game', () => {
  it('joins two intervals that share a reading, and keeps an unknown one apart', () => {
    const entries = measuredEntries(
      [
        { appId: 570, startedAt: '2026-12-01T10:00:00Z', endedAt: '2026-12-01T12:00:00Z', minutes: 30 },
        { appId: 570, startedAt: '2026-12-01T12:00:00Z', endedAt: '2026-12-01T14:00:00Z', minutes: 20 },
        { appId: 570, startedAt: '2026-12-01T14:00:00Z', endedAt: '2026-12-02T14:00:00Z', minutes: null },
        { appId: 730, startedAt: '2026-12-01T10:00:00Z', endedAt: '2026-12-01T12:00:00Z', minutes: 5 },
      ],
      570,
    );
    expect(entries.map(({ from, to, minutes }) => ({ from, to, minutes }))).toEqual([
      { from: '2026-12-01T14:00:00Z', to: '2026-12-02T14:00:00Z', minutes: null },
      { from: '2026-12-01T10:00:00Z', to: '2026-12-01T14:00:00Z', minutes: 50 },
    ]);
  });

  it('counts as unattributed the minutes whose play span touches two months', () => {
    const [entry] = measuredEntries([{ appId: 1, startedAt: '2026-12-01T00:30:00Z', endedAt: '2026-12-01T02:00:00Z', minutes: 120 }], 1);
    expect(entry).toMatchObject({ minutes: 120, unattributed: 120, monthSpan: 2 });
  });

  it('a short date with its own full stop takes no second one', () => {
    expect(sentenceEnd('Suivi actif depuis le 3 nov.')).toBe('Suivi actif depuis le 3 nov.');
    expect(sentenceEnd('Suivi actif depuis le 3 mai')).toBe('Suivi actif depuis le 3 mai.');
  });
});

describe('tracking status line', () => {
  it.each<[string, string | null, string]>([
    // A short date in December ends with the abbreviation's own full stop.
    ['2026-12-14T09:00:00Z', '2026-12-15T10:30:00Z', 'Trelm mesure votre temps de jeu depuis le 14 déc. Dernier relevé aujourd’hui à 11:30.'],
    ['2026-05-03T09:00:00Z', null, 'Trelm mesure votre temps de jeu depuis le 3 mai. Le premier relevé aura lieu à la prochaine mise à jour de votre bibliothèque Steam.'],
    ['2026-12-15T08:00:00Z', null, 'Trelm mesure votre temps de jeu depuis aujourd’hui à 09:00. Le premier relevé aura lieu à la prochaine mise à jour de votre bibliothèque Steam.'],
  ])('activated %s, last reading %s', (enabledSince, lastReadingAt, text) => {
    expect(trackingLine({ enabledSince, lastReadingAt }, NOW).replace(/\u202f|\u00a0/g, ' ')).toBe(text);
  });
});

describe('total line', () => {
  it('sums known playtimes and counts unknowns and installs in plain digits', () => {
    expect(
      totalLine([
        game(1, { playtimeMinutes: 90, installed: true }),
        game(2, { playtimeMinutes: null, installed: null }),
        game(3, { playtimeMinutes: null, inAccount: false, installed: false }),
      ]),
    ).toBe('1 h 30 de jeu en tout selon Steam, sur 1 jeu. Temps inconnu pour 1 jeu. 1 jeu installé sur 3, état d’installation inconnu pour 1.');
    expect(totalLine([game(1, { playtimeMinutes: null, installed: null })])).toBe(
      'Steam ne donne le temps de jeu d’aucun jeu. Temps inconnu pour 1 jeu. État d’installation inconnu.',
    );
  });
});
