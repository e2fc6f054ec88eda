import { describe, expect, it } from 'vitest';
import { keepSelection, selectionScope, type SelectionRecord } from './selection';

const scope = selectionScope('steam', '7656', null, '', 'favorites');

function counter(start = 10) {
  let value = start;
  return () => ++value;
}

describe('selection record', () => {
  it('a new scope empties the selection with a new generation', () => {
    const record: SelectionRecord = { scope, ids: new Set([1, 2]), generation: 4 };
    const searched = selectionScope('steam', '7656', null, 'a', 'favorites');
    expect(keepSelection(record, searched, new Set([1, 2]), null, counter())).toEqual({ scope: searched, ids: new Set(), generation: 11 });
    expect(selectionScope('demo', '7656', null, '', 'all')).toBe(selectionScope('demo', null, null, '', 'all'));
  });

  it('games removed by the bar’s own action leave the selection and keep the generation', () => {
    const record: SelectionRecord = { scope, ids: new Set([1, 2, 3]), generation: 4 };
    const removal = { scope, generation: 4, ids: new Set([1, 2, 3]) };
    const kept = keepSelection(record, scope, new Set([9]), removal, counter());
    expect(kept).toEqual({ scope, ids: new Set(), generation: 4 });
  });

  it('games that leave for any other reason give a new generation', () => {
    const record: SelectionRecord = { scope, ids: new Set([1, 2]), generation: 4 };
    expect(keepSelection(record, scope, new Set([1]), null, counter()).generation).toBe(11);
    const otherRemoval = { scope, generation: 3, ids: new Set([2]) };
    expect(keepSelection(record, scope, new Set([1]), otherRemoval, counter()).generation).toBe(11);
    const partRemoval = { scope, generation: 4, ids: new Set([1]) };
    expect(keepSelection(record, scope, new Set<number>(), partRemoval, counter()).generation).toBe(11);
  });

  it('an unchanged selection is the same record', () => {
    const record: SelectionRecord = { scope, ids: new Set([1]), generation: 4 };
    expect(keepSelection(record, scope, new Set([1, 2]), null, counter())).toBe(record);
  });
});
