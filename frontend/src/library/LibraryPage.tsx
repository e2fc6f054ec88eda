// The library page: notice, collection bar, "Reprendre" with the activity block, then the shelf with
// its heading, chips, order, selection, notes and the windowed grid. It writes nothing itself: the
// selection bar writes, the game page's navigation opens games.

import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type MouseEvent,
  type ReactNode,
} from 'react';
import { Link, useLocation } from 'react-router';
import type { Library, LibraryGame } from '../ipc/commands';
import {
  formatCount,
  formatDateTime,
  letterIndex,
  missingValueSection,
  pluralize,
  sortGames,
  syncSummary,
  type ShelfFilter,
  type ShelfOrder,
} from '../formats';
import { Icon } from '../components/Icon';
import { CollectionToolbar } from '../collections/CollectionToolbar';
import { isTextField } from '../frame/AppHeader';
import { useGameNavigation, type GameNavigation } from '../game/navigation';
import { ActivityTimeline } from '../playtime/ActivityTimeline';
import { useCollections } from '../state/collections';
import { useLibrary, useLoadedLibrary, type LibraryValue } from '../state/library';
import { useShelf } from '../state/shelf';
import { hasSearchToken, sameIds, sameItems, shelfBase, shownLists, splitByHidden, type ShelfLists } from './derived';
import { hiddenAppIds } from '../collections/names';
import type { CardActions } from './GameCard';
import { LetterIndex } from './LetterIndex';
import { Resume } from './Resume';
import { SelectionBar } from './SelectionBar';
import { keepSelection, selectionScope, type RemovalRecord, type SelectionRecord } from './selection';
import { ShelfGrid, type ShelfGridHandle } from './ShelfGrid';
import {
  MISSING_VALUE_TITLES,
  gamesWord,
  liveText,
  noResults,
  nothingKnownText,
  partialSummary,
  shelfHeading,
  shelfNotes,
  unknownInstallNote,
  unknownPlaytimeNote,
} from './texts';
import { resumeGames } from '../formats';

const CHIPS: { filter: ShelfFilter; label: string }[] = [
  { filter: 'all', label: 'Tous' },
  { filter: 'installed', label: 'Installés' },
  { filter: 'favorites', label: 'Favoris' },
  { filter: 'neverPlayed', label: 'Jamais lancé' },
];

const ORDERS: { sort: ShelfOrder; label: string }[] = [
  { sort: 'recent', label: 'Dernière partie' },
  { sort: 'title', label: 'Titre' },
  { sort: 'time', label: 'Temps de jeu' },
  { sort: 'size', label: 'Taille' },
];

const WAITING = {
  error:
    'Les jeux seront affichés quand les collections seront chargées : Trelm doit d’abord identifier les jeux masqués. Choisissez « Réessayer » pour relancer le chargement.',
  loading: 'Les jeux seront affichés quand les collections seront chargées : Trelm pourra alors identifier les jeux masqués.',
};

export function LibraryNotice({ library, value, now }: { library: Library; value: LibraryValue; now: number }) {
  if (value.source === 'demo') {
    if (!library.offline) return null;
    return (
      <div className="notice" role="status">
        <Icon name="offline" />
        <p>
          <strong>Vous êtes hors ligne.</strong>{' '}
          {library.updatedAt
            ? `Dernière mise à jour de la bibliothèque : ${formatDateTime(library.updatedAt, now)}. Les données de certains jeux peuvent être plus anciennes.`
            : 'Les données affichées ne sont peut-être pas à jour.'}
        </p>
      </div>
    );
  }
  const { notice } = syncSummary(library, {
    syncing: value.syncing,
    outcome: value.syncOutcome,
    localStatus: value.localStatus,
    now,
  });
  if (!notice) return null;
  return (
    <div className="notice" role="status">
      <Icon name={notice.kind === 'offline' ? 'offline' : 'alert'} />
      <p>
        <strong>{notice.title}</strong> {notice.text}
      </p>
    </div>
  );
}

const NO_IDS = new Set<number>();

// The value of the last rendering while the new one equals it.
function useSame<T>(value: T, same: (a: T, b: T) => boolean): T {
  const kept = useRef(value);
  if (kept.current !== value && !same(kept.current, value)) kept.current = value;
  return kept.current;
}

// Whether a game is shown is asked only once something is selected or focused: the set of a large
// list is built then, not at every new list.
function lazyIdSet(games: readonly LibraryGame[]): { has: (appId: number) => boolean } {
  let ids: Set<number> | null = null;
  return { has: (appId) => (ids ??= new Set(games.map((game) => game.appId))).has(appId) };
}

function focusHeading() {
  document.getElementById('shelf-title')?.focus({ preventScroll: true });
}

// The header and the shelf bar stay pinned over the page only while together they take at most a
// third of the window's height; in a lower window they would leave too little room for the games.
export function barsStayPinned(headerHeight: number, barHeight: number, windowHeight: number): boolean {
  return (headerHeight + barHeight) * 3 <= windowHeight;
}

export function LibraryPage() {
  const value = useLibrary();
  const library = useLoadedLibrary();
  const collections = useCollections();
  const now = Date.now();
  const gated = value.source === 'steam' && collections.state.status !== 'ready';
  if (gated) {
    return (
      <div className="library">
        <h1 className="sr-only">Bibliothèque</h1>
        <LibraryNotice library={library} value={value} now={now} />
        <CollectionToolbar />
        <p className="shelf-note">{collections.state.status === 'error' ? WAITING.error : WAITING.loading}</p>
      </div>
    );
  }
  return <Shelf library={library} value={value} now={now} />;
}

function Shelf({ library, value, now }: { library: Library; value: LibraryValue; now: number }) {
  const shelf = useShelf();
  const collections = useCollections();
  const navigation = useGameNavigation();
  const location = useLocation();
  const fromAppId = (location.state as { fromAppId?: unknown } | null)?.fromAppId;
  // The game this arrival comes back from; the shelf is kept behind a game page, so an arrival is
  // each time it is shown, not only its first drawing.
  const returnedTo = useRef<number | null>(null);
  returnedTo.current = typeof fromAppId === 'number' ? fromAppId : null;
  const ready = collections.state.status === 'ready';
  const list = collections.state.status === 'ready' ? collections.state.collections : null;
  const all = list ?? [];
  const games = library.games;

  // Derived lists, each step memoised on its own inputs; a step that gives back what it gave before
  // keeps the earlier list, so that the steps after it are not run again.
  const hiddenIds = useSame(useMemo(() => (list ? hiddenAppIds(list) : NO_IDS), [list]), sameIds);
  const split = useMemo(() => splitByHidden(games, hiddenIds), [games, hiddenIds]);
  const found = useMemo(
    () => shelfBase(split, list, shelf.collectionId, shelf.filter),
    [split, list, shelf.collectionId, shelf.filter],
  );
  const collectionGames = useSame(found.collectionGames, sameItems);
  const base = useSame(found.base, sameItems);
  const based = useMemo(() => ({ ...found, collectionGames, base }), [found, collectionGames, base]);
  const sorted = useMemo(() => sortGames(base, shelf.sort), [base, shelf.sort]);
  const lists: ShelfLists = useMemo(
    () => shownLists(games, split, based, sorted, shelf.collectionId, shelf.query),
    [games, split, based, sorted, shelf.collectionId, shelf.query],
  );
  const resume = useMemo(() => resumeGames(split.visibleGames), [split.visibleGames]);
  const shown = useSame(lists.shown, sameItems);
  const { effectiveFilter } = lists;
  const shownIdSet = useMemo(() => lazyIdSet(shown), [shown]);
  const searching = hasSearchToken(shelf.query);

  // ---------------------------------------------------------------------------------------------
  // Selection

  const steamId = value.account.status === 'ready' ? value.account.value.steamId : null;
  const scope = selectionScope(value.source, steamId, shelf.collectionId, shelf.query, effectiveFilter);
  const counter = useRef(0);
  const nextGeneration = () => ++counter.current;
  const [selecting, setSelecting] = useState(false);
  const shownIds = useMemo(() => (selecting ? shown.map((game) => game.appId) : []), [selecting, shown]);
  const record = useRef<SelectionRecord>({ scope, ids: new Set(), generation: 0 });
  const removal = useRef<RemovalRecord | null>(null);
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  record.current = keepSelection(record.current, scope, shownIdSet, removal.current, nextGeneration);
  if (record.current.scope !== scope) removal.current = null;
  useEffect(() => {
    removal.current = null;
  });
  const selection = record.current;
  const setSelection = (ids: ReadonlySet<number>) => {
    record.current = { scope, ids, generation: nextGeneration() };
    redraw();
  };

  const toggleSelecting = () => {
    const on = !selecting;
    setSelecting(on);
    setSelection(new Set());
    if (!on && shown.length === 0) focusHeading();
  };

  useEffect(() => {
    if (selecting && lists.notEvaluated) {
      setSelecting(false);
      setSelection(new Set());
    }
  });

  const latest = useRef({ selection, scope, effectiveFilter, collectionId: shelf.collectionId });
  latest.current = { selection, scope, effectiveFilter, collectionId: shelf.collectionId };

  const actions = useMemo<CardActions>(
    () => ({
      open: (appId: number, event: MouseEvent, art: HTMLElement | null) => navigation.openGame(appId, event, art),
      play: (appId: number) => navigation.openGame(appId, null, null, true),
      toggle: (appId: number, selected: boolean) => {
        const ids = new Set(record.current.ids);
        if (selected) ids.add(appId);
        else ids.delete(appId);
        record.current = { scope: record.current.scope, ids, generation: ++counter.current };
        redraw();
      },
    }),
    [navigation],
  );

  // ---------------------------------------------------------------------------------------------
  // Focus, scroll and measurements

  const grid = useRef<ShelfGridHandle>(null);
  const bar = useRef<HTMLDivElement>(null);
  const section = useRef<HTMLElement>(null);
  const remembered = useRef<number | null>(null);
  const managerRemoved = useRef<string | null>(null);

  useEffect(() => {
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target as HTMLElement | null;
      const control = target?.matches?.('.card [data-app-id]') ? target : null;
      remembered.current = control ? Number(control.dataset.appId) : null;
    };
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('focusin', onFocusIn);
      // Hidden behind a game page: the focus is elsewhere now.
      remembered.current = null;
    };
  }, []);

  useEffect(() => {
    if (remembered.current !== null && !shownIdSet.has(remembered.current)) {
      remembered.current = null;
      focusHeading();
    }
  }, [shownIdSet]);

  // Back from a game page: the remembered scroll, then that game's card, drawn first. Effects run
  // again each time the kept shelf is shown again, so this runs once per arrival.
  useLayoutEffect(() => {
    const appId = returnedTo.current;
    if (appId === null) return;
    window.scrollTo(0, value.libraryScroll.current);
    if (!grid.current?.reveal(appId, false)) focusHeading();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // A change of the shelf brings its bar back under the header when the page is scrolled past it.
  const revision = useRef(shelf.revision);
  // A change made while hidden behind a game page does not move the place the way back restores.
  useLayoutEffect(() => {
    revision.current = shelf.revision;
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (revision.current === shelf.revision) return;
    revision.current = shelf.revision;
    const element = section.current;
    if (!element) return;
    const header = document.querySelector<HTMLElement>('.top')?.offsetHeight ?? 0;
    const top = Math.max(0, element.getBoundingClientRect().top + window.scrollY - header);
    if (window.scrollY > top) window.scrollTo(0, top);
  }, [shelf.revision]);

  const [barPinned, setBarPinned] = useState(true);
  useEffect(() => {
    const element = bar.current;
    const root = document.documentElement;
    const write = () => {
      if (!element) return;
      const header = document.querySelector<HTMLElement>('.top')?.offsetHeight ?? 0;
      const pinned = barsStayPinned(header, element.offsetHeight, window.innerHeight);
      setBarPinned(pinned);
      // What stops below the pinned bars (scrolling into view, the letter index) stops below the
      // header alone once the shelf bar scrolls with the page.
      root.style.setProperty('--shelf-bar-h', `${pinned ? element.offsetHeight : 0}px`);
    };
    write();
    const observer = typeof ResizeObserver === 'function' && element ? new ResizeObserver(write) : null;
    if (element) observer?.observe(element);
    window.addEventListener('resize', write);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', write);
      root.style.removeProperty('--shelf-bar-h');
    };
  }, []);

  // Corrections once the collections are known.
  useEffect(() => {
    if (!ready) return;
    if (shelf.filter === 'hidden' && !lists.hiddenChipAvailable) shelf.setFilter('all');
    if (shelf.collectionId !== null && !lists.selectedCollection) {
      const fromManager = managerRemoved.current === shelf.collectionId;
      managerRemoved.current = null;
      shelf.setCollectionId(null);
      if (!fromManager) focusHeading();
    }
  });

  // Escape: first the search, then the selection mode.
  const keys = useRef({ query: shelf.query, selecting, shownCount: shown.length, toggleSelecting, setQuery: shelf.setQuery });
  keys.current = { query: shelf.query, selecting, shownCount: shown.length, toggleSelecting, setQuery: shelf.setQuery };
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return;
      if (isTextField(event.target) || isTextField(document.activeElement)) return;
      const now = keys.current;
      if (now.query !== '') {
        now.setQuery('');
      } else if (now.selecting) {
        now.toggleSelecting();
        if (now.shownCount > 0) document.querySelector<HTMLElement>('.shelf-select-toggle')?.focus();
      }
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, []);

  // ---------------------------------------------------------------------------------------------
  // Texts

  const title = shelfHeading(shelf.query, lists, all);
  const count = shown.length;
  const { notes, partialAt } = shelfNotes({
    lists,
    sort: shelf.sort,
    source: value.source ?? 'steam',
    steamFresh: collections.steam.fresh,
    now,
  });
  const section0 = shelf.sort === 'title' ? null : missingValueSection(shown, shelf.sort);
  const note =
    section0 && shelf.sort !== 'title'
      ? {
          at: section0.start,
          text: `${MISSING_VALUE_TITLES[shelf.sort]} · ${formatCount(section0.count)} ${gamesWord(section0.count)}`,
        }
      : null;
  const letters = useMemo(
    () => (shelf.sort === 'title' && shown.length > 8 ? letterIndex(shown) : null),
    [shelf.sort, shown],
  );
  const showHero = shelf.collectionId === null && !searching && effectiveFilter === 'all';
  const counts = lists.chipCounts;
  const chipCount = (filter: ShelfFilter) =>
    filter === 'all' ? counts.all : filter === 'installed' ? counts.installed : filter === 'favorites' ? counts.favorites : counts.neverPlayed;

  const onFavoriteCommitted = useCallback((ids: readonly number[], favorite: boolean, generation: number) => {
    if (!favorite && latest.current.effectiveFilter === 'favorites' && counter.current === generation) {
      removal.current = { scope: latest.current.scope, generation, ids: new Set(ids) };
    }
  }, []);
  const onMembershipCommitted = useCallback(
    (ids: readonly number[], member: boolean, collectionId: string, generation: number) => {
      if (!member && latest.current.collectionId === collectionId && counter.current === generation) {
        removal.current = { scope: latest.current.scope, generation, ids: new Set(ids) };
      }
    },
    [],
  );

  const showAll = () => {
    shelf.setCollectionId(null);
    shelf.reset();
    document.querySelector<HTMLInputElement>('.search input')?.focus();
  };

  const selectedIds = useMemo(() => [...selection.ids], [selection.ids]);

  let body;
  if (lists.notEvaluated) {
    body = (
      <div className="no-results" role="status">
        <strong>Collection dynamique non évaluée.</strong>
        <p className="muted">
          {lists.unsupported
            ? 'Cette collection utilise des critères Steam que Trelm ne prend pas encore en charge. Trelm ne connaît pas encore les jeux qui y figurent. Modifiez-la dans Steam.'
            : collections.steam.evaluating
              ? 'Trelm évalue cette collection à partir des tags de Steam.'
              : 'Trelm ne connaît pas encore les jeux qui y figurent. Actualisez les collections Steam pour l’évaluer.'}
        </p>
      </div>
    );
  } else if (lists.nothingKnown) {
    body = (
      <div className="no-results" role="status">
        <strong>Aucun jeu connu pour l’instant.</strong>
        <p className="muted">{nothingKnownText(lists.unknownGames.length)}</p>
      </div>
    );
  } else if (count > 0) {
    body = (
      <div className={letters ? 'shelf-body has-letters' : 'shelf-body'}>
        <ShelfGrid
          ref={grid}
          games={shown}
          note={note}
          sizeSort={shelf.sort === 'size'}
          selecting={selecting}
          selected={selection.ids}
          actions={actions}
          pinnedAppId={returnedTo.current}
          onCardFocus={() => {}}
        />
        {letters ? (
          <LetterIndex
            letters={[...letters.keys()]}
            onChoose={(letter) => {
              const game = letters.get(letter);
              if (game) grid.current?.reveal(game.appId, true);
            }}
          />
        ) : null}
      </div>
    );
  } else {
    const empty = noResults(shelf.query, effectiveFilter, lists);
    body = (
      <div className="no-results">
        <strong>{empty.main}</strong>
        {empty.explanation ? <p className="muted">{empty.explanation}</p> : null}
        <button type="button" className="btn btn-ghost" onClick={showAll}>
          Tout afficher
        </button>
      </div>
    );
  }

  return (
    <div className="library">
      <h1 className="sr-only">Bibliothèque</h1>
      <LibraryNotice library={library} value={value} now={now} />
      <CollectionToolbar
        onShownRemoved={(id) => {
          managerRemoved.current = id;
        }}
      />
      {showHero ? (
        <div className="hero-row">
          <Resume games={resume} navigation={navigation} now={now} />
          <ActivityTimeline library={library} hiddenIds={split.hiddenIds} />
        </div>
      ) : null}
      <section ref={section} className="shelf" aria-labelledby="shelf-title">
        <div
          ref={bar}
          className={['shelf-bar', selecting ? 'is-selecting' : null, barPinned ? null : 'is-unpinned'].filter(Boolean).join(' ')}
        >
          <h2 id="shelf-title" className="h2" tabIndex={-1}>
            <span className="shelf-title-text" title={title}>
              {title}
            </span>
            {lists.notEvaluated ? null : (
              <span className="count">
                <span className="num">{formatCount(count)}</span>
                {lists.partial ? ` ${pluralize(count, 'connu', 'connus')} · résultat partiel` : null}
                {!lists.partial && lists.lastKnownResult ? ' dans le dernier résultat connu' : null}
              </span>
            )}
          </h2>
          {lists.notEvaluated ? null : (
            <>
              <div className="chips" role="group" aria-label="Afficher">
                {CHIPS.map(({ filter, label }) => (
                  <button
                    key={filter}
                    type="button"
                    className={effectiveFilter === filter ? 'chip is-on' : 'chip'}
                    aria-pressed={effectiveFilter === filter}
                    title={
                      filter === 'installed' && counts.unknownInstalled > 0
                        ? unknownInstallNote(counts.unknownInstalled)
                        : filter === 'neverPlayed' && counts.unknownPlaytime > 0
                          ? unknownPlaytimeNote(counts.unknownPlaytime)
                          : undefined
                    }
                    onClick={() => shelf.setFilter(filter)}
                  >
                    {label} <span className="num">{formatCount(chipCount(filter))}</span>
                  </button>
                ))}
                {lists.hiddenChipAvailable ? (
                  <button
                    type="button"
                    className={effectiveFilter === 'hidden' ? 'chip is-on' : 'chip'}
                    aria-pressed={effectiveFilter === 'hidden'}
                    title="Jeux masqués dans Steam"
                    onClick={() => shelf.setFilter('hidden')}
                  >
                    Masqués <span className="num">{formatCount(lists.hiddenCount)}</span>
                  </button>
                ) : null}
              </div>
              <label className="select">
                <span>Trier par</span>
                <select value={shelf.sort} onChange={(event) => shelf.setSort(event.target.value as ShelfOrder)}>
                  {ORDERS.map(({ sort, label }) => (
                    <option key={sort} value={sort}>
                      {label}
                    </option>
                  ))}
                </select>
              </label>
              {count > 0 || selecting ? (
                <button
                  type="button"
                  className="btn btn-ghost btn-sm shelf-select-toggle"
                  aria-pressed={selecting}
                  onClick={toggleSelecting}
                >
                  {selecting ? 'Terminer la sélection' : 'Sélectionner'}
                </button>
              ) : null}
              {selecting ? (
                <SelectionBar
                  selectedIds={selectedIds}
                  shownIds={shownIds}
                  scope={scope}
                  generation={selection.generation}
                  counter={counter}
                  onFavoriteCommitted={onFavoriteCommitted}
                  onMembershipCommitted={onMembershipCommitted}
                  onSelectAll={() => setSelection(new Set(shownIds))}
                  onClear={() => setSelection(new Set())}
                />
              ) : null}
            </>
          )}
        </div>
        <p className="sr-only" aria-live="polite">
          {liveText(count, lists)}
        </p>
        {notes.map((item, index) => (
          <NoteWithPartial key={item.key} index={index} partialAt={partialAt} unknown={lists.unknownGames} navigation={navigation}>
            <p className="shelf-note" role={item.status ? 'status' : undefined}>
              {item.text}
            </p>
          </NoteWithPartial>
        ))}
        {partialAt === notes.length ? <PartialNote unknown={lists.unknownGames} navigation={navigation} /> : null}
        {body}
      </section>
    </div>
  );
}

function NoteWithPartial({
  index,
  partialAt,
  unknown,
  navigation,
  children,
}: {
  index: number;
  partialAt: number;
  unknown: readonly LibraryGame[];
  navigation: GameNavigation;
  children: ReactNode;
}) {
  return (
    <>
      {index === partialAt ? <PartialNote unknown={unknown} navigation={navigation} /> : null}
      {children}
    </>
  );
}

// Its links open a game page as the cards do, so that it opens at its top and the way back
// finds the shelf at its place.
function PartialNote({ unknown, navigation }: { unknown: readonly LibraryGame[]; navigation: GameNavigation }) {
  return (
    <details className="shelf-note unknown-games">
      <summary>{partialSummary(unknown.length)}</summary>
      <ul>
        {unknown.map((game) => (
          <li key={game.appId}>
            <Link
              to={`/jeux/${game.appId}`}
              onClick={(event) => {
                event.preventDefault();
                navigation.openGame(game.appId);
              }}
            >
              {game.title}
            </Link>
          </li>
        ))}
      </ul>
    </details>
  );
}
