import { describe, expect, it } from 'vitest';
import { resumeGames } from '../formats';
import { collection, game } from '../test/renderPage';
import { deriveShelf, type ShelfInputs } from './derived';

const games = [
  game(1, { title: 'Alpha', lastPlayed: '2026-12-10T10:00:00Z', installed: true }),
  game(2, { title: 'Bêta', lastPlayed: '2026-12-12T10:00:00Z', installed: null, playtimeMinutes: 0 }),
  game(3, { title: 'Gamma', lastPlayed: '2026-12-14T10:00:00Z', favorite: true }),
  game(4, { title: 'Delta', playtimeMinutes: null, installed: false }),
  game(5, { title: 'Epsilon', lastPlayed: '2026-11-01T10:00:00Z' }),
];
const hidden = collection('hidden', { origin: 'steam', hidden: true, appIds: [3] });
const mine = collection('mine', { appIds: [1, 3, 99, 98] });
const dynamic = collection('dyn', {
  origin: 'steam',
  kind: 'dynamic',
  appIds: [1],
  unknownAppIds: [5, 2],
  evaluatedAt: '2026-12-01T10:00:00Z',
  evaluation: 'partial',
});
const neverEvaluated = collection('new', { origin: 'steam', kind: 'dynamic', evaluation: 'pending' });
const all = [hidden, mine, dynamic, neverEvaluated];

function derive(fields: Partial<ShelfInputs>) {
  return deriveShelf({ games, collections: all, collectionId: null, query: '', filter: 'all', sort: 'recent', ...fields });
}

const ids = (list: { appId: number }[]) => list.map((item) => item.appId);

describe('derived lists', () => {
  it.each<[string, Partial<ShelfInputs>, Record<string, unknown>]>([
    ['collections not ready: nothing is hidden', { collections: null }, { shown: [3, 2, 1, 5, 4], hiddenChipAvailable: false, resume: [3, 2, 1] }],
    ['the whole library leaves the hidden game out', {}, { shown: [2, 1, 5, 4], hiddenChipAvailable: true, hiddenCount: 1, resume: [2, 1, 5] }],
    ['the hidden chip shows the hidden games only', { filter: 'hidden' }, { shown: [3], effectiveFilter: 'hidden', chipAll: 4 }],
    ['a search narrows the hidden count', { query: 'gam' }, { shown: [], hiddenCount: 1 }],
    ['a search that misses the hidden game', { query: 'alp' }, { shown: [1], hiddenCount: 0 }],
    [
      'an own collection: hidden and missing members counted, no hidden chip',
      { collectionId: 'mine', filter: 'hidden' },
      { shown: [1], effectiveFilter: 'all', hiddenChipAvailable: false, hiddenInCollection: 1, missingMembers: 2, hiddenCount: 0 },
    ],
    ['a partial dynamic collection lists its unknown games by title', { collectionId: 'dyn' }, { shown: [1], partial: true, unknown: [2, 5], nothingKnown: false }],
    ['a never-evaluated dynamic collection', { collectionId: 'new' }, { shown: [], notEvaluated: true, partial: false }],
    ['a missing collection shows nothing', { collectionId: 'gone' }, { shown: [], selected: null }],
    ['the hidden collection is never the selected one', { collectionId: 'hidden' }, { shown: [], selected: null }],
    ['chip counts follow the search and the base list', { query: 'a' }, { chipAll: 3, installed: 1, unknownInstalled: 1, neverPlayed: 1, unknownPlaytime: 1 }],
    ['a filter keeps its chip counts of the whole searched list', { filter: 'installed' }, { shown: [1, 5], chipAll: 4 }],
  ])('%s', (_what, inputs, expected) => {
    const lists = derive(inputs);
    const got: Record<string, unknown> = {
      shown: ids(lists.shown),
      hiddenChipAvailable: lists.hiddenChipAvailable,
      hiddenCount: lists.hiddenCount,
      resume: ids(resumeGames(lists.visibleGames)),
      effectiveFilter: lists.effectiveFilter,
      chipAll: lists.chipCounts.all,
      installed: lists.chipCounts.installed,
      unknownInstalled: lists.chipCounts.unknownInstalled,
      neverPlayed: lists.chipCounts.neverPlayed,
      unknownPlaytime: lists.chipCounts.unknownPlaytime,
      hiddenInCollection: lists.hiddenInCollection,
      missingMembers: lists.missingMembers,
      partial: lists.partial,
      notEvaluated: lists.notEvaluated,
      nothingKnown: lists.nothingKnown,
      unknown: ids(lists.unknownGames),
      selected: lists.selectedCollection?.id ?? null,
    };
    for (const [key, value] of Object.entries(expected)) expect([key, got[key]]).toEqual([key, value]);
  });

  it('nothing known: a partial collection whose known members are all outside the library', () => {
    const lists = deriveShelf({
      games,
      collections: [{ ...dynamic, appIds: [77] }],
      collectionId: 'dyn',
      query: '',
      filter: 'all',
      sort: 'title',
    });
    expect(lists.nothingKnown).toBe(true);
    expect(lists.missingMembers).toBe(1);
  });
});
