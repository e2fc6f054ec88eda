import { act, cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, removeFakeBridge, settle, type Script } from '../test/fakeBridge';
import { LibraryProvider, useLibrary } from './library';
import { ShelfProvider, useShelf, type RememberedShelf } from './shelf';

const STEAM_ID = '76561197960287930';
const OTHER_ID = '76561197960287931';

function script(extra: Script = {}): Script {
  return {
    get_demo_availability: true,
    get_account_status: { launchSource: 'steam', steamId: STEAM_ID },
    get_local_steam_status: { manual: false, state: 'complete', checkedAt: null },
    get_library: (args: Record<string, unknown>) => ({
      source: args.source,
      updatedAt: null,
      offline: false,
      lastAttemptAt: null,
      lastErrorKind: null,
      games: [],
    }),
    set_launch_source: null,
    ...extra,
  };
}

async function renderShelf(saved?: RememberedShelf) {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <LibraryProvider>
      <ShelfProvider saved={saved}>{children}</ShelfProvider>
    </LibraryProvider>
  );
  const { result } = renderHook(() => ({ shelf: useShelf(), library: useLibrary() }), { wrapper });
  await settle();
  return result;
}

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe('shelf state', () => {
  it('raises the revision on effective changes only, and clears the scroll memory with them', async () => {
    installFakeBridge(script());
    const result = await renderShelf();
    // Binding to the first library once the account is read counts as one change.
    expect(result.current.shelf).toMatchObject({ query: '', filter: 'all', sort: 'recent', collectionId: null, revision: 1 });

    result.current.library.libraryScroll.current = 640;
    act(() => result.current.shelf.setFilter('all'));
    act(() => result.current.shelf.setSort('recent'));
    expect(result.current.shelf.revision).toBe(1);
    expect(result.current.library.libraryScroll.current).toBe(640);

    act(() => result.current.shelf.setFilter('hidden'));
    expect(result.current.shelf).toMatchObject({ filter: 'hidden', revision: 2 });
    expect(result.current.library.libraryScroll.current).toBe(0);
  });

  it('builds two operations of one action on each other', async () => {
    installFakeBridge(script());
    const result = await renderShelf();
    act(() => {
      result.current.shelf.setQuery('zelda');
      result.current.shelf.setSort('title');
    });
    expect(result.current.shelf).toMatchObject({ query: 'zelda', sort: 'title', revision: 3 });
  });

  it.each([
    ['a collection while hidden games are shown', 'hidden', 'c1', 'all'],
    ['the whole library while hidden games are shown', 'hidden', null, 'hidden'],
    ['a collection with favourites shown', 'favorites', 'c1', 'favorites'],
  ] as const)('choosing %s', async (_name, filter, collectionId, expected) => {
    installFakeBridge(script());
    const result = await renderShelf();
    act(() => result.current.shelf.setCollectionId('c0'));
    act(() => result.current.shelf.setFilter(filter));
    const revision = result.current.shelf.revision;
    act(() => result.current.shelf.setCollectionId(collectionId));
    expect(result.current.shelf).toMatchObject({ collectionId, filter: expected, revision: revision + 1 });
  });

  it('resets the search and filter but keeps the order and collection', async () => {
    installFakeBridge(script());
    const result = await renderShelf();
    act(() => {
      result.current.shelf.setQuery('mario');
      result.current.shelf.setFilter('installed');
      result.current.shelf.setSort('size');
      result.current.shelf.setCollectionId('c1');
    });
    act(() => result.current.shelf.reset());
    expect(result.current.shelf).toMatchObject({ query: '', filter: 'all', sort: 'size', collectionId: 'c1', revision: 6 });
  });

  it.each([
    ['another Steam account', (library: ReturnType<typeof useLibrary>) => library.accountConnected({ steamId: OTHER_ID, keyState: 'memory' })],
    ['the demo', (library: ReturnType<typeof useLibrary>) => library.openDemo()],
  ])('starts afresh for %s, with a higher revision', async (_name, change) => {
    installFakeBridge(script());
    const result = await renderShelf();
    act(() => {
      result.current.shelf.setQuery('mario');
      result.current.shelf.setFilter('favorites');
      result.current.shelf.setSort('time');
      result.current.shelf.setCollectionId('c1');
    });
    act(() => change(result.current.library));
    await settle();
    expect(result.current.shelf).toMatchObject({ query: '', filter: 'all', sort: 'recent', collectionId: null, revision: 6 });
  });

  it('treats the Steam library without a Steam ID as a library of its own', async () => {
    installFakeBridge(script({ get_account_status: { launchSource: 'steam', steamId: null } }));
    const result = await renderShelf();
    act(() => result.current.shelf.setQuery('mario'));
    act(() => result.current.library.accountConnected({ steamId: STEAM_ID, keyState: 'memory' }));
    await settle();
    expect(result.current.shelf).toMatchObject({ query: '', revision: 3 });
  });

  it.each([
    ['the same library', `steam:${STEAM_ID}`, { query: 'mario', filter: 'favorites', sort: 'title', collectionId: null, revision: 0 }],
    ['another library', `steam:${OTHER_ID}`, { query: '', filter: 'all', sort: 'recent', collectionId: null, revision: 1 }],
  ])('after a rebuild, takes back the remembered shelf of %s', async (_name, libraryKey, expected) => {
    installFakeBridge(script());
    const result = await renderShelf({ libraryKey, query: 'mario', filter: 'favorites', sort: 'title' });
    expect(result.current.shelf).toMatchObject(expected);
  });

  it('fails outside its provider', () => {
    expect(() => renderHook(() => useShelf())).toThrow('useShelf doit être utilisé dans ShelfProvider');
  });
});
