// The shelf's view state that outlives the library page: search text, filter, order and chosen
// collection, with a revision raised at every effective change. It belongs to one library and starts
// afresh when the library key changes; the latest state lives in a ref so that two operations in one
// user action build on each other.

import { createContext, useContext, useMemo, useReducer, useRef, type ReactNode } from 'react';
import type { AccountState } from './library';
import { useLibrary } from './library';
import type { LaunchSource } from '../ipc/commands';
import type { ShelfFilter, ShelfOrder } from '../formats';

export interface ShelfState {
  query: string;
  filter: ShelfFilter;
  sort: ShelfOrder;
  collectionId: string | null;
  revision: number;
}

export interface RememberedShelf {
  libraryKey: string;
  query: string;
  filter: ShelfFilter;
  sort: ShelfOrder;
}

export interface ShelfValue extends ShelfState {
  setQuery: (query: string) => void;
  setFilter: (filter: ShelfFilter) => void;
  setSort: (sort: ShelfOrder) => void;
  setCollectionId: (collectionId: string | null) => void;
  reset: () => void;
}

const INITIAL: Omit<ShelfState, 'revision'> = { query: '', filter: 'all', sort: 'recent', collectionId: null };

// Unlike the favourites' key, the Steam library without a known Steam ID is a library of its own.
export function shelfLibraryKey(source: LaunchSource | null, account: AccountState): string | null {
  if (source === 'demo') return 'demo';
  if (source === 'steam') {
    const steamId = account.status === 'ready' ? account.value.steamId : null;
    return `steam:${steamId ?? 'null'}`;
  }
  return null;
}

const ShelfContext = createContext<ShelfValue | null>(null);

export function ShelfProvider({ children, saved }: { children: ReactNode; saved?: RememberedShelf | null }) {
  const library = useLibrary();
  const currentKey = shelfLibraryKey(library.source, library.account);
  const libraryRef = useRef(library);
  libraryRef.current = library;

  const latest = useRef<{ key: string | null; state: ShelfState } | null>(null);
  if (latest.current === null) {
    latest.current = saved
      ? { key: saved.libraryKey, state: { query: saved.query, filter: saved.filter, sort: saved.sort, collectionId: null, revision: 0 } }
      : { key: currentKey, state: { ...INITIAL, revision: 0 } };
  }
  // Checked while rendering, so that no child ever reads the shelf of the previous library.
  if (currentKey !== null && currentKey !== latest.current.key) {
    latest.current = { key: currentKey, state: { ...INITIAL, revision: latest.current.state.revision + 1 } };
  }

  const [, rerender] = useReducer((count: number) => count + 1, 0);

  const operations = useMemo(() => {
    const change = (next: (state: ShelfState) => Partial<ShelfState>) => {
      const holder = latest.current!;
      const merged = { ...holder.state, ...next(holder.state) };
      const same =
        merged.query === holder.state.query &&
        merged.filter === holder.state.filter &&
        merged.sort === holder.state.sort &&
        merged.collectionId === holder.state.collectionId;
      if (same) return;
      libraryRef.current.libraryScroll.current = 0;
      holder.state = { ...merged, revision: holder.state.revision + 1 };
      rerender();
    };
    return {
      setQuery: (query: string) => change(() => ({ query })),
      setFilter: (filter: ShelfFilter) => change(() => ({ filter })),
      setSort: (sort: ShelfOrder) => change(() => ({ sort })),
      setCollectionId: (collectionId: string | null) =>
        change((state) =>
          collectionId !== null && state.filter === 'hidden' ? { collectionId, filter: 'all' } : { collectionId },
        ),
      reset: () => change(() => ({ query: '', filter: 'all' })),
    };
  }, []);

  const state = latest.current.state;
  const value = useMemo<ShelfValue>(() => ({ ...state, ...operations }), [state, operations]);
  return <ShelfContext.Provider value={value}>{children}</ShelfContext.Provider>;
}

export function useShelf(): ShelfValue {
  const value = useContext(ShelfContext);
  if (!value) throw new Error('useShelf doit être utilisé dans ShelfProvider');
  return value;
}
