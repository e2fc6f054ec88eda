import { describe, expect, it } from 'vitest';
import { bandSteps, gridLayout, gridPieces, rowOfCard, rowsInBand, rowsToDraw } from './windowing';

const METRICS = { columns: 4, rowPitch: 300, notePitch: 60, rowGap: 32 };

describe('grid layout', () => {
  it('puts the note as a full row before the first game without a value', () => {
    // 10 games, the note before the seventh: rows 0-3, 4-5, note, 6-9.
    const layout = gridLayout(10, 6, METRICS);
    expect(layout.rows).toEqual([
      { kind: 'cards', start: 0, end: 4 },
      { kind: 'cards', start: 4, end: 6 },
      { kind: 'note' },
      { kind: 'cards', start: 6, end: 10 },
    ]);
    expect([...layout.tops]).toEqual([0, 300, 600, 660]);
    expect(layout.height).toBe(960 - 32);
    expect([0, 3, 4, 5, 6, 9].map((index) => rowOfCard(layout, index))).toEqual([0, 0, 1, 1, 3, 3]);
  });

  it('has no note row when the note would stand first or nothing lacks a value', () => {
    expect(gridLayout(8, null, METRICS).rows).toHaveLength(2);
    expect(gridLayout(0, null, METRICS).rows).toHaveLength(0);
    expect(gridLayout(8, 8, METRICS).rows).toHaveLength(2);
  });

  it.each([
    // drawn, in view, with the margin → drawn now, and the band still to reach in later tasks
    { why: 'first drawing', current: null, view: [0, 2], wide: [0, 5], now: [0, 2], later: [0, 5] },
    { why: 'the margin of the first drawing', current: [0, 2], view: [0, 2], wide: [0, 5], now: [0, 4], later: [0, 5] },
    { why: 'the last step of the margin', current: [0, 4], view: [0, 2], wide: [0, 5], now: [0, 5], later: null },
    { why: 'a small scroll keeps the view drawn', current: [3, 9], view: [5, 7], wide: [2, 10], now: [2, 10], later: null },
    { why: 'a long scroll drops rows behind at once', current: [3, 9], view: [8, 9], wide: [6, 14], now: [6, 11], later: [6, 14] },
    { why: 'a far jump', current: [3, 9], view: [900, 902], wide: [897, 905], now: [900, 902], later: [897, 905] },
    { why: 'the margin after a far jump, nearest rows first', current: [900, 902], view: [900, 902], wide: [895, 907], now: [898, 904], later: [895, 907] },
    { why: 'the view half out of the drawn rows', current: [3, 9], view: [8, 10], wide: [5, 13], now: [8, 10], later: [5, 13] },
    { why: 'the grid below the view, nothing drawn', current: null, view: null, wide: [0, 4], now: [0, 1], later: [0, 4] },
    { why: 'the grid below the view, rows drawn', current: [0, 1], view: null, wide: [0, 4], now: [0, 3], later: [0, 4] },
    { why: 'the grid far above the view', current: [0, 2], view: null, wide: null, now: null, later: null },
  ] as const)('draws the rows in view before the margin: $why', ({ current, view, wide, now, later }) => {
    const copy = (band: readonly [number, number] | null) => (band ? ([...band] as [number, number]) : null);
    expect(bandSteps(copy(current), copy(view), copy(wide), 2)).toEqual({ now: copy(now), later: copy(later) });
  });

  it('finds the rows of a scroll position, at the edges too', () => {
    const layout = gridLayout(10_000, null, METRICS); // 2,500 rows
    expect(rowsInBand(layout, 0, 800)).toEqual([0, 2]);
    expect(rowsInBand(layout, 299, 301)).toEqual([0, 1]);
    expect(rowsInBand(layout, 300 * 1000 + 10, 300 * 1000 + 700)).toEqual([1000, 1002]);
    expect(rowsInBand(layout, -5000, -1)).toBeNull();
    expect(rowsInBand(layout, layout.height + 1, layout.height + 900)).toBeNull();
    expect(rowsInBand(layout, layout.height - 10, layout.height + 900)).toEqual([2499, 2499]);
  });

  it('finds the row of a letter past the note', () => {
    const layout = gridLayout(50_000, 20_001, { ...METRICS, columns: 6 });
    const row = rowOfCard(layout, 30_000);
    expect(layout.rows[row]).toMatchObject({ kind: 'cards' });
    const cards = layout.rows[row] as { start: number; end: number };
    expect(cards.start <= 30_000 && 30_000 < cards.end).toBe(true);
  });

  it('keeps the focus row with its neighbours, the ends and pinned rows, and fills the gaps with spacers', () => {
    const layout = gridLayout(400, null, METRICS); // 100 rows
    const drawn = rowsToDraw(layout, [40, 42], 10, [70]);
    expect(drawn).toEqual([0, 9, 10, 11, 40, 41, 42, 70, 99]);
    const pieces = gridPieces(layout, drawn, METRICS);
    const spacers = pieces.filter((piece) => piece.kind === 'spacer');
    expect(spacers.map((piece) => (piece.kind === 'spacer' ? piece.height : 0))).toEqual([
      8 * 300 - 32,
      28 * 300 - 32,
      27 * 300 - 32,
      28 * 300 - 32,
    ]);
    // The whole height is kept: drawn rows and spacers, each followed by a gap.
    const total =
      pieces.reduce((sum, piece) => sum + (piece.kind === 'spacer' ? piece.height + 32 : 300), 0) - 32;
    expect(total).toBe(layout.height);
    expect(rowsToDraw(layout, null, 0)).toEqual([0, 1, 99]);
    expect(rowsToDraw(gridLayout(0, null, METRICS), [0, 3], 0)).toEqual([]);
  });
});
