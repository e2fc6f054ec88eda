// The shelf's grid keeps in the document only the rows near the view. Its layout is computed, not
// measured card by card: rows of `columns` cards, each `rowPitch` high (a card and the row gap),
// with the grid note as one full row of its own before the first game without a value. Spacers take
// the place of the rows left out, so the grid keeps its whole height and the scroll bar its meaning.

export interface GridMetrics {
  columns: number;
  // Height of a card row plus the row gap after it.
  rowPitch: number;
  // Height of the note row plus the row gap after it.
  notePitch: number;
  rowGap: number;
}

export type GridRow = { kind: 'cards'; start: number; end: number } | { kind: 'note' };

export interface GridLayout {
  rows: GridRow[];
  // Top of each row from the top of the grid's content, and the total height after the last row.
  tops: Float64Array;
  height: number;
  // Row of each card index's row start, for the rows of cards.
  noteRow: number;
  columns: number;
  beforeNote: number;
}

export function gridLayout(count: number, noteAt: number | null, metrics: GridMetrics): GridLayout {
  const columns = Math.max(1, Math.floor(metrics.columns));
  const rows: GridRow[] = [];
  const beforeNote = noteAt === null ? count : Math.min(Math.max(noteAt, 0), count);
  for (let start = 0; start < beforeNote; start += columns) rows.push({ kind: 'cards', start, end: Math.min(start + columns, beforeNote) });
  let noteRow = -1;
  if (noteAt !== null && beforeNote < count) {
    noteRow = rows.length;
    rows.push({ kind: 'note' });
    for (let start = beforeNote; start < count; start += columns) rows.push({ kind: 'cards', start, end: Math.min(start + columns, count) });
  }
  const tops = new Float64Array(rows.length);
  let top = 0;
  rows.forEach((row, index) => {
    tops[index] = top;
    top += row.kind === 'note' ? metrics.notePitch : metrics.rowPitch;
  });
  return { rows, tops, height: Math.max(0, top - metrics.rowGap), noteRow, columns, beforeNote };
}

// The row that holds a card, by its index in the shown list.
export function rowOfCard(layout: GridLayout, index: number): number {
  if (index < layout.beforeNote || layout.noteRow < 0) return Math.floor(index / layout.columns);
  return layout.noteRow + 1 + Math.floor((index - layout.beforeNote) / layout.columns);
}

// The rows that a band of the grid's content (from `top` to `bottom`) touches, or null when none.
export function rowsInBand(layout: GridLayout, top: number, bottom: number): [number, number] | null {
  const { tops, rows } = layout;
  if (rows.length === 0 || bottom <= 0 || top >= layout.height) return null;
  // The last row whose top is at or above `top`.
  let low = 0;
  let high = rows.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (tops[middle] <= top) low = middle;
    else high = middle - 1;
  }
  const first = low;
  high = rows.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (tops[middle] < bottom) low = middle;
    else high = middle - 1;
  }
  return [first, low];
}

// How the drawn band follows the view: the rows in view with a screen's margin on either side.
// When the view has left the drawn rows (the first drawing, a far jump), the rows in view are drawn
// first, so that what is seen paints without waiting for rows nobody sees yet; the margin then comes
// `step` rows on either side at a time, nearest first, a frame after the step before (`later` is the
// band still to reach), so that no frame lays out a whole screen of new cards.
export function bandSteps(
  current: [number, number] | null,
  view: [number, number] | null,
  wide: [number, number] | null,
  step: number,
): { now: [number, number] | null; later: [number, number] | null } {
  if (wide === null) return { now: null, later: null };
  const covered = view === null ? current !== null : bandHolds(current, view);
  let now: [number, number];
  if (covered && current) now = growBand(current, wide, step);
  else if (view) now = view;
  else now = [wide[0], Math.min(wide[1], wide[0] + step - 1)];
  return { now, later: sameRows(now, wide) ? null : wide };
}

// The drawn band moved toward `wide` by at most `step` rows at either end; rows outside it go at once.
function growBand(current: [number, number], wide: [number, number], step: number): [number, number] {
  const first = current[0] <= wide[0] ? wide[0] : Math.max(wide[0], Math.min(current[0], wide[1]) - step);
  const last = current[1] >= wide[1] ? wide[1] : Math.min(wide[1], Math.max(current[1], wide[0]) + step);
  return [first, last];
}

// Rows to draw: the band, the first and last rows (so Tab enters and leaves the grid at its ends),
// the focused card's row with its neighbours (so Tab and Shift+Tab always find the next card), and
// any row asked for by name.
export function rowsToDraw(
  layout: GridLayout,
  band: [number, number] | null,
  focusRow: number | null,
  pinned: readonly number[] = [],
): number[] {
  const last = layout.rows.length - 1;
  if (last < 0) return [];
  const wanted = new Set<number>([0, last]);
  if (band) for (let row = band[0]; row <= band[1]; row += 1) wanted.add(row);
  if (focusRow !== null) for (let row = focusRow - 1; row <= focusRow + 1; row += 1) wanted.add(row);
  for (const row of pinned) wanted.add(row);
  return [...wanted].filter((row) => row >= 0 && row <= last).sort((a, b) => a - b);
}

export type GridPiece = { kind: 'row'; row: number } | { kind: 'spacer'; height: number; after: number };

// Rows and the spacers between them. A spacer is one grid row itself, followed by one row gap, so
// it is a gap shorter than the rows it replaces.
export function gridPieces(layout: GridLayout, drawn: readonly number[], metrics: Pick<GridMetrics, 'rowGap'>): GridPiece[] {
  const pieces: GridPiece[] = [];
  let previous = -1;
  for (const row of drawn) {
    if (row > previous + 1) {
      const height = layout.tops[row] - layout.tops[previous + 1] - metrics.rowGap;
      pieces.push({ kind: 'spacer', height: Math.max(0, height), after: previous });
    }
    pieces.push({ kind: 'row', row });
    previous = row;
  }
  return pieces;
}

// Whether the drawn band holds every row of `rows`.
export function bandHolds(band: [number, number] | null, rows: [number, number]): boolean {
  return band !== null && band[0] <= rows[0] && rows[1] <= band[1];
}

// Whether two bands are the same, none included.
export function sameBand(a: [number, number] | null, b: [number, number] | null): boolean {
  return a === b || (a !== null && b !== null && sameRows(a, b));
}

// Whether two sorted lists of rows are the same, to skip renderings that would change nothing.
export function sameRows(a: readonly number[], b: readonly number[]): boolean {
  return a.length === b.length && a.every((row, index) => row === b[index]);
}
