// The achievements section of a game page: the cached view read first, one refresh without force
// when it asks for one, the icon scope held while the section shows this game for this account, and
// the preview, filters and steps of the full list.

import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import {
  getAchievements,
  isCommandError,
  refreshAchievements,
  setAchievementIconScope,
  type AchievementHighlight,
  type AchievementItem,
  type AchievementsState,
  type LaunchSource,
  type LibraryAchievements,
} from '../ipc/commands';
import { formatCount, formatDateTime, formatShortDate } from '../formats';
import { Icon } from '../components/Icon';
import { MediaImage } from '../media/MediaImage';
import { titleHue } from '../media/art';

export const ICON_SCOPE_KEY = 'trelm-achievement-icon-scope-sequence';
export const LIST_LIMIT = 200;
export const LIST_STEP = 100;

const TEXTS = {
  readFailed: 'Les succès n’ont pas pu être lus. Réessayez.',
  refreshFailed: 'Les succès n’ont pas pu être actualisés. Réessayez.',
  notSaved: 'Ces données ne sont pas enregistrées sur cet ordinateur : l’espace prévu pour les succès est plein.',
};

// ---------------------------------------------------------------------------------------------
// Icon-scope tokens: strictly increasing in a tab, across reloads and a clock set back

let counter = Date.now() * 1000;

export function nextIconScopeToken(): number {
  let storage: Storage | null = null;
  try {
    storage = window.sessionStorage;
    const stored = storage.getItem(ICON_SCOPE_KEY);
    if (stored !== null && /^\d+$/.test(stored)) {
      const value = Number(stored);
      if (Number.isSafeInteger(value)) counter = Math.max(counter, value);
    }
  } catch {
    storage = null;
  }
  counter += 1;
  try {
    storage?.setItem(ICON_SCOPE_KEY, String(counter));
  } catch {
    // Without the storage the counter alone keeps this page's tokens increasing.
  }
  return counter;
}

// ---------------------------------------------------------------------------------------------
// Order, preview and counts

function compareIds(a: AchievementItem['id'], b: AchievementItem['id']): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  const left = String(a);
  const right = String(b);
  return left < right ? -1 : left > right ? 1 : 0;
}

function rank(item: AchievementItem): number {
  if (item.status === 'unlocked') return 0;
  if (item.hidden) return 3;
  return item.status === 'locked' ? 1 : 2;
}

export function orderAchievements(items: readonly AchievementItem[]): AchievementItem[] {
  return [...items].sort((a, b) => {
    const byRank = rank(a) - rank(b);
    if (byRank !== 0) return byRank;
    if (a.status === 'unlocked') {
      if (a.unlockedAt && !b.unlockedAt) return -1;
      if (!a.unlockedAt && b.unlockedAt) return 1;
      if (a.unlockedAt && b.unlockedAt && a.unlockedAt !== b.unlockedAt) return a.unlockedAt > b.unlockedAt ? -1 : 1;
    }
    return compareIds(a.id, b.id);
  });
}

export function previewAchievements(ordered: readonly AchievementItem[], unlockedKnown: boolean): AchievementItem[] {
  if (!unlockedKnown) return ordered.slice(0, 6);
  const unlocked = ordered.filter((item) => item.status === 'unlocked').slice(0, 3);
  const locked = ordered.filter((item) => item.status === 'locked').slice(0, 3);
  return [...unlocked, ...locked];
}

export interface AchievementCounts {
  unlocked: number | null;
  total: number | null;
  known: boolean;
}

export function achievementCounts(view: AchievementsState | null, summary: LibraryAchievements): AchievementCounts {
  const demo = summary?.kind === 'available' && summary.total > 0 ? summary : null;
  const unlocked = view?.unlocked ?? demo?.unlocked ?? null;
  const total = view?.total ?? demo?.total ?? null;
  const known = unlocked !== null && total !== null && total > 0 && unlocked <= total;
  return { unlocked, total, known };
}

export type AchievementFilter = 'all' | 'unlocked' | 'locked';

// ---------------------------------------------------------------------------------------------
// The section

interface Props {
  source: LaunchSource;
  steamId: string | null;
  appId: number;
  // The demo's summary from the game record.
  summary: LibraryAchievements;
}

interface LoadState {
  view: AchievementsState | null;
  loading: boolean;
  error: string | null;
}

function messageOr(failure: unknown, fallback: string): string {
  return isCommandError(failure) ? failure.message : fallback;
}

// Made afresh by the game page for each source, Steam ID and app id.
export function AchievementsSection({ source, steamId, appId, summary }: Props) {
  const steam = source === 'steam';
  const [state, setState] = useState<LoadState>({ view: null, loading: true, error: null });
  const [granted, setGranted] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [filter, setFilter] = useState<AchievementFilter>('all');
  const [limit, setLimit] = useState(LIST_LIMIT);
  const generation = useRef(0);
  const refreshing = useRef(false);
  const toggleButton = useRef<HTMLButtonElement>(null);
  const focusToggle = useRef(false);

  const refresh = async (force: boolean, gen: number) => {
    if (!steam || !steamId || refreshing.current) return;
    refreshing.current = true;
    setState((current) => ({ ...current, loading: true, error: null }));
    try {
      const answer = await refreshAchievements(steamId, appId, force);
      if (generation.current === gen) setState((current) => ({ ...current, view: answer }));
    } catch (failure) {
      if (generation.current === gen) setState((current) => ({ ...current, error: messageOr(failure, TEXTS.refreshFailed) }));
    } finally {
      refreshing.current = false;
      if (generation.current === gen) setState((current) => ({ ...current, loading: false }));
    }
  };
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  useEffect(() => {
    const gen = ++generation.current;
    if (steam && !steamId) {
      setState((current) => ({ ...current, loading: false }));
      return;
    }
    setState((current) => ({ ...current, loading: true, error: null }));
    getAchievements(source, appId, steamId).then(
      (answer) => {
        if (generation.current !== gen) return;
        const view = !steam && answer.kind === 'unloaded' ? null : answer;
        setState((current) => ({ ...current, view }));
        if (steam && answer.needsRefresh && answer.retryAfter === null) void refreshRef.current(false, gen);
        else setState((current) => ({ ...current, loading: false }));
      },
      (failure) => {
        if (generation.current !== gen) return;
        setState((current) => ({ ...current, loading: false, error: messageOr(failure, TEXTS.readFailed) }));
      },
    );
    return () => {
      generation.current += 1;
    };
  }, [source, steamId, appId, steam]);

  // Held with one token from activation to deactivation, so a newer page's scope, with its larger
  // token, is never undone by this one's late deactivation.
  useEffect(() => {
    if (!steam || !steamId) return;
    let alive = true;
    const token = nextIconScopeToken();
    setAchievementIconScope(steamId, appId, token, true).then(
      (answer) => {
        if (alive && answer === true) setGranted(true);
      },
      () => {},
    );
    return () => {
      alive = false;
      setGranted(false);
      setAchievementIconScope(steamId, appId, token, false).catch(() => {});
    };
  }, [steam, steamId, appId]);

  useEffect(() => {
    if (!focusToggle.current) return;
    focusToggle.current = false;
    toggleButton.current?.focus();
  });

  const { view, loading, error } = state;
  const now = Date.now();
  const items = view ? orderAchievements(view.items) : [];
  const demoSummary = steam ? null : summary;
  const counts = achievementCounts(view, demoSummary);
  const unlockedKnown = view !== null && view.unlocked !== null;
  const filtered = filter === 'all' ? items : items.filter((item) => item.status === filter);
  const shown = expanded ? filtered.slice(0, limit) : previewAchievements(items, unlockedKnown);
  const showIcon = (item: AchievementItem) => granted && !item.hidden && item.status !== 'unknown' && item.icon !== null;

  const notices: ReactNode[] = [];
  if (loading) notices.push(<p key="loading" className="muted">Chargement des succès…</p>);
  if (error) notices.push(<p key="error" className="feedback feedback-error">{error}</p>);
  if (view?.message) notices.push(<p key="message" className="ach-notice muted">{view.message}</p>);
  if (view?.retryAfter) {
    notices.push(
      <p key="retry" className="ach-notice muted">
        Nouvelle vérification automatique à la prochaine ouverture de cette fiche, après {formatDateTime(view.retryAfter, now)}.
      </p>,
    );
  }
  if (view && (view.stale || (error && view.items.length > 0))) {
    const when = (date: string | null) => (date ? `le ${formatDateTime(date, now)}` : 'à une date inconnue');
    notices.push(
      <p key="stale" className="ach-notice muted">
        Liste des succès reçue {when(view.schemaAt)}. Progression reçue {when(view.progressAt)}.
        {view.schemaStatus !== 'ok' && view.schemaAttemptedAt
          ? ` Dernière vérification de la liste : ${formatDateTime(view.schemaAttemptedAt, now)}.`
          : ''}
        {view.progressStatus !== 'ok' && view.progressAttemptedAt
          ? ` Dernière vérification de la progression : ${formatDateTime(view.progressAttemptedAt, now)}.`
          : ''}
      </p>,
    );
  }
  if (view && !view.saved) notices.push(<p key="saved" className="ach-notice muted">{TEXTS.notSaved}</p>);

  const demoHighlights = demoSummary?.kind === 'available' ? demoSummary.highlights : [];
  let empty: ReactNode = null;
  if (view?.kind === 'none' || demoSummary?.kind === 'none') {
    empty = <EmptyBox icon="trophy" title="Pas de succès" text="Steam ne signale pas de succès pour ce jeu." />;
  } else if (!loading && items.length === 0 && demoHighlights.length === 0 && demoSummary?.kind !== 'available') {
    empty = <EmptyBox icon="lock" title="Succès non disponibles" text="Trelm n’a pas la liste des succès de ce jeu." />;
  }

  const listComplete = view?.listComplete === true && items.length > 0;
  const refreshLabel = error || view?.kind === 'error' || view?.kind === 'unavailable' ? 'Réessayer' : 'Actualiser les succès';
  const startRefresh = () => {
    if (loading || refreshing.current) return;
    void refresh(true, ++generation.current);
  };
  const moreButton = () => {
    const next = limit + LIST_STEP;
    setLimit(next);
    if (next >= filtered.length) focusToggle.current = true;
  };

  return (
    <section aria-labelledby="achievements-title">
      <h2 id="achievements-title" className="h2">
        Succès
      </h2>
      <div aria-live="polite">{notices}</div>
      {empty}
      {counts.known ? (
        <>
          <p className="ach-count">
            <span className="big-num num">{formatCount(counts.unlocked!)}</span>{' '}
            <span className="muted">sur {formatCount(counts.total!)} débloqués</span>{' '}
            <span className="ach-pct num">{formatCount(Math.round((counts.unlocked! * 100) / counts.total!))} %</span>
          </p>
          <div
            className="meter"
            role="meter"
            aria-label="Succès débloqués"
            aria-valuemin={0}
            aria-valuemax={counts.total!}
            aria-valuenow={counts.unlocked!}
          >
            <span style={{ '--p': `${(counts.unlocked! * 100) / counts.total!}%` } as CSSProperties} />
          </div>
        </>
      ) : counts.total !== null && counts.total > 0 ? (
        <p className="ach-total">{formatCount(counts.total)} succès · progression inconnue</p>
      ) : null}
      {listComplete && unlockedKnown && expanded ? (
        <div className="chips ach-filters" role="group" aria-label="Filtrer les succès">
          {(
            [
              ['all', 'Tous', items.length],
              ['unlocked', 'Débloqués', items.filter((item) => item.status === 'unlocked').length],
              ['locked', 'À débloquer', items.filter((item) => item.status === 'locked').length],
            ] as const
          ).map(([value, label, count]) => (
            <button
              key={value}
              type="button"
              className={filter === value ? 'chip is-on' : 'chip'}
              aria-pressed={filter === value}
              onClick={() => {
                setFilter(value);
                setLimit(LIST_LIMIT);
              }}
            >
              {label} <span className="num">{formatCount(count)}</span>
            </button>
          ))}
        </div>
      ) : null}
      {shown.length > 0 ? (
        <ul className="ach-list">
          {shown.map((item) => (
            <AchievementRow
              key={item.id}
              name={item.name}
              description={item.description}
              got={item.status === 'unlocked'}
              hidden={item.hidden}
              icon={showIcon(item) ? item.icon : null}
              date={
                item.status === 'unlocked'
                  ? item.unlockedAt
                    ? formatShortDate(item.unlockedAt, now)
                    : 'Date inconnue'
                  : item.status === 'locked'
                    ? 'À débloquer'
                    : 'Déblocage inconnu'
              }
            />
          ))}
        </ul>
      ) : null}
      {demoHighlights.length > 0 ? <DemoHighlights highlights={demoHighlights} now={now} /> : null}
      {expanded && filtered.length > limit ? (
        <button type="button" className="btn btn-ghost btn-sm ach-action" onClick={moreButton}>
          Afficher davantage
        </button>
      ) : null}
      {listComplete ? (
        <button
          ref={toggleButton}
          type="button"
          className="btn btn-ghost btn-sm ach-action"
          aria-expanded={expanded}
          onClick={() => {
            setExpanded((open) => !open);
            setFilter('all');
            setLimit(LIST_LIMIT);
          }}
        >
          {expanded ? 'Afficher moins' : `Voir les ${formatCount(view?.total ?? items.length)} succès`}
        </button>
      ) : null}
      {steam && steamId ? (
        <button
          type="button"
          className="btn btn-ghost btn-sm ach-action"
          aria-busy={loading || undefined}
          aria-disabled={loading || undefined}
          onClick={startRefresh}
        >
          {refreshLabel}
        </button>
      ) : null}
    </section>
  );
}

function EmptyBox({ icon, title, text }: { icon: 'trophy' | 'lock'; title: string; text: string }) {
  return (
    <div className="empty-box">
      <Icon name={icon} />
      <p className="muted">
        <strong>{title}</strong> {text}
      </p>
    </div>
  );
}

function AchievementRow({
  name,
  description,
  got,
  hidden,
  icon,
  date,
}: {
  name: string;
  description: string | null;
  got: boolean;
  hidden: boolean;
  icon: string | null;
  date: string;
}) {
  const classes = [got ? 'is-got' : null, hidden ? 'is-hidden' : null].filter(Boolean).join(' ');
  return (
    <li className={classes || undefined}>
      <span className="ach-ico" style={{ '--h': titleHue(name) } as CSSProperties} aria-hidden="true">
        <Icon name={got ? 'trophy' : 'lock'} />
        {icon ? <MediaImage key={icon} url={icon} loading="lazy" /> : null}
      </span>
      <span className="ach-text">
        <strong>{name}</strong>
        {description ? <small>{description}</small> : null}
      </span>
      <span className="ach-date">{date}</span>
    </li>
  );
}

function DemoHighlights({ highlights, now }: { highlights: readonly AchievementHighlight[]; now: number }) {
  return (
    <ul className="ach-list">
      {highlights.map((highlight, index) => (
        <AchievementRow
          key={index}
          name={highlight.name}
          description={highlight.description}
          got={highlight.unlockedAt !== null}
          hidden={false}
          icon={null}
          date={highlight.unlockedAt ? formatShortDate(highlight.unlockedAt, now) : 'À débloquer'}
        />
      ))}
    </ul>
  );
}
