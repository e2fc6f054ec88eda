// "Temps de jeu" of a game page: Steam's total and recent playtime, then the periods the program
// measured for that game, newest first.

import { useState } from 'react';
import { Link } from 'react-router';
import type { Library, LibraryGame, TrackingState } from '../ipc/commands';
import { formatClock, formatDateTime, formatPlaytime, formatShortDate } from '../formats';
import { useTracking, type TrackingStatus } from '../state/tracking';
import { measuredEntries, type MeasuredEntry } from './months';

const FIRST_ENTRIES = 6;

function dateAndClock(date: string | number, now: number): string {
  return `${formatShortDate(date, now)} ${formatClock(date)}`;
}

// "… depuis le 3 nov. Pas encore …": a short date that ends with its own full stop takes no other.
export function sentenceEnd(text: string): string {
  return text.endsWith('.') ? text : `${text}.`;
}

function unattributedNote(entry: MeasuredEntry, now: number): string | null {
  if (entry.unattributed <= 0 || entry.minutes === null) return null;
  const lead = entry.unattributed >= entry.minutes ? 'Sur ' : `Dont ${formatPlaytime(entry.unattributed)} sur `;
  const months = entry.monthSpan > 2 ? 'plusieurs mois' : 'deux mois';
  const from = entry.playedFrom !== null ? ` (partie possible dès le ${dateAndClock(entry.playedFrom, now)})` : '';
  return `${lead}${months}${from} : pas compté dans la frise`;
}

function MeasuredList({
  game,
  source,
  tracking,
  now,
}: {
  game: LibraryGame;
  source: Library['source'];
  tracking: TrackingStatus;
  now: number;
}) {
  const [all, setAll] = useState(false);
  if (source === 'demo') return <p className="muted">Dans la démo, Trelm ne mesure aucun temps de jeu.</p>;
  if (tracking.status === 'error') {
    return (
      <p className="muted">
        Trelm n’a pas pu lire l’état du suivi. Vous pouvez réessayer dans les <Link to="/reglages">réglages</Link>.
      </p>
    );
  }
  if (tracking.status !== 'ready') {
    return (
      <p role="status" className="muted">
        Chargement du suivi…
      </p>
    );
  }
  const value: TrackingState = tracking.value;
  const entries = measuredEntries(value.intervals, game.appId);
  const own = value.intervals.filter((interval) => interval.appId === game.appId);
  const measured = own.reduce((sum, interval) => sum + (interval.minutes ?? 0), 0);
  const notMeasured =
    value.periods.length > 0 &&
    own.every((interval) => interval.minutes !== null) &&
    typeof game.playtimeMinutes === 'number' &&
    measured < game.playtimeMinutes
      ? game.playtimeMinutes - measured
      : null;

  let status = null;
  if (value.enabledSince === null) {
    status = (
      <p className="muted">
        {entries.length === 0
          ? 'Le suivi est désactivé : Trelm ne mesure pas votre temps de jeu. Vous pouvez l’activer dans les'
          : 'Le suivi est désactivé : ces mesures sont conservées. Vous pouvez le réactiver dans les'}{' '}
        <Link to="/reglages">réglages</Link>.
      </p>
    );
  } else if (entries.length === 0) {
    status = (
      <p className="muted">
        {sentenceEnd(`Suivi actif depuis le ${formatShortDate(value.enabledSince, now)}`)} Pas encore de temps mesuré pour ce jeu.
      </p>
    );
  }
  const shown = all ? entries : entries.slice(0, FIRST_ENTRIES);
  return (
    <>
      {status}
      {entries.length > 0 || notMeasured !== null ? (
        <ul className="intervals">
          {shown.map((entry) => {
            const note = entry.minutes === null ? 'Le compteur de Steam a baissé' : unattributedNote(entry, now);
            return (
              <li key={`${entry.from}-${entry.to}`} className={entry.minutes === null ? 'iv iv-unknown' : 'iv'}>
                <span className="iv-when">
                  Du {dateAndClock(entry.from, now)} au {dateAndClock(entry.to, now)}
                </span>
                <span className="iv-what">
                  {entry.minutes === null ? 'Temps inconnu' : <span className="num">+{formatPlaytime(entry.minutes)}</span>}
                </span>
                {note ? <span className="iv-note">{note}</span> : null}
              </li>
            );
          })}
          {notMeasured !== null ? (
            <li className="iv iv-before">
              <span className="iv-when">Non mesuré par Trelm</span>
              <span className="iv-what">
                <span className="num">{formatPlaytime(notMeasured)}</span>
              </span>
              <span className="iv-note">Compté par Steam, sans date</span>
            </li>
          ) : null}
        </ul>
      ) : null}
      {entries.length > FIRST_ENTRIES ? (
        <button type="button" className="btn btn-ghost btn-sm iv-more" aria-expanded={all} onClick={() => setAll((open) => !open)}>
          {all ? 'Afficher moins' : `Voir les ${entries.length} périodes`}
        </button>
      ) : null}
    </>
  );
}

export function PlaytimeSection({ game, library }: { game: LibraryGame; library: Library }) {
  const { tracking } = useTracking();
  const now = Date.now();
  const total = game.playtimeMinutes;
  const steam = library.source === 'steam';
  let big: { text: string; className: string };
  let line: string;
  if (total === null) {
    big = { text: 'Temps inconnu', className: 'big-num is-unknown' };
    line =
      steam && game.inAccount === false
        ? 'Steam ne liste pas ce jeu dans votre compte : Trelm ne connaît pas son temps de jeu.'
        : steam && game.inAccount === null
          ? 'Trelm ne sait pas si ce jeu appartient à ce compte : il ne connaît pas son temps de jeu.'
          : 'Steam ne fournit pas votre temps de jeu pour ce jeu.';
  } else if (total === 0) {
    big = { text: 'Jamais lancé', className: 'big-num' };
    line = 'Aucune partie enregistrée par Steam.';
  } else {
    big = { text: formatPlaytime(total), className: 'big-num num' };
    line = 'Au total, selon Steam.';
  }
  const hasIntervals =
    steam && tracking.status === 'ready' && tracking.value.intervals.some((interval) => interval.appId === game.appId);
  const notConfirmed = steam && game.inAccount !== true;
  let sourceLine: string;
  if (library.source === 'demo') sourceLine = 'Données de démo : ce jeu et ces chiffres sont inventés.';
  else if (notConfirmed) sourceLine = 'Trouvé sur cet ordinateur, sans donnée Steam pour ce compte.';
  else if (game.playerDataUpdatedAt) sourceLine = `Steam, données du ${formatDateTime(game.playerDataUpdatedAt, now)}.`;
  else sourceLine = 'Steam, date des données inconnue.';

  return (
    <section aria-labelledby="playtime-title">
      <h2 id="playtime-title" className="h2">
        Temps de jeu
      </h2>
      <p className={big.className}>{big.text}</p>
      <p className="muted">{line}</p>
      {game.recentPlaytimeMinutes !== null ? (
        <p className="muted">
          {game.playerDataUpdatedAt
            ? `Pendant les deux semaines précédant le ${formatDateTime(game.playerDataUpdatedAt, now)}`
            : 'Pendant les deux semaines précédant la mise à jour des données, à une date inconnue'}{' '}
          : {formatPlaytime(game.recentPlaytimeMinutes)}, selon Steam.
        </p>
      ) : null}
      {(total !== null && total > 0) || hasIntervals ? (
        <>
          <h3 className="h3">Mesuré par Trelm</h3>
          <MeasuredList game={game} source={library.source} tracking={tracking} now={now} />
        </>
      ) : null}
      <p className="source">{sourceLine}</p>
    </section>
  );
}
