import { describe, expect, it } from 'vitest';
import type { LibraryGame } from './ipc/commands';
import {
  countGames,
  errorReason,
  filterGames,
  formatClock,
  formatCount,
  formatDateTime,
  formatPercent,
  formatPlaytime,
  formatRelativeDay,
  formatShortDate,
  formatSize,
  installSizeValue,
  installStatus,
  lastAttemptFailed,
  lastPlayedText,
  letterIndex,
  missingValueSection,
  normalizeTitle,
  normalizeTitleFully,
  playtimeText,
  pluralize,
  quickKeyOrder,
  resumeGames,
  searchGames,
  searchTokens,
  shelfTitles,
  sizeText,
  sortGames,
  syncSummary,
  titleLetter,
  titleSortKey,
  type ShelfOrder,
} from './formats';

const NNBSP = '\u202f';
// Tuesday 15 December 2026, noon in Paris.
const NOW = '2026-12-15T11:00:00Z';

let nextAppId = 1;
function game(fields: Partial<LibraryGame> = {}): LibraryGame {
  return {
    appId: nextAppId++,
    title: 'Jeu',
    genre: null,
    description: null,
    images: { cover: null, hero: null, logo: null, screenshots: [] },
    inAccount: true,
    installed: false,
    installSizeBytes: null,
    playtimeMinutes: null,
    recentPlaytimeMinutes: null,
    playerDataUpdatedAt: null,
    lastPlayed: null,
    favorite: false,
    achievements: null,
    ...fields,
  };
}

const titles = (games: LibraryGame[]) => games.map((g) => g.title);

it('runs in the Paris time zone', () => {
  expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe('Europe/Paris');
});

describe('titles', () => {
  it.each([
    ['Œuvre', 'oeuvre'],
    ['  Crème \u00a0\u202f Brûlée\t', 'creme brulee'],
    ['L’Odyssée', "l'odyssee"],
    ['Straße Ærø Łódź Þór', 'strasse aero lodz thor'],
    ['\u0301Écho', 'echo'],
    ['Ελληνικά', 'ελληνικά'],
    ['Й', 'й'],
  ])('normalizeTitle(%j) is %j', (title, expected) => {
    expect(normalizeTitle(title)).toBe(expected);
  });

  it.each([
    ['Les Sims', 'sims', 'S'],
    ['L’Île', 'ile', 'I'],
    ['Lemmings', 'lemmings', 'L'],
    ['La Planète', 'planete', 'P'],
    ['¡Le Voyage', 'voyage', 'V'],
    ['¿Qué?', 'que?', 'Q'],
    ['2048', '2048', '#'],
    ['Été', 'ete', 'E'],
    ['Ωmega', 'ωmega', '#'],
    ['…', '', '#'],
  ])('%j sorts as %j under %s', (title, key, letter) => {
    expect(titleSortKey(title)).toBe(key);
    expect(titleLetter(titleSortKey(title))).toBe(letter);
  });

  it('orders titles with the # group first, numbers in digit runs, then app ids', () => {
    const games = ['Zelda', 'Les Sims', 'Jeu 10', '¿Qué?', 'Abzû', 'Lemmings', 'Jeu 2', 'L’Île', '2048'].map((title) =>
      game({ title }),
    );
    const twins = [game({ appId: 400, title: 'Portal' }), game({ appId: 20, title: 'Portal' })];
    const sorted = sortGames([...games, ...twins], 'title');
    expect(titles(sorted)).toEqual([
      '2048', 'Abzû', 'L’Île', 'Jeu 2', 'Jeu 10', 'Lemmings', 'Portal', 'Portal', '¿Qué?', 'Les Sims', 'Zelda',
    ]);
    expect(sorted.filter((g) => g.title === 'Portal').map((g) => g.appId)).toEqual([20, 400]);
    expect([...letterIndex(sorted).keys()]).toEqual(['#', 'A', 'I', 'J', 'L', 'P', 'Q', 'S', 'Z']);
    expect(letterIndex(sorted).get('J')?.title).toBe('Jeu 2');
  });

  it('normalises Latin titles a character at a time exactly as the full rules do', () => {
    let seed = 11;
    const random = () => (seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648) / 2_147_483_648;
    const alphabet = [...'aZéÉèœŒæßøØłİıǾĳ’‘ʼ“”–—…™·°«»\'-. \t\u00a0\u2009ΣσЖ😀\u0301'];
    for (let round = 0; round < 5_000; round += 1) {
      const title = Array.from({ length: Math.floor(random() * 9) }, () => alphabet[Math.floor(random() * alphabet.length)]).join('');
      expect(normalizeTitle(title), JSON.stringify(title)).toBe(normalizeTitleFully(title));
    }
  });

  // The quick order must agree with the collator wherever it answers, and leave the rest to it.
  it('orders title keys as the French collator does, numbers included', () => {
    const collator = new Intl.Collator('fr', { numeric: true, sensitivity: 'base' });
    const sign = (n: number) => Math.sign(n);
    const pairs: [string, string, number | null][] = [
      ['a', 'a', 0],
      ['a', 'ab', -1],
      ['a b', 'ab', -1],
      ['a 1', 'a1', -1],
      ['a1', 'ab', -1],
      ['jeu 2', 'jeu 10', -1],
      ['jeu 10', 'jeu 9 b', 1],
      ['a1x', 'a12', -1],
      ['a1 b', 'a1b', -1],
      ['a12', 'a1', 1],
      ['a01', 'a1', null],
      ['a-b', 'ab', null],
      ['été', 'ete', null],
      ['é1', 'é2', null],
      ['a١2', 'a١3', null],
    ];
    for (const [a, b, expected] of pairs) {
      const quick = quickKeyOrder(a, b);
      if (expected === null) expect(quick, `${a} / ${b}`).toBeNaN();
      else expect(sign(quick), `${a} / ${b}`).toBe(expected);
      if (!Number.isNaN(quick)) expect(sign(quick), `${a} / ${b}`).toBe(sign(collator.compare(a, b)));
    }
    // Keys drawn from the characters that titles mostly hold, with a seeded generator.
    let seed = 7;
    const random = () => (seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648) / 2_147_483_648;
    const alphabet = 'ab z0129-é';
    const key = () => Array.from({ length: 1 + Math.floor(random() * 6) }, () => alphabet[Math.floor(random() * alphabet.length)]).join('');
    let answered = 0;
    for (let round = 0; round < 20_000; round += 1) {
      const a = key();
      const b = key();
      const quick = quickKeyOrder(a, b);
      if (Number.isNaN(quick)) continue;
      answered += 1;
      if (sign(quick) !== sign(collator.compare(a, b))) throw new Error(`${a} / ${b}: ${quick}`);
    }
    expect(answered).toBeGreaterThan(10_000);
  });

  it('leaves the input list untouched', () => {
    const games = [game({ title: 'B' }), game({ title: 'A' })];
    sortGames(games, 'title');
    expect(titles(games)).toEqual(['B', 'A']);
  });
});

describe('orders and the section without a value', () => {
  const games = [
    game({ title: 'Jamais', playtimeMinutes: 0, lastPlayed: null }),
    game({ title: 'Inconnu', playtimeMinutes: null, lastPlayed: null }),
    game({ title: 'Long', playtimeMinutes: 120, lastPlayed: '2026-12-01T10:00:00Z', installed: true, installSizeBytes: '5000' }),
    game({ title: 'Court', playtimeMinutes: 30, lastPlayed: '2026-12-10T10:00:00Z', installed: true, installSizeBytes: '9223372036854775807' }),
    game({ title: 'Illisible', playtimeMinutes: 30, lastPlayed: 'hier soir', installed: false, installSizeBytes: '99999' }),
    game({ title: 'Zéro', playtimeMinutes: 5, installed: true, installSizeBytes: '007' }),
  ];

  it.each<[ShelfOrder, string[], { start: number; count: number } | null]>([
    ['recent', ['Court', 'Long', 'Illisible', 'Zéro', 'Jamais', 'Inconnu'], { start: 2, count: 4 }],
    ['time', ['Long', 'Court', 'Illisible', 'Zéro', 'Jamais', 'Inconnu'], { start: 5, count: 1 }],
    ['size', ['Court', 'Long', 'Illisible', 'Inconnu', 'Jamais', 'Zéro'], { start: 2, count: 4 }],
    ['title', ['Court', 'Illisible', 'Inconnu', 'Jamais', 'Long', 'Zéro'], null],
  ])('%s', (order, expected, section) => {
    const sorted = sortGames(games, order);
    expect(titles(sorted)).toEqual(expected);
    expect(missingValueSection(sorted, order)).toEqual(section);
  });

  it('has no section when every game or no game lacks the value', () => {
    const unknown = [game({ title: 'A' }), game({ title: 'B' })];
    expect(missingValueSection(sortGames(unknown, 'time'), 'time')).toBeNull();
    expect(missingValueSection(sortGames(unknown.slice(0, 0), 'size'), 'size')).toBeNull();
  });

  it.each<[Partial<LibraryGame>, bigint | null]>([
    [{ installed: true, installSizeBytes: '0' }, 0n],
    [{ installed: true, installSizeBytes: '9223372036854775807' }, 9223372036854775807n],
    [{ installed: true, installSizeBytes: '9223372036854775808' }, null],
    [{ installed: true, installSizeBytes: '99999999999999999999' }, null],
    [{ installed: true, installSizeBytes: '007' }, null],
    [{ installed: true, installSizeBytes: '-1' }, null],
    [{ installed: true, installSizeBytes: '1e3' }, null],
    [{ installed: true, installSizeBytes: '' }, null],
    [{ installed: false, installSizeBytes: '5000' }, null],
    [{ installed: null, installSizeBytes: '5000' }, null],
  ])('installSizeValue(%j) is %s', (fields, expected) => {
    expect(installSizeValue(game(fields))).toBe(expected);
  });

  it('takes the three last played games for Reprendre', () => {
    const played = [
      game({ title: 'A', lastPlayed: '2026-12-01T10:00:00Z' }),
      game({ title: 'B', lastPlayed: null }),
      game({ title: 'C', lastPlayed: '2026-12-03T10:00:00Z' }),
      game({ title: 'D', lastPlayed: '2026-12-02T10:00:00Z' }),
      game({ title: 'E', lastPlayed: '2026-11-02T10:00:00Z' }),
    ];
    expect(titles(resumeGames(played))).toEqual(['C', 'D', 'A']);
    expect(titles(resumeGames(played, 1))).toEqual(['C']);
  });
});

describe('search, filters, counts and shelf titles', () => {
  const games = [
    game({ title: 'Œuvre', installed: true, favorite: true, playtimeMinutes: 0 }),
    game({ title: 'Les Sims', installed: null, playtimeMinutes: null }),
    game({ title: 'Zelda', installed: false, playtimeMinutes: 12 }),
  ];

  it.each([
    ['oeuvre', ['Œuvre']],
    ['OEU', ['Œuvre']],
    ['sims les', ['Les Sims']],
    ['zel  da', ['Zelda']],
    ['   ', ['Œuvre', 'Les Sims', 'Zelda']],
    ['zelda x', []],
  ])('search %j finds %j', (query, expected) => {
    expect(titles(searchGames(games, query))).toEqual(expected);
  });

  it('gives no token for a query of spaces', () => {
    expect(searchTokens(' \u00a0 ')).toEqual([]);
    expect(searchTokens(' Les  Sims ')).toEqual(['les', 'sims']);
  });

  it.each([
    ['installed', ['Œuvre']],
    ['favorites', ['Œuvre']],
    ['neverPlayed', ['Œuvre']],
    ['hidden', ['Œuvre', 'Les Sims', 'Zelda']],
    ['all', ['Œuvre', 'Les Sims', 'Zelda']],
    ['nimporte', ['Œuvre', 'Les Sims', 'Zelda']],
  ])('filter %s keeps %j', (filter, expected) => {
    expect(titles(filterGames(games, filter))).toEqual(expected);
  });

  it('counts', () => {
    expect(countGames(games)).toEqual({
      all: 3,
      installed: 1,
      favorites: 1,
      neverPlayed: 1,
      unknownInstalled: 1,
      unknownPlaytime: 1,
    });
  });

  it.each([
    ['  Zelda  ', 'all', 'Résultats pour « Zelda »', 'Résultats pour « Zelda »'],
    ['   ', 'all', 'Bibliothèque', 'Tous mes jeux'],
    ['', 'installed', 'Jeux installés', 'Jeux installés'],
    ['', 'favorites', 'Favoris', 'Favoris'],
    ['', 'neverPlayed', 'Jeux jamais lancés', 'Jeux jamais lancés'],
    ['', 'hidden', 'Jeux masqués', 'Jeux masqués'],
    ['mario', 'favorites', 'Résultats pour « mario »', 'Résultats pour « mario »'],
  ])('shelfTitles(%j, %s)', (query, filter, back, title) => {
    expect(shelfTitles(query, filter)).toEqual({ back, title });
  });
});

describe('French texts', () => {
  it.each([
    [0, '0 min'],
    [45, '45 min'],
    [59, '59 min'],
    [60, '1 h'],
    [61, '1 h 01'],
    [65, '1 h 05'],
    [7530, '125 h 30'],
    [60000, '1000 h'],
  ])('formatPlaytime(%d) is %j', (minutes, expected) => {
    expect(formatPlaytime(minutes)).toBe(expected);
  });

  it.each<[bigint, string]>([
    [0n, '0 o'],
    [1n, '1 o'],
    [999n, '999 o'],
    [1000n, '1 Ko'],
    [1049n, '1 Ko'],
    [1536n, '1,5 Ko'],
    [999949n, '999,9 Ko'],
    [999950n, '1 Mo'],
    [52428800000n, '52,4 Go'],
    [999_999_999_999_999_999n, '1 Eo'],
    [1_000_000_000_000_000_000n, '1 Eo'],
    [9223372036854775807n, '9,2 Eo'],
  ])('formatSize(%s) is %j', (bytes, expected) => {
    expect(formatSize(bytes)).toBe(expected);
  });

  it.each<[Partial<LibraryGame>, string | null]>([
    [{ installed: true, installSizeBytes: '1536' }, 'Taille : 1,5 Ko'],
    [{ installed: true, installSizeBytes: null }, 'Taille indisponible'],
    [{ installed: true, installSizeBytes: '-1' }, 'Taille indisponible'],
    [{ installed: false, installSizeBytes: '1536' }, null],
  ])('sizeText(%j) is %j', (fields, expected) => {
    expect(sizeText(game(fields))).toBe(expected);
  });

  it.each([
    [0, 'jeu'],
    [1, 'jeu'],
    [2, 'jeux'],
  ])('pluralize(%d) takes %s', (n, expected) => {
    expect(`${n} ${pluralize(n, 'jeu', 'jeux')}`).toBe(`${n} ${expected}`);
  });

  it('writes counts and percentages as the French locale does', () => {
    expect(formatCount(1234567)).toBe(`1${NNBSP}234${NNBSP}567`);
    expect(formatCount(999)).toBe('999');
    // The locale's own space before the sign: never a plain one, so the sign never wraps alone.
    expect(formatPercent(85)).toMatch(/^85[\u00a0\u202f]%$/);
    expect(formatPercent(100)).toMatch(/^100[\u00a0\u202f]%$/);
  });

  it.each<[Partial<LibraryGame>, string, { key: string; label: string }]>([
    [{ playtimeMinutes: null, installed: true }, 'Temps inconnu', { key: 'on', label: 'Installé' }],
    [{ playtimeMinutes: 0, installed: false }, 'Jamais lancé', { key: 'off', label: 'Pas installé' }],
    [{ playtimeMinutes: 90, installed: null }, '1 h 30', { key: 'unknown', label: 'État inconnu' }],
    [{ playtimeMinutes: 5, installed: true, inAccount: false }, '5 min', { key: 'on', label: 'Absent du compte' }],
  ])('playtime and install state of %j', (fields, playtime, status) => {
    expect(playtimeText(game(fields))).toBe(playtime);
    expect(installStatus(game(fields))).toEqual(status);
  });
});

describe('dates in Paris', () => {
  it.each([
    ['2026-12-14T08:05:00Z', '14 déc.', '09:05', '14 déc. à 09:05'],
    ['2025-12-14T08:05:00Z', '14 déc. 2025', '09:05', '14 déc. 2025 à 09:05'],
    ['2026-07-01T22:30:00Z', '2 juil.', '00:30', '2 juil. à 00:30'],
    ['2026-12-31T23:30:00Z', '1 janv. 2027', '00:30', '1 janv. 2027 à 00:30'],
    ['pas une date', 'date inconnue', 'heure inconnue', 'date inconnue'],
  ])('%s', (date, short, clock, dateTime) => {
    expect(formatShortDate(date, NOW)).toBe(short);
    expect(formatClock(date)).toBe(clock);
    expect(formatDateTime(date, NOW)).toBe(dateTime);
  });

  it.each([
    ['2026-12-15T20:00:00Z', NOW, 'aujourd’hui'],
    ['2027-02-01T10:00:00Z', NOW, 'aujourd’hui'],
    ['2026-12-14T22:30:00Z', NOW, 'hier'],
    ['2026-12-14T23:30:00Z', NOW, 'aujourd’hui'],
    ['2026-12-12T10:00:00Z', NOW, 'il y a 3 jours'],
    ['2026-12-09T10:00:00Z', NOW, 'il y a 6 jours'],
    ['2026-12-08T10:00:00Z', NOW, '8 déc.'],
    // Across the change to summer time (29 March) and back (25 October).
    ['2026-03-28T11:00:00Z', '2026-03-30T10:00:00Z', 'il y a 2 jours'],
    ['2026-03-28T22:30:00Z', '2026-03-29T22:30:00Z', 'il y a 2 jours'],
    ['2026-03-28T23:30:00Z', '2026-03-30T00:30:00Z', 'hier'],
    ['2026-10-24T10:00:00Z', '2026-10-26T11:00:00Z', 'il y a 2 jours'],
  ])('formatRelativeDay(%s, %s) is %j', (date, now, expected) => {
    expect(formatRelativeDay(date, now)).toBe(expected);
  });

  it.each<[Partial<LibraryGame>, string]>([
    [{ lastPlayed: '2026-12-14T10:00:00Z', playtimeMinutes: 3 }, 'Dernière partie hier'],
    [{ lastPlayed: null, playtimeMinutes: 0 }, 'Jamais lancé'],
    [{ lastPlayed: null, playtimeMinutes: 12 }, 'Dernière partie inconnue'],
    [{ lastPlayed: null, playtimeMinutes: null }, 'Dernière partie inconnue'],
    [{ lastPlayed: 'n’importe quand', playtimeMinutes: 0 }, 'Dernière partie inconnue'],
  ])('lastPlayedText(%j) is %j', (fields, expected) => {
    expect(lastPlayedText(game(fields), NOW)).toBe(expected);
  });
});

describe('synchronisation status texts', () => {
  const library = (fields: Partial<{ offline: boolean; updatedAt: string | null; lastAttemptAt: string | null; lastErrorKind: string | null }>) => ({
    offline: false,
    updatedAt: null,
    lastAttemptAt: null,
    lastErrorKind: null,
    ...fields,
  });
  const summary = (lib: ReturnType<typeof library>, options: Partial<Parameters<typeof syncSummary>[1]> = {}) =>
    syncSummary(lib, { syncing: false, outcome: null, localStatus: null, now: NOW, ...options });

  it.each([
    [
      'during a synchronisation',
      library({ updatedAt: '2026-12-15T08:05:00Z' }),
      { syncing: true, outcome: { ok: false, kind: 'steamTimeout' } },
      ['Mise à jour…', false, 'Actualiser', null],
    ],
    [
      'during a first load',
      library({}),
      { syncing: true },
      ['Mise à jour…', false, 'Charger mes jeux', 'notLoaded'],
    ],
    ['up to date today', library({ updatedAt: '2026-12-15T08:05:00Z' }), { outcome: { ok: true } }, ['À jour · 09:05', false, 'Actualiser', null]],
    [
      'up to date since yesterday',
      library({ updatedAt: '2026-12-14T12:05:00Z' }),
      { outcome: { ok: true } },
      ['À jour · 14 déc. à 13:05', false, 'Actualiser', null],
    ],
    [
      'offline after a network failure',
      library({ updatedAt: '2026-12-14T08:05:00Z' }),
      { outcome: { ok: false, kind: 'steamNetwork' } },
      ['Hors ligne · données du 14 déc. à 09:05', true, 'Échec · Réessayer', 'offline'],
    ],
    ['offline, never loaded', library({ offline: true }), {}, ['Hors ligne', true, 'Charger mes jeux', 'offline']],
    ['shown from the store', library({ updatedAt: '2026-12-15T07:00:00Z' }), {}, ['Données du 15 déc. à 08:00', false, 'Actualiser', null]],
    ['never loaded', library({}), {}, ['Liste de vos jeux Steam non chargée', false, 'Charger mes jeux', 'notLoaded']],
  ])('%s', (_name, lib, options, [label, offline, action, notice]) => {
    const result = summary(lib, options);
    expect([result.label, result.offline, result.action, result.notice?.kind ?? null]).toEqual([label, offline, action, notice]);
  });

  it.each([
    [
      'offline with a verified scan',
      library({ offline: true, updatedAt: '2026-12-14T08:05:00Z' }),
      { localStatus: { state: 'complete' as const, checkedAt: '2026-12-15T09:00:00Z' } },
      'Vous êtes hors ligne.',
      'La liste et les temps de jeu datent du 14 déc. à 09:05. Installations vérifiées le 15 déc. à 10:00.',
    ],
    [
      'offline with a partial scan',
      library({ offline: true }),
      { localStatus: { state: 'partial' as const, checkedAt: '2026-12-15T09:00:00Z' } },
      'Vous êtes hors ligne.',
      'La liste de vos jeux Steam n’a pas encore pu être chargée.',
    ],
    [
      'never loaded after a failed attempt',
      library({ lastAttemptAt: '2026-12-15T09:00:00Z', lastErrorKind: 'steamKeyRejected' }),
      {},
      'Liste de vos jeux Steam non chargée.',
      'Seuls les jeux trouvés sur cet ordinateur sont affichés. Trelm ne sait pas encore s’ils appartiennent à ce compte Steam. Dernière tentative le 15 déc. à 10:00 : clé Web API refusée.',
    ],
    [
      'a failure after the last update',
      library({ updatedAt: '2026-12-15T07:00:00Z', lastAttemptAt: '2026-12-15T09:00:00Z', lastErrorKind: 'bizarre' }),
      {},
      'La dernière mise à jour a échoué.',
      'Tentative du 15 déc. à 10:00 : erreur inattendue. La liste affichée date du 15 déc. à 08:00.',
    ],
    [
      'a list a day and a millisecond old',
      library({ updatedAt: '2026-12-14T10:59:59.999Z' }),
      { outcome: { ok: true } },
      'Liste peut-être périmée.',
      'La liste de vos jeux date du 14 déc. à 11:59. Actualisez-la pour voir les changements récents.',
    ],
  ])('notice: %s', (_name, lib, options, title, text) => {
    expect(summary(lib, options).notice).toMatchObject({ title, text });
  });

  it('keeps a list exactly a day old fresh, and ignores a failure older than the update', () => {
    expect(summary(library({ updatedAt: '2026-12-14T11:00:00Z' })).notice).toBeNull();
    const olderFailure = library({ updatedAt: '2026-12-15T09:00:00Z', lastAttemptAt: '2026-12-15T07:00:00Z', lastErrorKind: 'steamTimeout' });
    expect(lastAttemptFailed(olderFailure)).toBe(false);
    expect(summary(olderFailure).notice).toBeNull();
    expect(summary(library({ updatedAt: '2026-12-14T10:59:59.999Z' }), { outcome: { ok: true } }).label).toBe(
      'Données du 14 déc. à 11:59',
    );
  });

  it.each([
    ['steamNetwork', 'connexion à Steam impossible'],
    ['steamTimeout', 'Steam n’a pas répondu à temps'],
    ['secureStorageUnavailable', 'coffre sécurisé du système indisponible'],
    ['toString', 'erreur inattendue'],
    [null, 'erreur inattendue'],
  ])('errorReason(%s)', (kind, expected) => {
    expect(errorReason(kind)).toBe(expected);
  });
});
