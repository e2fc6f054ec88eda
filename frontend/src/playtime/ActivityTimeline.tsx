// "Vos 12 derniers mois": one bar per month of the playtime the program measured, how complete each
// month's measure is, the detail of the selected month and a total line from Steam's figures.

import { useMemo, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { Link } from 'react-router';
import type { Library, LibraryGame, TrackingInterval, TrackingState } from '../ipc/commands';
import {
  formatClock,
  formatDateTime,
  formatPlaytime,
  formatRelativeDay,
  formatShortDate,
  lastPlayedTime,
  parseDate,
} from '../formats';
import { useGameNavigation } from '../game/navigation';
import { useLibrary } from '../state/library';
import { useTracking } from '../state/tracking';
import { sentenceEnd } from './PlaytimeSection';
import { barHeight, lastTwelveMonths, monthResult, playSpan, type Month, type MonthResult } from './months';

const OFFER =
  'Trelm relève le temps de jeu donné par Steam tant qu’il est ouvert. Rien n’est mesuré avant l’activation. Le temps joué quand Trelm est fermé est compté au relevé suivant, sans date précise. Les mesures restent sur cet ordinateur.';
const NO_DETAIL = ' Steam ne donne pas le détail mois par mois.';

// "aujourd’hui à 10:00", "hier à 10:00", else "le 3 nov. à 10:00".
export function readingText(date: string, now: number): string {
  const day = formatRelativeDay(date, now);
  if (day === 'aujourd’hui' || day === 'hier') return `${day} à ${formatClock(date)}`;
  return `le ${formatDateTime(date, now)}`;
}

function activationText(date: string, now: number): string {
  return formatRelativeDay(date, now) === 'aujourd’hui' ? `aujourd’hui à ${formatClock(date)}` : `le ${formatShortDate(date, now)}`;
}

// The status line while tracking is on; a short activation date ends with its own full stop.
export function trackingLine(value: Pick<TrackingState, 'enabledSince' | 'lastReadingAt'>, now: number): string {
  const since = sentenceEnd(`Trelm mesure votre temps de jeu depuis ${activationText(value.enabledSince ?? '', now)}`);
  return `${since} ${
    value.lastReadingAt
      ? `Dernier relevé ${readingText(value.lastReadingAt, now)}.`
      : 'Le premier relevé aura lieu à la prochaine mise à jour de votre bibliothèque Steam.'
  }`;
}

function jeux(n: number): string {
  return n > 1 ? 'jeux' : 'jeu';
}

export function totalLine(games: readonly LibraryGame[]): string {
  const known = games.filter((game) => typeof game.playtimeMinutes === 'number');
  let text: string;
  if (known.length === 0) text = 'Steam ne donne le temps de jeu d’aucun jeu.';
  else {
    const sum = known.reduce((total, game) => total + (game.playtimeMinutes as number), 0);
    text = `${formatPlaytime(sum)} de jeu en tout selon Steam, sur ${known.length} ${jeux(known.length)}.`;
  }
  const unknownPlaytime = games.filter((game) => game.inAccount !== false && game.playtimeMinutes === null).length;
  if (unknownPlaytime > 0) text += ` Temps inconnu pour ${unknownPlaytime} ${jeux(unknownPlaytime)}.`;
  const installKnown = games.filter((game) => game.installed !== null);
  if (installKnown.length === 0) return `${text} État d’installation inconnu.`;
  const installed = games.filter((game) => game.installed === true).length;
  const unknownInstall = games.length - installKnown.length;
  return `${text} ${installed}${installed > 1 ? ' jeux installés' : ' jeu installé'} sur ${games.length}${unknownInstall > 0 ? `, état d’installation inconnu pour ${unknownInstall}` : ''}.`;
}

interface Names {
  game: (appId: number) => LibraryGame | undefined;
  hidden: ReadonlySet<number>;
}

function intervalGameName(interval: TrackingInterval, names: Names): string {
  if (names.hidden.has(interval.appId)) return 'un jeu masqué';
  return names.game(interval.appId)?.title ?? `Jeu n° ${interval.appId}`;
}

// The messages of a month, in order, as texts: those before the list of games and those after it
// (the game names of the last line are drawn apart).
export function monthMessages(
  month: Month,
  result: MonthResult,
  context: { demo: boolean; tracking: Pick<TrackingState, 'enabledSince' | 'periods'> | null; now: number; names: Names },
): { before: string[]; after: string[] } {
  const { demo, tracking, now, names } = context;
  if (result.coverage === 'none') {
    if (demo) return { before: [`Dans la démo, Trelm ne mesure aucun temps de jeu.${NO_DETAIL}`], after: [] };
    const periods = tracking?.periods ?? [];
    const startText = periods[0]?.from ?? tracking?.enabledSince ?? null;
    const start = startText ? parseDate(startText) : null;
    let text: string;
    const lastTo = periods.length > 0 ? parseDate(periods[periods.length - 1].to) : null;
    if (start === null) text = 'Le suivi est désactivé.';
    else if (month.end <= start) text = 'Le suivi n’était pas encore activé.';
    else if (tracking?.enabledSince === null && lastTo !== null && month.start > lastTo) text = 'Le suivi est désactivé.';
    else text = 'Le suivi était désactivé.';
    return { before: [text + NO_DETAIL], after: [] };
  }
  const messages: string[] = [];
  if (result.waitingSince) {
    messages.push(
      `Suivi activé ${readingText(result.waitingSince, now)}. Le premier relevé aura lieu à la prochaine mise à jour de votre bibliothèque Steam.`,
    );
  }
  for (const from of result.started) {
    messages.push(`Premier relevé ${readingText(from, now)} : c’est le point de départ, le temps joué avant n’est pas mesuré.`);
  }
  for (const to of result.stopped) messages.push(`Dernier relevé ${readingText(to, now)}, puis le suivi a été désactivé.`);
  if (result.pendingSince) {
    messages.push(`Aucun relevé depuis ${readingText(result.pendingSince, now)} : le temps joué depuis sera compté au prochain relevé.`);
  }
  if (messages.length === 0) {
    if (month.current) messages.push('Mois en cours.');
    else if (result.byGame.length === 0 && result.crossing.length === 0 && result.unknown.length === 0) {
      messages.push('Aucun temps mesuré ce mois-ci.');
    }
  }
  const after: string[] = [];
  for (const interval of result.crossing) {
    const span = playSpan(interval);
    after.push(
      `${formatPlaytime(interval.minutes ?? 0)} de plus sur ${intervalGameName(interval, names)}, jouées entre le ${formatDateTime(span?.start ?? interval.startedAt, now)} et le ${formatDateTime(interval.endedAt, now)}. Trelm ne sait pas sur quel mois les compter.`,
    );
  }
  for (const interval of result.unknown) {
    after.push(
      `Temps inconnu sur ${intervalGameName(interval, names)} entre le ${formatDateTime(interval.startedAt, now)} et le ${formatDateTime(interval.endedAt, now)} : le compteur de Steam a baissé.`,
    );
  }
  return { before: messages, after };
}

// The games last played in each month, latest first, in one walk of the games.
function lastPlayedByMonth(games: readonly LibraryGame[], months: readonly Month[]): LibraryGame[][] {
  const buckets: { game: LibraryGame; time: number }[][] = months.map(() => []);
  const first = months[0].start;
  const last = months[months.length - 1].end;
  for (const game of games) {
    const time = lastPlayedTime(game);
    if (time === null || time < first || time >= last) continue;
    const index = months.findIndex((month) => time >= month.start && time < month.end);
    if (index >= 0) buckets[index].push({ game, time });
  }
  return buckets.map((bucket) => bucket.sort((a, b) => b.time - a.time).map((entry) => entry.game));
}

export function ActivityTimeline({ library, hiddenIds }: { library: Library; hiddenIds: ReadonlySet<number> }) {
  const { source } = useLibrary();
  const tracking = useTracking();
  const navigation = useGameNavigation();
  const heading = useRef<HTMLHeadingElement>(null);
  const now = Date.now();
  const demo = source === 'demo';
  const value = tracking.tracking.status === 'ready' ? tracking.tracking.value : null;
  const games = useMemo(
    () => (hiddenIds.size === 0 ? library.games : library.games.filter((game) => !hiddenIds.has(game.appId))),
    [library.games, hiddenIds],
  );
  const byId = useMemo(() => new Map(library.games.map((game) => [game.appId, game])), [library.games]);
  const months = useMemo(() => lastTwelveMonths(now), [Math.floor(now / 60_000)]); // eslint-disable-line react-hooks/exhaustive-deps
  const results = useMemo(
    () =>
      months.map((month) =>
        demo || !value ? emptyResult() : monthResult(month, value, now),
      ),
    [months, demo, value], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const [selected, setSelected] = useState<string | null>(null);
  const account = `${source}:${library.source}`;
  const [selectionKey, setSelectionKey] = useState(account);
  if (selectionKey !== account) {
    setSelectionKey(account);
    setSelected(null);
  }
  const lastPlayed = useMemo(() => lastPlayedByMonth(games, months), [months, games]);
  const total = useMemo(() => totalLine(games), [games]);

  const largest = Math.max(1, ...results.map((result) => result.minutes));
  const selectedIndex = Math.max(0, months.findIndex((month) => month.key === selected));
  const index = selected === null ? months.length - 1 : selectedIndex;
  const drawn = demo || value !== null;

  let status: ReactNode;
  if (demo) status = 'Dans la démo, Trelm ne mesure aucun temps de jeu. Seule la dernière partie de chaque jeu est connue.';
  else if (tracking.tracking.status === 'error') {
    status = (
      <>
        Trelm n’a pas pu lire l’état du suivi du temps de jeu. Vous pouvez réessayer dans les <Link to="/reglages">réglages</Link>.
      </>
    );
  } else if (!value) status = <span role="status">Chargement du suivi…</span>;
  else if (value.enabledSince === null) {
    status =
      value.periods.length > 0
        ? 'Le suivi est désactivé. Les mesures déjà faites restent affichées.'
        : 'Le suivi est désactivé. Trelm ne connaît que la dernière partie de chaque jeu, donnée par Steam.';
  } else {
    status = trackingLine(value, now);
  }

  const open = (appId: number) => navigation.openGame(appId);
  // Not a <button>: a button is laid out as one block, so a long title would leave the sentence
  // as a box of its own instead of wrapping with it.
  const gameButton = (game: LibraryGame) => (
    <span
      role="button"
      tabIndex={0}
      className="link link-inline"
      onClick={() => open(game.appId)}
      onKeyDown={(event) => {
        if (event.key === 'Enter') open(game.appId);
        else if (event.key !== ' ') return;
        event.preventDefault();
      }}
      onKeyUp={(event) => {
        if (event.key === ' ') open(game.appId);
      }}
    >
      {game.title}
    </span>
  );

  const enable = async () => {
    if (await tracking.setEnabled(true)) heading.current?.focus({ preventScroll: true });
  };

  return (
    <section className="activity" aria-labelledby="activity-title">
      <div className="activity-head">
        <h2 id="activity-title" ref={heading} className="h2" tabIndex={-1}>
          Vos 12 derniers mois
        </h2>
        <p className="muted small">{status}</p>
      </div>
      {drawn ? (
        <>
          <div className="activity-chart">
            <div className="frise" role="group" aria-label="Douze derniers mois">
              {months.map((month, position) => {
                const result = results[position];
                const height = barHeight(result.minutes, largest);
                const played = lastPlayed[position];
                const parts = [
                  month.name,
                  result.coverage === 'none' ? 'pas d’historique' : `${formatPlaytime(result.minutes)} mesurées`,
                ];
                if (result.coverage === 'partial') parts.push('mois incomplet');
                if (played.length > 0) parts.push(`dernière partie de ${played.length} ${jeux(played.length)}`);
                return (
                  <button
                    key={month.key}
                    type="button"
                    className={`fm fm-${result.coverage}${position === index ? ' is-sel' : ''}`}
                    aria-pressed={position === index}
                    aria-label={parts.join(', ')}
                    onClick={() => setSelected(month.key)}
                  >
                    <span className="fm-plot">
                      {height !== null ? <span className="fm-bar" style={{ '--h': `${height}%` } as CSSProperties} /> : null}
                    </span>
                    <span className="fm-dots">
                      {played.slice(0, 3).map((game) => (
                        <i key={game.appId} />
                      ))}
                    </span>
                    {/* Drawn by the style sheet: the button's name spells the month out. */}
                    <span className="fm-letter" aria-hidden="true" data-text={month.letter} />
                    {month.year ? <span className="fm-year" aria-hidden="true" data-text={month.year} /> : null}
                  </button>
                );
              })}
            </div>
            <ul className="legend" aria-label="Légende">
              <li>
                <i className="lg-bar" />
                Temps mesuré
              </li>
              <li>
                <i className="lg-partial" />
                Mois incomplet
              </li>
              <li>
                <i className="lg-none" />
                Pas d’historique
              </li>
              <li>
                <i className="lg-dot" />
                Dernière partie d’un jeu
              </li>
            </ul>
          </div>
          {!demo && value && value.enabledSince === null ? (
            <div className="track-offer">
              <p className="muted">
                <strong>Mesurer votre temps de jeu</strong> {OFFER}
              </p>
              <button type="button" className="btn btn-primary btn-sm" aria-busy={tracking.pending} onClick={() => void enable()}>
                Activer le suivi
              </button>
            </div>
          ) : null}
          <MonthDetail
            month={months[index]}
            result={results[index]}
            played={lastPlayed[index]}
            demo={demo}
            tracking={value}
            now={now}
            names={{ game: (appId) => byId.get(appId), hidden: hiddenIds }}
            gameButton={gameButton}
          />
        </>
      ) : null}
      {games.length > 0 ? <p className="activity-total">{total}</p> : null}
    </section>
  );
}

function emptyResult(): MonthResult {
  return {
    coverage: 'none',
    minutes: 0,
    byGame: [],
    crossing: [],
    unknown: [],
    started: [],
    stopped: [],
    pendingSince: null,
    waitingSince: null,
  };
}

function MonthDetail({
  month,
  result,
  played,
  demo,
  tracking,
  now,
  names,
  gameButton,
}: {
  month: Month;
  result: MonthResult;
  played: LibraryGame[];
  demo: boolean;
  tracking: TrackingState | null;
  now: number;
  names: Names;
  gameButton: (game: LibraryGame) => ReactNode;
}) {
  const messages = monthMessages(month, result, { demo, tracking, now, names });
  const shownGames = result.byGame.filter((entry) => !names.hidden.has(entry.appId));
  const hiddenMinutes = result.byGame
    .filter((entry) => names.hidden.has(entry.appId))
    .reduce((total, entry) => total + entry.minutes, 0);
  return (
    <div className="month-detail" aria-live="polite">
      <div className="md-head">
        <strong>{month.name}</strong>
        {result.coverage === 'partial' ? <span className="tag tag-partial">Mois incomplet</span> : null}
        {result.coverage === 'none' ? <span className="tag tag-none">Pas d’historique</span> : null}
        {result.coverage !== 'none' ? <span className="md-total num">{formatPlaytime(result.minutes)}</span> : null}
      </div>
      {messages.before.map((text, position) => (
        <p key={position} className="muted">
          {text}
        </p>
      ))}
      {shownGames.length > 0 || hiddenMinutes > 0 ? (
        <ul className="split" aria-label={`Temps mesuré par jeu en ${month.name.toLocaleLowerCase('fr')}`}>
          {shownGames.map((entry) => {
            const game = names.game(entry.appId);
            return (
              <li key={entry.appId}>
                {game ? gameButton(game) : `Jeu n° ${entry.appId}`} <span className="num">{formatPlaytime(entry.minutes)}</span>
              </li>
            );
          })}
          {hiddenMinutes > 0 ? (
            <li>
              Jeux masqués <span className="num">{formatPlaytime(hiddenMinutes)}</span>
            </li>
          ) : null}
        </ul>
      ) : null}
      {messages.after.map((text, position) => (
        <p key={position} className="muted md-aside">
          {text}
        </p>
      ))}
      {played.length > 0 ? (
        <p className="md-last">
          Dernière partie ce mois-ci :{' '}
          {played.map((game, position) => (
            <span key={game.appId}>
              {position > 0 ? ', ' : null}
              {gameButton(game)}
            </span>
          ))}
          .
        </p>
      ) : null}
    </div>
  );
}

