// The lists the library page derives from the library, the collections and the shelf state, as one
// pure function: the page memoises it on its inputs, so a rendering with nothing new derives nothing.

import type { Collection, LibraryGame } from '../ipc/commands';
import { hiddenAppIds, isSteamDynamic } from '../collections/names';
import {
  countGames,
  filterGames,
  searchGames,
  searchTokens,
  sortGames,
  type GameCounts,
  type ShelfFilter,
  type ShelfOrder,
} from '../formats';

export interface ShelfInputs {
  games: readonly LibraryGame[];
  // null while the collections are not ready.
  collections: readonly Collection[] | null;
  collectionId: string | null;
  query: string;
  filter: ShelfFilter;
  sort: ShelfOrder;
}

export interface ShelfLists {
  hiddenIds: Set<number>;
  visibleGames: LibraryGame[];
  hiddenGames: LibraryGame[];
  selectedCollection: Collection | null;
  hiddenChipAvailable: boolean;
  effectiveFilter: ShelfFilter;
  shown: LibraryGame[];
  chipCounts: GameCounts;
  hiddenCount: number;
  hiddenInCollection: number;
  missingMembers: number;
  dynamicCollection: Collection | null;
  notEvaluated: boolean;
  unsupported: boolean;
  lastKnownResult: boolean;
  unknownGames: LibraryGame[];
  partial: boolean;
  nothingKnown: boolean;
}

const EMPTY_IDS = new Set<number>();

// The steps below each depend on fewer inputs than the next, so the page memoises each on its own:
// typing in the search field sorts nothing again, and a new order splits nothing again.

export interface VisibleSplit {
  hiddenIds: Set<number>;
  visibleGames: LibraryGame[];
  hiddenGames: LibraryGame[];
}

export function splitHidden(games: readonly LibraryGame[], collections: readonly Collection[] | null): VisibleSplit {
  return splitByHidden(games, collections ? hiddenAppIds(collections) : EMPTY_IDS);
}

export function splitByHidden(games: readonly LibraryGame[], hiddenIds: Set<number>): VisibleSplit {
  if (hiddenIds.size === 0) return { hiddenIds, visibleGames: games as LibraryGame[], hiddenGames: [] };
  const visibleGames: LibraryGame[] = [];
  const hiddenGames: LibraryGame[] = [];
  for (const game of games) (hiddenIds.has(game.appId) ? hiddenGames : visibleGames).push(game);
  return { hiddenIds, visibleGames, hiddenGames };
}

export interface ShelfBase {
  selectedCollection: Collection | null;
  hiddenChipAvailable: boolean;
  effectiveFilter: ShelfFilter;
  collectionGames: LibraryGame[];
  base: LibraryGame[];
}

export function shelfBase(
  split: VisibleSplit,
  collections: readonly Collection[] | null,
  collectionId: string | null,
  filter: ShelfFilter,
): ShelfBase {
  const found = collections && collectionId !== null ? collections.find((item) => item.id === collectionId) : undefined;
  const selectedCollection = found && !found.hidden ? found : null;
  const hiddenChipAvailable = collectionId === null && split.hiddenGames.length > 0;
  const effectiveFilter: ShelfFilter = filter === 'hidden' && !hiddenChipAvailable ? 'all' : filter;
  let collectionGames: LibraryGame[];
  if (collectionId === null) collectionGames = split.visibleGames;
  else if (!selectedCollection) collectionGames = [];
  else {
    const members = new Set(selectedCollection.appIds);
    collectionGames = split.visibleGames.filter((game) => members.has(game.appId));
  }
  const base = effectiveFilter === 'hidden' ? split.hiddenGames : collectionGames;
  return { selectedCollection, hiddenChipAvailable, effectiveFilter, collectionGames, base };
}

export function shownLists(
  games: readonly LibraryGame[],
  split: VisibleSplit,
  based: ShelfBase,
  sorted: readonly LibraryGame[],
  collectionId: string | null,
  query: string,
): ShelfLists {
  const { selectedCollection, effectiveFilter, collectionGames, base } = based;
  const searched = searchGames(sorted, query);
  const shown = filterGames(searched, effectiveFilter);
  const chipCounts = countGames(effectiveFilter === 'hidden' ? searchGames(collectionGames, query) : searched);
  const hiddenCount = collectionId === null ? searchGames(split.hiddenGames, query).length : 0;

  let hiddenInCollection = 0;
  let missingMembers = 0;
  if (selectedCollection) {
    const present = new Set(games.map((game) => game.appId));
    for (const appId of new Set(selectedCollection.appIds)) {
      if (!present.has(appId)) missingMembers += 1;
      else if (split.hiddenIds.has(appId)) hiddenInCollection += 1;
    }
  }

  const dynamicCollection = selectedCollection && isSteamDynamic(selectedCollection) ? selectedCollection : null;
  const notEvaluated = dynamicCollection !== null && dynamicCollection.evaluatedAt === null;
  const unsupported = dynamicCollection !== null && dynamicCollection.evaluation === 'unsupported';
  const lastKnownResult = unsupported || (dynamicCollection !== null && dynamicCollection.outdated);
  let unknownGames: LibraryGame[] = [];
  if (dynamicCollection && dynamicCollection.unknownAppIds.length > 0) {
    const unknown = new Set(dynamicCollection.unknownAppIds);
    unknownGames = sortGames(
      split.visibleGames.filter((game) => unknown.has(game.appId)),
      'title',
    );
  }
  const partial = dynamicCollection !== null && !notEvaluated && unknownGames.length > 0;

  return {
    hiddenIds: split.hiddenIds,
    visibleGames: split.visibleGames,
    hiddenGames: split.hiddenGames,
    selectedCollection,
    hiddenChipAvailable: based.hiddenChipAvailable,
    effectiveFilter,
    shown,
    chipCounts,
    hiddenCount,
    hiddenInCollection,
    missingMembers,
    dynamicCollection,
    notEvaluated,
    unsupported,
    lastKnownResult,
    unknownGames,
    partial,
    nothingKnown: partial && base.length === 0,
  };
}

export function deriveShelf(inputs: ShelfInputs): ShelfLists {
  const split = splitHidden(inputs.games, inputs.collections);
  const based = shelfBase(split, inputs.collections, inputs.collectionId, inputs.filter);
  return shownLists(inputs.games, split, based, sortGames(based.base, inputs.sort), inputs.collectionId, inputs.query);
}

export function hasSearchToken(query: string): boolean {
  return searchTokens(query).length > 0;
}

// Lists and sets rebuilt from new inputs often hold what they held before (a Steam collection read,
// the library read again with equal games): the page hands back the earlier one then, so that what
// is memoised on it is neither derived nor drawn again. One walk, no allocation.
export function sameItems<T>(a: readonly T[], b: readonly T[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let index = 0; index < a.length; index += 1) if (a[index] !== b[index]) return false;
  return true;
}

export function sameIds(a: ReadonlySet<number>, b: ReadonlySet<number>): boolean {
  if (a === b) return true;
  if (a.size !== b.size) return false;
  for (const id of a) if (!b.has(id)) return false;
  return true;
}
