// Shelf orders and French display formats: pure functions over the library's game records. None of
// them fails: a missing or unreadable value always has its place in an order and its own text.
// Sizes on disk stay BigInt from the decimal text to the printed unit; no float ever sees them.

import type { Library, LibraryGame, LocalSteamStatus } from './ipc/commands';

export type ShelfFilter = 'all' | 'installed' | 'favorites' | 'neverPlayed' | 'hidden';
export type ShelfOrder = 'recent' | 'time' | 'size' | 'title';

type DateInput = string | number | Date;

// ---------------------------------------------------------------------------------------------
// Titles

const COMBINING_MARKS_AFTER_LATIN = /([a-z])[\u0300-\u036f]+/g;
// A run of marks is removed only from its start, so a run after a Greek or Cyrillic letter stays whole.
const COMBINING_MARKS_AFTER_NO_LETTER = /(?<![\p{L}\u0300-\u036f])[\u0300-\u036f]+/gu;
const LETTER_REPLACEMENTS: Record<string, string> = {
  ø: 'o',
  ł: 'l',
  đ: 'd',
  ð: 'd',
  ħ: 'h',
  ı: 'i',
  þ: 'th',
  ß: 'ss',
  œ: 'oe',
  æ: 'ae',
};
const REPLACED_LETTERS = /[øłđðħıþßœæ]/g;
const QUOTE_MARKS = /[’‘ʼ]/g;
const WHITE_SPACE_RUN = /[\s\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+/gu;
const LEADING_NON_ALPHANUMERIC = /^[^\p{L}\p{N}]+/u;
const ARTICLES = ['le ', 'la ', 'les ', "l'"];

// Most titles are plain ASCII: nothing to decompose, replace or compose again.
const PLAIN_ASCII = /^[\x20-\x7e]*$/;
const SPACE_RUN = / {2,}/g;

export function normalizeTitle(title: string): string {
  if (PLAIN_ASCII.test(title)) return title.toLowerCase().replace(SPACE_RUN, ' ').trim();
  return normalizeLatin(title) ?? normalizeTitleFully(title);
}

// French lowercases as the root locale does (only Turkish, Azeri and Lithuanian differ), and the
// locale-free form is several times faster: a large library normalises every title on arrival.
export function normalizeTitleFully(title: string): string {
  return title
    .toLowerCase()
    .normalize('NFD')
    .replace(COMBINING_MARKS_AFTER_LATIN, '$1')
    .replace(COMBINING_MARKS_AFTER_NO_LETTER, '')
    .replace(REPLACED_LETTERS, (letter) => LETTER_REPLACEMENTS[letter])
    .replace(QUOTE_MARKS, "'")
    .replace(WHITE_SPACE_RUN, ' ')
    .trim()
    .normalize('NFC');
}

// A title in Latin letters and common punctuation is normalised a character at a time, each from a
// table filled by the full rules: no character of these ranges changes with its neighbours (they
// hold no combining mark, and no letter whose case depends on the next), so the pieces join into the
// same text, several times faster. Null for a title with any other character.
const LATIN_END = 0x250;
const LATIN_PIECES: (string | undefined)[] = [];
const PUNCTUATION_PIECES = new Map<number, string>();
const COMMON_PUNCTUATION = new Set([0x2bc, 0x2013, 0x2014, 0x2018, 0x2019, 0x201c, 0x201d, 0x2026, 0x2122]);

function isLatinWhiteSpace(code: number): boolean {
  return code === 32 || (code >= 9 && code <= 13) || code === 0xa0;
}

function latinPiece(code: number): string | null {
  let piece = code < LATIN_END ? LATIN_PIECES[code] : PUNCTUATION_PIECES.get(code);
  if (piece === undefined) {
    if (code >= LATIN_END && !COMMON_PUNCTUATION.has(code)) return null;
    piece = normalizeTitleFully(String.fromCharCode(code));
    if (code < LATIN_END) LATIN_PIECES[code] = piece;
    else PUNCTUATION_PIECES.set(code, piece);
  }
  return piece === '' ? null : piece;
}

function normalizeLatin(title: string): string | null {
  let text = '';
  let space = false;
  for (let index = 0; index < title.length; index += 1) {
    const code = title.charCodeAt(index);
    if (isLatinWhiteSpace(code)) {
      space = text !== '';
      continue;
    }
    const piece = latinPiece(code);
    if (piece === null) return null;
    text += space ? ` ${piece}` : piece;
    space = false;
  }
  return text;
}

export function titleSortKey(title: string): string {
  return sortKeyOfNormalized(normalizeTitle(title));
}

function sortKeyOfNormalized(normalized: string): string {
  let key = normalized.replace(LEADING_NON_ALPHANUMERIC, '');
  const article = ARTICLES.find((candidate) => key.startsWith(candidate));
  if (article) key = key.slice(article.length);
  return key.replace(LEADING_NON_ALPHANUMERIC, '');
}

export function titleLetter(sortKey: string): string {
  const first = sortKey.charAt(0);
  return first >= 'a' && first <= 'z' ? first.toUpperCase() : '#';
}

interface TitleRecord {
  normalized: string;
  key: string;
  letter: string;
  bucket: 0 | 1;
}

// Sorting thousands of games on every keystroke must not normalise each title again: one record per
// game object, dropped with the library answer that made it.
const titleRecords = new WeakMap<LibraryGame, TitleRecord>();

function titleRecord(game: LibraryGame): TitleRecord {
  let record = titleRecords.get(game);
  if (!record) {
    const normalized = normalizeTitle(game.title);
    const key = sortKeyOfNormalized(normalized);
    const letter = titleLetter(key);
    record = { normalized, key, letter, bucket: letter === '#' ? 0 : 1 };
    titleRecords.set(game, record);
  }
  return record;
}

// Title keys are compared millions of times when a large library is sorted; an Intl.Collator call
// costs about a microsecond. The keys are lowercase and stripped of Latin accents, so most pairs first
// differ at a plain letter, space or digit, where the collation order is known: space, then digits
// by numeric value, then letters a to z, a prefix before what extends it. Anything else is left to
// the collator (NaN).
const SPACE = 1;
const DIGIT = 2;
const LETTER = 3;

function classOf(code: number): number {
  if (code === 32) return SPACE;
  if (code >= 48 && code <= 57) return DIGIT;
  if (code >= 97 && code <= 122) return LETTER;
  return 0;
}

function isDigitCode(code: number): boolean {
  return code >= 48 && code <= 57;
}

// The value order of two runs of ASCII digits, or NaN when they are equal in value.
function compareDigitRuns(a: string, b: string, start: number): number {
  let endA = start;
  while (endA < a.length && isDigitCode(a.charCodeAt(endA))) endA += 1;
  let endB = start;
  while (endB < b.length && isDigitCode(b.charCodeAt(endB))) endB += 1;
  let fromA = start;
  while (fromA < endA - 1 && a.charCodeAt(fromA) === 48) fromA += 1;
  let fromB = start;
  while (fromB < endB - 1 && b.charCodeAt(fromB) === 48) fromB += 1;
  const lengthA = endA - fromA;
  const lengthB = endB - fromB;
  if (lengthA > 30 || lengthB > 30) return NaN;
  if (lengthA !== lengthB) return lengthA - lengthB;
  for (let index = 0; index < lengthA; index += 1) {
    const difference = a.charCodeAt(fromA + index) - b.charCodeAt(fromB + index);
    if (difference !== 0) return difference;
  }
  return NaN;
}

export function quickKeyOrder(a: string, b: string): number {
  const shorter = Math.min(a.length, b.length);
  let at = 0;
  while (at < shorter && a.charCodeAt(at) === b.charCodeAt(at)) at += 1;
  if (at === a.length && at === b.length) return 0;
  const codeA = at < a.length ? a.charCodeAt(at) : -1;
  const codeB = at < b.length ? b.charCodeAt(at) : -1;
  const classA = codeA < 0 ? -1 : classOf(codeA);
  const classB = codeB < 0 ? -1 : classOf(codeB);
  if (classA === 0 || classB === 0) return NaN;
  // Where the difference sits in a number, the numbers decide; the run must start after an ASCII
  // character, since the collator reads digits of every script into one number.
  let start = at;
  while (start > 0 && isDigitCode(a.charCodeAt(start - 1))) start -= 1;
  if (start > 0 && a.charCodeAt(start - 1) > 127) return NaN;
  if (classA === DIGIT || classB === DIGIT) {
    if (start < at || (classA === DIGIT && classB === DIGIT)) return compareDigitRuns(a, b, start);
  }
  if (classA !== classB) return classA - classB;
  return codeA - codeB;
}

const baseCollator = new Intl.Collator('fr', { numeric: true, sensitivity: 'base' });
const fullCollator = new Intl.Collator('fr', { numeric: true, sensitivity: 'variant' });

function keyOrder(a: string, b: string): number {
  const quick = quickKeyOrder(a, b);
  return Number.isNaN(quick) ? baseCollator.compare(a, b) : quick;
}

export function compareTitles(a: LibraryGame, b: LibraryGame): number {
  const left = titleRecord(a);
  const right = titleRecord(b);
  return (
    left.bucket - right.bucket ||
    keyOrder(left.key, right.key) ||
    fullCollator.compare(a.title, b.title) ||
    a.appId - b.appId
  );
}

// ---------------------------------------------------------------------------------------------
// Orders

const MAX_SIZE = 9223372036854775807n;
const SIZE_TEXT = /^(0|[1-9][0-9]{0,18})$/;

export function installSizeValue(game: LibraryGame): bigint | null {
  if (game.installed !== true || typeof game.installSizeBytes !== 'string') return null;
  if (!SIZE_TEXT.test(game.installSizeBytes)) return null;
  const value = BigInt(game.installSizeBytes);
  return value <= MAX_SIZE ? value : null;
}

export function parseDate(value: DateInput | null | undefined): number | null {
  if (value === null || value === undefined) return null;
  const time = value instanceof Date ? value.getTime() : typeof value === 'number' ? value : Date.parse(value);
  return Number.isFinite(time) ? time : null;
}

// Parsed once per game: the orders, "Reprendre" and the activity block all read it, and a large
// library would otherwise parse each date several times on arrival.
const lastPlayedTimes = new WeakMap<LibraryGame, number | null>();

export function lastPlayedTime(game: LibraryGame): number | null {
  let time = lastPlayedTimes.get(game);
  if (time === undefined) {
    time = parseDate(game.lastPlayed);
    lastPlayedTimes.set(game, time);
  }
  return time;
}

function playtimeValue(game: LibraryGame): number | null {
  return typeof game.playtimeMinutes === 'number' ? game.playtimeMinutes : null;
}

// Larger first; a missing value after every present one.
function compareDescending<T extends number | bigint>(a: T | null, b: T | null): number {
  if (a === null) return b === null ? 0 : 1;
  if (b === null) return -1;
  return a > b ? -1 : a < b ? 1 : 0;
}

const orderKeys: Record<Exclude<ShelfOrder, 'title'>, (game: LibraryGame) => number | bigint | null> = {
  recent: lastPlayedTime,
  time: playtimeValue,
  size: installSizeValue,
};

const comparators: Record<ShelfOrder, (a: LibraryGame, b: LibraryGame) => number> = {
  recent: (a, b) =>
    compareDescending(lastPlayedTime(a), lastPlayedTime(b)) ||
    compareDescending(playtimeValue(a), playtimeValue(b)) ||
    compareTitles(a, b),
  time: (a, b) => compareDescending(playtimeValue(a), playtimeValue(b)) || compareTitles(a, b),
  size: (a, b) => compareDescending(installSizeValue(a), installSizeValue(b)) || compareTitles(a, b),
  title: compareTitles,
};

// The keys are read once per game, not once per comparison: a large library sorts in a few tens
// of milliseconds instead of parsing dates a million times.
const secondaryKeys: Partial<Record<ShelfOrder, (game: LibraryGame) => number | bigint | null>> = {
  recent: playtimeValue,
};

export function sortGames(games: readonly LibraryGame[], order: ShelfOrder): LibraryGame[] {
  if (!(order in orderKeys)) return [...games].sort(comparators[order] ?? compareTitles);
  const primary = orderKeys[order as Exclude<ShelfOrder, 'title'>];
  const secondary = secondaryKeys[order];
  const decorated = games.map((game) => ({ game, first: primary(game), second: secondary ? secondary(game) : null }));
  decorated.sort(
    (a, b) => compareDescending(a.first, b.first) || compareDescending(a.second, b.second) || compareTitles(a.game, b.game),
  );
  return decorated.map((entry) => entry.game);
}

export function missingValueSection(
  sorted: readonly LibraryGame[],
  order: ShelfOrder,
): { start: number; count: number } | null {
  if (order === 'title' || !(order in orderKeys)) return null;
  const keyOf = orderKeys[order];
  const start = sorted.findIndex((game) => keyOf(game) === null);
  if (start <= 0) return null;
  return { start, count: sorted.length - start };
}

export function letterIndex(sorted: readonly LibraryGame[]): Map<string, LibraryGame> {
  const index = new Map<string, LibraryGame>();
  for (const game of sorted) {
    const { letter } = titleRecord(game);
    if (!index.has(letter)) index.set(letter, game);
  }
  return index;
}

// ---------------------------------------------------------------------------------------------
// Search, filters, counts and titles

export function searchTokens(query: string): string[] {
  const normalized = normalizeTitle(query);
  return normalized === '' ? [] : normalized.split(' ');
}

export function searchGames(games: readonly LibraryGame[], query: string): LibraryGame[] {
  const tokens = searchTokens(query);
  if (tokens.length === 0) return [...games];
  return games.filter((game) => {
    const title = titleRecord(game).normalized;
    return tokens.every((token) => title.includes(token));
  });
}

export function filterGames(games: readonly LibraryGame[], filter: ShelfFilter | string): LibraryGame[] {
  switch (filter) {
    case 'installed':
      return games.filter((game) => game.installed === true);
    case 'favorites':
      return games.filter((game) => game.favorite === true);
    case 'neverPlayed':
      return games.filter((game) => game.playtimeMinutes === 0);
    default:
      return [...games];
  }
}

export interface GameCounts {
  all: number;
  installed: number;
  favorites: number;
  neverPlayed: number;
  unknownInstalled: number;
  unknownPlaytime: number;
}

export function countGames(games: readonly LibraryGame[]): GameCounts {
  const counts: GameCounts = { all: games.length, installed: 0, favorites: 0, neverPlayed: 0, unknownInstalled: 0, unknownPlaytime: 0 };
  for (const game of games) {
    if (game.installed === true) counts.installed += 1;
    if (game.installed === null) counts.unknownInstalled += 1;
    if (game.favorite === true) counts.favorites += 1;
    if (game.playtimeMinutes === 0) counts.neverPlayed += 1;
    if (game.playtimeMinutes === null) counts.unknownPlaytime += 1;
  }
  return counts;
}

const filterTitles: Partial<Record<ShelfFilter, string>> = {
  installed: 'Jeux installés',
  favorites: 'Favoris',
  neverPlayed: 'Jeux jamais lancés',
  hidden: 'Jeux masqués',
};

export function shelfTitles(query: string, filter: ShelfFilter | string): { back: string; title: string } {
  if (searchTokens(query).length > 0) {
    const title = `Résultats pour « ${query.trim()} »`;
    return { back: title, title };
  }
  const named = filterTitles[filter as ShelfFilter];
  return named ? { back: named, title: named } : { back: 'Bibliothèque', title: 'Tous mes jeux' };
}

// The first games of the order `recent` among those with a last play, without sorting them all.
export function resumeGames(games: readonly LibraryGame[], limit = 3): LibraryGame[] {
  const best: LibraryGame[] = [];
  for (const game of games) {
    if (game.lastPlayed === null || game.lastPlayed === undefined) continue;
    if (best.length === limit && comparators.recent(game, best[limit - 1]) >= 0) continue;
    let at = best.length;
    while (at > 0 && comparators.recent(game, best[at - 1]) < 0) at -= 1;
    best.splice(at, 0, game);
    if (best.length > limit) best.pop();
  }
  return best;
}

// ---------------------------------------------------------------------------------------------
// Playtimes, install state, counts

export function pluralize(n: number, singular: string, plural: string): string {
  return n < 2 ? singular : plural;
}

export function formatPlaytime(minutes: number): string {
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours} h` : `${hours} h ${String(rest).padStart(2, '0')}`;
}

export function playtimeText(game: LibraryGame): string {
  if (game.playtimeMinutes === null || game.playtimeMinutes === undefined) return 'Temps inconnu';
  if (game.playtimeMinutes === 0) return 'Jamais lancé';
  return formatPlaytime(game.playtimeMinutes);
}

export type InstallKey = 'on' | 'off' | 'unknown';

const installLabels: Record<InstallKey, string> = { on: 'Installé', off: 'Pas installé', unknown: 'État inconnu' };

export function installStatus(game: LibraryGame): { key: InstallKey; label: string } {
  const key: InstallKey = game.installed === true ? 'on' : game.installed === false ? 'off' : 'unknown';
  return { key, label: game.inAccount === false ? 'Absent du compte' : installLabels[key] };
}

const countFormat = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 0 });
const percentFormat = new Intl.NumberFormat('fr-FR', { style: 'percent', maximumFractionDigits: 0 });
const oneDecimalFormat = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 1 });

export function formatCount(n: number): string {
  return countFormat.format(n);
}

export function formatPercent(p: number): string {
  return percentFormat.format(p / 100);
}

export function formatDecimal(n: number): string {
  return oneDecimalFormat.format(n);
}

// ---------------------------------------------------------------------------------------------
// Sizes

const SIZE_UNITS: [bigint, string][] = [
  [10n ** 18n, 'Eo'],
  [10n ** 15n, 'Po'],
  [10n ** 12n, 'To'],
  [10n ** 9n, 'Go'],
  [10n ** 6n, 'Mo'],
  [10n ** 3n, 'Ko'],
  [1n, 'o'],
];

export function formatSize(bytes: bigint | number): string {
  const value = typeof bytes === 'bigint' ? bytes : BigInt(Math.max(0, Math.trunc(bytes)));
  let index = SIZE_UNITS.findIndex(([unit]) => unit <= value);
  if (index < 0) index = SIZE_UNITS.length - 1;
  let [unit, name] = SIZE_UNITS[index];
  let tenths = (value * 10n + unit / 2n) / unit;
  // 999,95 Ko rounds to 1 000,0 Ko: that is written as 1 Mo instead.
  if (tenths >= 10000n && index > 0) {
    [unit, name] = SIZE_UNITS[index - 1];
    tenths = (value * 10n + unit / 2n) / unit;
  }
  return `${oneDecimalFormat.format(Number(tenths) / 10)} ${name}`;
}

export function sizeText(game: LibraryGame): string | null {
  const value = installSizeValue(game);
  if (value !== null) return `Taille : ${formatSize(value)}`;
  return game.installed === true ? 'Taille indisponible' : null;
}

// ---------------------------------------------------------------------------------------------
// Dates and times, in the computer's time zone

const UNKNOWN_DATE = 'date inconnue';
const UNKNOWN_TIME = 'heure inconnue';
const DAY_MS = 86_400_000;

const shortDateFormat = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'short' });
const shortDateYearFormat = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'short', year: 'numeric' });
const clockFormat = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' });

export function formatShortDate(date: DateInput, now: DateInput = Date.now()): string {
  const time = parseDate(date);
  if (time === null) return UNKNOWN_DATE;
  const nowTime = parseDate(now) ?? Date.now();
  const sameYear = new Date(time).getFullYear() === new Date(nowTime).getFullYear();
  return (sameYear ? shortDateFormat : shortDateYearFormat).format(time);
}

export function formatClock(date: DateInput): string {
  const time = parseDate(date);
  return time === null ? UNKNOWN_TIME : clockFormat.format(time);
}

export function formatDateTime(date: DateInput, now: DateInput = Date.now()): string {
  const time = parseDate(date);
  if (time === null) return UNKNOWN_DATE;
  return `${formatShortDate(time, now)} à ${formatClock(time)}`;
}

function localMidnight(time: number): number {
  const day = new Date(time);
  return new Date(day.getFullYear(), day.getMonth(), day.getDate()).getTime();
}

export function isSameLocalDay(a: DateInput, b: DateInput): boolean {
  const left = parseDate(a);
  const right = parseDate(b);
  return left !== null && right !== null && localMidnight(left) === localMidnight(right);
}

export function formatRelativeDay(date: DateInput, now: DateInput = Date.now()): string {
  const time = parseDate(date);
  if (time === null) return UNKNOWN_DATE;
  const nowTime = parseDate(now) ?? Date.now();
  // Midnights rounded to whole days, so a change to or from summer time moves nothing.
  const days = Math.round((localMidnight(nowTime) - localMidnight(time)) / DAY_MS);
  if (days <= 0) return 'aujourd’hui';
  if (days === 1) return 'hier';
  if (days < 7) return `il y a ${days} jours`;
  return formatShortDate(time, nowTime);
}

export function lastPlayedText(game: LibraryGame, now: DateInput = Date.now()): string {
  if (game.lastPlayed !== null && game.lastPlayed !== undefined && parseDate(game.lastPlayed) !== null) {
    return `Dernière partie ${formatRelativeDay(game.lastPlayed, now)}`;
  }
  if (game.lastPlayed === null && game.playtimeMinutes === 0) return 'Jamais lancé';
  return 'Dernière partie inconnue';
}

// ---------------------------------------------------------------------------------------------
// Synchronisation status texts

export const STALE_AFTER_MS = 86_400_000;

export interface SyncOutcomeLike {
  ok: boolean;
  kind?: string | null;
}

export type SyncNoticeKind = 'offline' | 'notLoaded' | 'previousFailure' | 'stale';

export interface SyncSummary {
  label: string;
  offline: boolean;
  action: string;
  notice: { kind: SyncNoticeKind; title: string; text: string } | null;
}

type SyncLibrary = Pick<Library, 'offline' | 'updatedAt' | 'lastAttemptAt' | 'lastErrorKind'>;

const errorReasons: Record<string, string> = {
  steamNetwork: 'connexion à Steam impossible',
  steamTimeout: 'Steam n’a pas répondu à temps',
  steamUnavailable: 'service Steam indisponible',
  steamRateLimited: 'Steam limitait les demandes',
  steamKeyRejected: 'clé Web API refusée',
  steamIdRejected: 'identifiant refusé',
  steamAccessDenied: 'accès aux jeux refusé',
  gamesNotVisible: 'Steam n’a fourni aucun jeu',
  steamResponseInvalid: 'réponse de Steam inattendue',
  apiKeyMissing: 'clé Web API absente',
  secureStorageUnavailable: 'coffre sécurisé du système indisponible',
};

export function errorReason(kind: string | null | undefined): string {
  return (kind && Object.hasOwn(errorReasons, kind) ? errorReasons[kind] : null) ?? 'erreur inattendue';
}

export function lastAttemptFailed(library: SyncLibrary): boolean {
  if (!library.lastErrorKind || !library.lastAttemptAt) return false;
  if (!library.updatedAt) return true;
  const attempt = parseDate(library.lastAttemptAt);
  const update = parseDate(library.updatedAt);
  return attempt !== null && update !== null && attempt > update;
}

export function syncSummary(
  library: SyncLibrary,
  options: {
    syncing: boolean;
    outcome: SyncOutcomeLike | null;
    localStatus: Pick<LocalSteamStatus, 'state' | 'checkedAt'> | null;
    now?: DateInput;
  },
): SyncSummary {
  const { syncing, outcome, localStatus } = options;
  const now = parseDate(options.now ?? Date.now()) ?? Date.now();
  const updatedAt = library.updatedAt;
  const updateTime = parseDate(updatedAt);
  const offline = library.offline === true || (outcome !== null && !outcome.ok && outcome.kind === 'steamNetwork');
  const stale = updateTime !== null && now - updateTime > STALE_AFTER_MS;
  const updated = updatedAt ? formatDateTime(updatedAt, now) : null;

  let label: string;
  if (syncing) label = 'Mise à jour…';
  else if (outcome?.ok && updatedAt && !stale)
    label = `À jour · ${isSameLocalDay(updatedAt, now) ? formatClock(updatedAt) : updated}`;
  else if (offline) label = updated ? `Hors ligne · données du ${updated}` : 'Hors ligne';
  else label = updated ? `Données du ${updated}` : 'Liste de vos jeux Steam non chargée';

  const action =
    outcome && !outcome.ok && !syncing ? 'Échec · Réessayer' : updatedAt ? 'Actualiser' : 'Charger mes jeux';

  let notice: SyncSummary['notice'] = null;
  if (offline) {
    let text = updated
      ? `La liste et les temps de jeu datent du ${updated}.`
      : 'La liste de vos jeux Steam n’a pas encore pu être chargée.';
    if (localStatus?.state === 'complete' && localStatus.checkedAt) {
      text += ` Installations vérifiées le ${formatDateTime(localStatus.checkedAt, now)}.`;
    }
    notice = { kind: 'offline', title: 'Vous êtes hors ligne.', text };
  } else if (!updatedAt) {
    let text =
      'Seuls les jeux trouvés sur cet ordinateur sont affichés. Trelm ne sait pas encore s’ils appartiennent à ce compte Steam.';
    if (library.lastErrorKind && library.lastAttemptAt) {
      text += ` Dernière tentative le ${formatDateTime(library.lastAttemptAt, now)} : ${errorReason(library.lastErrorKind)}.`;
    }
    notice = { kind: 'notLoaded', title: 'Liste de vos jeux Steam non chargée.', text };
  } else if (outcome === null && lastAttemptFailed(library)) {
    notice = {
      kind: 'previousFailure',
      title: 'La dernière mise à jour a échoué.',
      text: `Tentative du ${formatDateTime(library.lastAttemptAt as string, now)} : ${errorReason(library.lastErrorKind)}. La liste affichée date du ${updated}.`,
    };
  } else if (stale) {
    notice = {
      kind: 'stale',
      title: 'Liste peut-être périmée.',
      text: `La liste de vos jeux date du ${updated}. Actualisez-la pour voir les changements récents.`,
    };
  }
  return { label, offline, action, notice };
}
