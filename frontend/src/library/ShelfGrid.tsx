// The shelf's grid of cards, windowed: only the rows near the view are in the document, the rest
// are spacers of the same height. The column count and the card width are read from the grid's own
// template (at every size change), the row height from a drawn card, so the reserved height follows
// the style sheet. The focused card and its neighbours always stay drawn, so Tab walks the cards in
// order, and a card asked for by name (the letter index, the return from a game page) is drawn first.

import {
  forwardRef,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type FocusEvent,
  type ReactNode,
} from 'react';
import { flushSync } from 'react-dom';
import type { LibraryGame } from '../ipc/commands';
import { GameCard, type CardActions } from './GameCard';
import { bandHolds, bandSteps, gridLayout, gridPieces, rowOfCard, rowsInBand, rowsToDraw, sameBand, type GridMetrics } from './windowing';

export interface ShelfGridHandle {
  // Draws the card of that game, then, for a letter, scrolls it to the top of the view at once;
  // and gives it the focus without scrolling again.
  reveal: (appId: number, scroll: boolean) => boolean;
}

export interface ShelfGridProps {
  games: readonly LibraryGame[];
  note: { at: number; text: string } | null;
  sizeSort: boolean;
  selecting: boolean;
  selected: ReadonlySet<number>;
  actions: CardActions;
  pinnedAppId: number | null;
  onCardFocus: (appId: number | null) => void;
}

// Rows of the margin added at either end of the band in one frame: a row is a handful of cards.
const MARGIN_ROWS_PER_FRAME = 1;

// Until the grid has been measured once, a guess from the window's width; measurements are kept for
// the next shelf, so that coming back from a game page reserves the right height at once.
let knownMetrics: GridMetrics | null = null;

function guessedMetrics(): GridMetrics {
  const width = Math.max(320, (typeof window !== 'undefined' ? window.innerWidth : 1280) - 96);
  const columns = Math.max(1, Math.floor((width + 20) / (152 + 20)));
  const cardWidth = (width - (columns - 1) * 20) / columns;
  return { columns, rowPitch: cardWidth * 1.5 + 72 + 32, notePitch: 40 + 32, rowGap: 32 };
}

// Reads the grid's template; null where nothing is laid out (no engine, or the grid not shown).
function measure(grid: HTMLElement, previous: GridMetrics): { metrics: GridMetrics; cardWidth: number } | null {
  const style = getComputedStyle(grid);
  const tracks = style.gridTemplateColumns.trim().split(/\s+/);
  if (tracks.length === 0 || !tracks.every((track) => /^[0-9.]+px$/.test(track))) return null;
  const cardWidth = parseFloat(tracks[0]);
  if (!(cardWidth > 0)) return null;
  const rowGap = parseFloat(style.rowGap) || 0;
  const card = grid.querySelector<HTMLElement>(':scope > .card');
  const note = grid.querySelector<HTMLElement>(':scope > .grid-note');
  const cardHeight = card?.offsetHeight ?? 0;
  return {
    cardWidth,
    metrics: {
      columns: tracks.length,
      rowGap,
      rowPitch: cardHeight > 0 ? cardHeight + rowGap : previous.rowPitch,
      notePitch: note && note.offsetHeight > 0 ? note.offsetHeight + rowGap : previous.notePitch,
    },
  };
}

function sameMetrics(a: GridMetrics, b: GridMetrics): boolean {
  return a.columns === b.columns && a.rowPitch === b.rowPitch && a.notePitch === b.notePitch && a.rowGap === b.rowGap;
}

export const ShelfGrid = forwardRef<ShelfGridHandle, ShelfGridProps>(function ShelfGrid(
  { games, note, sizeSort, selecting, selected, actions, pinnedAppId, onCardFocus },
  handle,
) {
  const gridRef = useRef<HTMLDivElement>(null);
  const [metrics, setMetrics] = useState<GridMetrics>(() => knownMetrics ?? guessedMetrics());
  // No layout at all (a document without a layout engine): everything is drawn.
  const [unmeasurable, setUnmeasurable] = useState(false);
  // The first drawing takes the rows of a screen from the top, where the shelf opens: they are in
  // the first frame with their covers asked for, rather than one drawing later.
  const [band, setBand] = useState<[number, number] | null>(() => [0, Math.ceil(window.innerHeight / metrics.rowPitch)]);
  const [focusAppId, setFocusAppId] = useState<number | null>(null);
  const [pinned, setPinned] = useState<number | null>(pinnedAppId);

  const layout = useMemo(() => gridLayout(games.length, note ? note.at : null, metrics), [games.length, note, metrics]);
  const layoutRef = useRef(layout);
  layoutRef.current = layout;

  const rowOfApp = useCallback(
    (appId: number | null): number | null => {
      if (appId === null) return null;
      const index = games.findIndex((game) => game.appId === appId);
      return index < 0 ? null : rowOfCard(layout, index);
    },
    [games, layout],
  );

  const drawn = useMemo(() => {
    if (unmeasurable) return layout.rows.map((_, row) => row);
    // The card the shelf comes back to is drawn in the very commit that shows the shelf again.
    const pins = [rowOfApp(pinned), rowOfApp(pinnedAppId)].filter((row): row is number => row !== null);
    return rowsToDraw(layout, band, rowOfApp(focusAppId), pins);
  }, [unmeasurable, layout, band, rowOfApp, focusAppId, pinned, pinnedAppId]);
  const drawnRef = useRef(drawn);
  drawnRef.current = drawn;

  // The band of rows within one screen of the view, from the grid's place in the window; the rows in
  // view come first when they were not drawn yet, the margin a row at either end per frame after
  // them. Outside React's own work (a frame, a timer) each step is drawn at once: left to React's
  // scheduler, the steps would pile up into one drawing of every row, and one long frame.
  // `inFrame` is a scroll's animation frame: when the rows in view are drawn already, the band moves
  // in a task of its own once that frame is painted, so that no frame both scrolls and lays out rows
  // nobody sees yet.
  const bandRef = useRef<[number, number] | null>(band);
  const marginStep = useRef({ frame: 0, timer: 0 });
  const updateBand = useCallback(function update(now: boolean, inFrame = false) {
    const grid = gridRef.current;
    if (!grid) return;
    const pending = marginStep.current;
    const afterPaint = () => {
      pending.timer = 0;
      update(true);
    };
    const paddingTop = parseFloat(getComputedStyle(grid).paddingTop) || 0;
    const top = -(grid.getBoundingClientRect().top + paddingTop);
    const screen = window.innerHeight;
    const view = rowsInBand(layoutRef.current, top, top + screen);
    const current = bandRef.current;
    if (inFrame && (view === null || bandHolds(current, view))) {
      // A timer set in an animation frame runs once the frame is painted.
      if (!pending.timer) pending.timer = window.setTimeout(afterPaint, 0);
      return;
    }
    const wide = rowsInBand(layoutRef.current, top - screen, top + 2 * screen);
    const steps = bandSteps(current, view, wide, MARGIN_ROWS_PER_FRAME);
    const next = steps.now;
    bandRef.current = next;
    // An unchanged band asks React for nothing: even a state update that changes nothing renders the
    // grid again.
    const unchanged = sameBand(current, next);
    const apply = () => setBand((shown) => (sameBand(shown, next) ? shown : next));
    if (!unchanged && now) {
      flushSync(apply);
      // The new rows' style and layout in this task too, not in the next frame's.
      if (!inFrame) void grid.offsetHeight;
    } else if (!unchanged) {
      apply();
    }
    if (steps.later && !pending.frame && !pending.timer) {
      // The next step once the next frame is painted.
      pending.frame = requestAnimationFrame(() => {
        pending.frame = 0;
        if (!pending.timer) pending.timer = window.setTimeout(afterPaint, 0);
      });
    }
  }, []);

  const metricsRef = useRef(metrics);
  metricsRef.current = metrics;
  const remeasure = useCallback(() => {
    const grid = gridRef.current;
    // A grid taken out of the document has no template to read: keeping the last measure spares
    // drawing every card into it, as a document without layout needs.
    if (!grid || !grid.isConnected) return;
    const read = measure(grid, metricsRef.current);
    if (!read) {
      setUnmeasurable(true);
      return;
    }
    setUnmeasurable(false);
    grid.style.setProperty('--card-w', `${read.cardWidth}px`);
    knownMetrics = read.metrics;
    if (!sameMetrics(metricsRef.current, read.metrics)) {
      metricsRef.current = read.metrics;
      setMetrics(read.metrics);
    }
  }, []);

  useLayoutEffect(() => {
    remeasure();
    updateBand(false);
  }, [remeasure, updateBand, layout]);

  // Cards drawn lazily measure themselves again when the order adds or removes the size line.
  const sizeSortRef = useRef(sizeSort);
  useLayoutEffect(() => {
    if (sizeSortRef.current === sizeSort) return;
    sizeSortRef.current = sizeSort;
    const grid = gridRef.current;
    if (!grid) return;
    grid.classList.add('reset-card-sizes');
    void grid.offsetHeight;
    grid.classList.remove('reset-card-sizes');
    remeasure();
  }, [sizeSort, remeasure]);

  useEffect(() => {
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        updateBand(true, true);
      });
    };
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(() => remeasure()) : null;
    if (gridRef.current) observer?.observe(gridRef.current);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      const pending = marginStep.current;
      if (pending.frame) cancelAnimationFrame(pending.frame);
      if (pending.timer) window.clearTimeout(pending.timer);
      marginStep.current = { frame: 0, timer: 0 };
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
      observer?.disconnect();
    };
  }, [updateBand, remeasure]);

  useImperativeHandle(
    handle,
    () => ({
      reveal: (appId, scroll) => {
        const row = rowOfApp(appId);
        if (row === null) return false;
        flushSync(() => setPinned(appId));
        const target = gridRef.current?.querySelector<HTMLElement>(`[data-app-id="${appId}"]`);
        if (!target) return false;
        if (scroll) target.closest('.card')?.scrollIntoView({ block: 'start', behavior: 'instant' as ScrollBehavior });
        target.focus({ preventScroll: true });
        return true;
      },
    }),
    [rowOfApp],
  );

  const onFocus = (event: FocusEvent<HTMLDivElement>) => {
    const holder = (event.target as HTMLElement).closest<HTMLElement>('.card');
    const control = holder?.querySelector<HTMLElement>('[data-app-id]');
    const appId = control ? Number(control.dataset.appId) : null;
    const isCardControl = event.target === control;
    setFocusAppId(appId);
    onCardFocus(isCardControl ? appId : null);
  };
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    if (event.relatedTarget instanceof Node && gridRef.current?.contains(event.relatedTarget)) return;
    setFocusAppId(null);
  };

  const children: ReactNode[] = [];
  for (const piece of gridPieces(layout, drawn, metrics)) {
    if (piece.kind === 'spacer') {
      children.push(
        <div
          key={`spacer-${piece.after}`}
          className="grid-spacer"
          aria-hidden="true"
          style={{ gridColumn: '1 / -1', height: piece.height }}
        />,
      );
      continue;
    }
    const row = layout.rows[piece.row];
    if (row.kind === 'note') {
      children.push(
        <p key="note" className="grid-note">
          {note?.text}
        </p>,
      );
      continue;
    }
    for (let index = row.start; index < row.end; index += 1) {
      const game = games[index];
      children.push(
        <GameCard
          key={game.appId}
          game={game}
          selecting={selecting}
          selected={selected.has(game.appId)}
          showSize={sizeSort}
          actions={actions}
        />,
      );
    }
  }
  return (
    <div ref={gridRef} className={sizeSort ? 'grid is-size-sort' : 'grid'} onFocus={onFocus} onBlur={onBlur}>
      {children}
    </div>
  );
});
