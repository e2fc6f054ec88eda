import { act, cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Library, LibraryGame } from '../ipc/commands';
import { deferred, fail, installFakeBridge, refuse, removeFakeBridge, settle, type Script } from '../test/fakeBridge';
import { LibraryProvider, LibraryStore, autoSyncDue, keepUnchanged, useLibrary } from './library';

const STEAM_ID = '76561197960287930';
const OTHER_ID = '76561197960287931';
const NOW = Date.parse('2026-12-15T11:00:00Z');
const LOCAL = { manual: false, state: 'complete', checkedAt: '2026-12-15T10:00:00Z' };

function game(appId: number, fields: Partial<LibraryGame> = {}): LibraryGame {
  return {
    appId,
    title: `Jeu ${appId}`,
    genre: null,
    description: null,
    images: { cover: null, hero: null, logo: null, screenshots: [] },
    inAccount: true,
    installed: true,
    installSizeBytes: null,
    playtimeMinutes: 10,
    recentPlaytimeMinutes: null,
    playerDataUpdatedAt: null,
    lastPlayed: null,
    favorite: false,
    achievements: null,
    ...fields,
  };
}

// A library synchronised a minute ago: not due, so nothing starts by itself.
function library(fields: Partial<Library> = {}): Library {
  return {
    source: 'steam',
    updatedAt: '2026-12-15T10:59:00Z',
    offline: false,
    lastAttemptAt: '2026-12-15T10:59:00Z',
    lastErrorKind: null,
    games: [game(570), game(730)],
    ...fields,
  };
}

function steamScript(extra: Script = {}): Script {
  return {
    get_demo_availability: false,
    get_account_status: { launchSource: 'steam', steamId: STEAM_ID },
    get_local_steam_status: LOCAL,
    get_library: library(),
    set_launch_source: null,
    ...extra,
  };
}

function renderLibrary() {
  const store = new LibraryStore();
  const wrapper = ({ children }: { children: ReactNode }) => <LibraryProvider store={store}>{children}</LibraryProvider>;
  const hook = renderHook(() => useLibrary(), { wrapper });
  return { store, result: hook.result };
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});

describe('start', () => {
  it('asks the demo, the account, the local status and then the library, once', async () => {
    const bridge = installFakeBridge(steamScript({ get_demo_availability: true }));
    const { result } = renderLibrary();
    await settle();
    expect(bridge.names()).toEqual(['get_demo_availability', 'get_account_status', 'get_local_steam_status', 'get_library']);
    expect(bridge.last('get_library')).toEqual({ source: 'steam', expectedSteamId: STEAM_ID });
    expect(result.current).toMatchObject({
      source: 'steam',
      demoAvailable: true,
      state: { status: 'ready' },
      localStatus: LOCAL,
      localStatusState: 'ready',
    });
  });

  it.each([
    ['no launch source yet', { get_account_status: { launchSource: null, steamId: null } }, null, 'idle', 'ready'],
    ['an unreadable account', { get_account_status: fail('storage') }, null, 'idle', 'error'],
    ['a stored demo launch', { get_account_status: { launchSource: 'demo', steamId: STEAM_ID }, get_library: fail('demoUnavailable') }, 'demo', 'error', 'ready'],
  ])('with %s', async (_name, extra, source, status, account) => {
    const bridge = installFakeBridge(steamScript(extra));
    const { result } = renderLibrary();
    await settle();
    expect(result.current.source).toBe(source);
    expect(result.current.state.status).toBe(status);
    expect(result.current.account.status).toBe(account);
    if (account === 'error') {
      expect(result.current.localStatusState).toBe('error');
      expect(bridge.names()).toEqual(['get_demo_availability', 'get_account_status']);
    }
  });
  it('opens the demo only when the back end offers it', async () => {
    const bridge = installFakeBridge(steamScript());
    const { result } = renderLibrary();
    await settle();
    act(() => result.current.openDemo());
    await settle();
    expect(result.current.source).toBe('steam');
    expect(bridge.count('set_launch_source')).toBe(0);

    bridge.script.get_demo_availability = true;
    bridge.script.get_library = fail('demoUnavailable', 'Le mode démo n’est disponible qu’en développement.');
    act(() => result.current.retry());
    await settle();
    act(() => result.current.openDemo());
    await settle();
    expect(result.current.source).toBe('demo');
    expect(bridge.last('set_launch_source')).toEqual({ source: 'demo' });
    expect(bridge.last('get_library')).toEqual({ source: 'demo' });
    expect(result.current.state).toMatchObject({ status: 'error', error: { kind: 'demoUnavailable' } });
  });
});

describe('automatic synchronisation', () => {
  const minutesAgo = (minutes: number) => new Date(NOW - minutes * 60_000).toISOString();

  it.each([
    ['no last attempt', true, { lastAttemptAt: null }],
    ['a last attempt exactly 5 minutes old', true, { lastAttemptAt: minutesAgo(5) }],
    ['a last attempt 4 min 59 s old', false, { lastAttemptAt: new Date(NOW - 299_000).toISOString() }],
    ['a last attempt dated tomorrow', true, { lastAttemptAt: '2026-12-16T11:00:00Z' }],
    ['an unreadable last attempt', true, { lastAttemptAt: 'hier' }],
    ['a library never synchronised', false, { updatedAt: null, lastAttemptAt: null }],
    ['the demo library', false, { source: 'demo' as const, lastAttemptAt: null }],
  ])('%s: due is %s', (_name, due, fields) => {
    expect(autoSyncDue(library(fields), NOW)).toBe(due);
  });

  it('runs once per account when the shown library is due, with the scan and reloads behind it', async () => {
    const bridge = installFakeBridge(
      steamScript({
        get_library: [library({ lastAttemptAt: minutesAgo(10) }), library({ lastAttemptAt: new Date(NOW).toISOString() })],
        synchronize_steam: null,
        scan_local_steam: null,
      }),
    );
    const { result } = renderLibrary();
    await settle();
    expect(bridge.names().slice(4)).toEqual([
      'synchronize_steam',
      'get_library',
      'scan_local_steam',
      'get_library',
      'get_local_steam_status',
    ]);
    expect(result.current.syncOutcome).toMatchObject({ steamId: STEAM_ID, ok: true });
    expect(result.current).toMatchObject({ syncing: false, localBusy: false, syncError: null, localError: null });

    // A later load of a due library for the same account does not start another one.
    bridge.script.get_library = library({ lastAttemptAt: null });
    act(() => result.current.retry());
    await settle();
    expect(bridge.count('synchronize_steam')).toBe(1);
  });

  it('never starts for a library that was never synchronised', async () => {
    const bridge = installFakeBridge(steamScript({ get_library: library({ updatedAt: null, lastAttemptAt: null }) }));
    renderLibrary();
    await settle();
    expect(bridge.count('synchronize_steam')).toBe(0);
  });
});

describe('synchronisation road', () => {
  // [name, automatic, answer of synchronize_steam, recorded outcome, syncError, scan runs]
  it.each([
    ['a manual success', false, null, { ok: true }, null, true],
    ['an automatic refusal for the rate limit', true, fail('steamRateLimited', 'Trop de demandes.'), null, null, true],
    ['a manual refusal for the rate limit', false, fail('steamRateLimited', 'Trop de demandes.'), { ok: false, kind: 'steamRateLimited' }, 'Trop de demandes.', true],
    ['a network failure', false, fail('steamNetwork', 'Hors ligne.'), { ok: false, kind: 'steamNetwork' }, null, true],
    ['an automatic meeting with another scan', true, fail('syncInProgress'), null, null, false],
    ['a manual meeting with another scan', false, fail('syncInProgress', 'Occupé.'), { ok: false, kind: 'syncInProgress' }, 'Occupé.', false],
    ['a changed account', false, fail('accountChanged', 'Le compte a changé.'), { ok: false, kind: 'accountChanged' }, 'Le compte a changé.', false],
    ['a lost race with a restore', true, fail('syncSuperseded', 'Les données ont changé.'), { ok: false, kind: 'syncSuperseded' }, 'Les données ont changé.', false],
    ['a transport failure', false, refuse(), { ok: false, kind: null }, 'La mise à jour a échoué. Réessayez.', false],
  ])('%s', async (_name, automatic, answer, outcome, syncError, scans) => {
    const bridge = installFakeBridge(steamScript({ synchronize_steam: answer, scan_local_steam: null }));
    const { result } = renderLibrary();
    await settle();
    await act(() => (automatic ? result.current.autoSynchronize() : result.current.synchronize()));
    await settle();
    if (outcome) expect(result.current.syncOutcome).toMatchObject({ steamId: STEAM_ID, ...outcome });
    else expect(result.current.syncOutcome).toBeNull();
    expect(result.current.syncError).toBe(syncError);
    expect(bridge.count('scan_local_steam')).toBe(scans ? 1 : 0);
    expect(result.current.state.status).toBe('ready');
    expect(result.current).toMatchObject({ syncing: false, localBusy: false });
  });

  it('makes "Réessayer" synchronise again after a failed synchronisation, and reload after a success', async () => {
    const bridge = installFakeBridge(
      steamScript({ synchronize_steam: [fail('steamTimeout', 'Trop lent.'), null], scan_local_steam: null }),
    );
    const { result } = renderLibrary();
    await settle();
    await act(() => result.current.synchronize());
    await settle();
    act(() => result.current.retry());
    await settle();
    expect(bridge.count('synchronize_steam')).toBe(2);
    const loads = bridge.count('get_library');
    act(() => result.current.retry());
    await settle();
    expect(bridge.count('synchronize_steam')).toBe(2);
    expect(bridge.count('get_library')).toBe(loads + 1);
    expect(bridge.count('get_demo_availability')).toBe(3);
  });

  it('starts one synchronisation for two calls in a row, and none while a scan runs', async () => {
    const sync = deferred();
    const scan = deferred();
    const bridge = installFakeBridge(steamScript({ synchronize_steam: () => sync.promise, scan_local_steam: () => scan.promise }));
    const { result } = renderLibrary();
    await settle();
    act(() => {
      void result.current.synchronize();
      void result.current.synchronize();
    });
    await settle();
    expect(result.current.syncing).toBe(true);
    expect(bridge.count('synchronize_steam')).toBe(1);

    sync.resolve(null);
    await settle();
    expect(result.current).toMatchObject({ syncing: false, localBusy: true });
    act(() => void result.current.synchronize());
    await settle();
    expect(bridge.count('synchronize_steam')).toBe(1);
    scan.resolve(null);
    await settle();
    expect(result.current.localBusy).toBe(false);
  });

  it('shows the reload failure after a success above the shown library', async () => {
    installFakeBridge(
      steamScript({ get_library: [library(), refuse(), library()], synchronize_steam: null, scan_local_steam: null }),
    );
    const { result } = renderLibrary();
    await settle();
    await act(() => result.current.synchronize());
    await settle();
    expect(result.current.syncError).toBe('Trelm n’a pas pu recharger la bibliothèque après la mise à jour. Réessayez.');
    expect(result.current.state.status).toBe('ready');
  });

  it('makes the error screen offer the scanned games when the first synchronisation fails', async () => {
    const scanned = library({ updatedAt: null, lastAttemptAt: null, games: [game(10)] });
    installFakeBridge(
      steamScript({
        get_library: [fail('notSynced', 'Jamais synchronisé.'), scanned],
        synchronize_steam: fail('steamKeyRejected', 'Clé refusée.'),
        scan_local_steam: fail('steamNotFound', 'Steam introuvable.'),
      }),
    );
    const { result } = renderLibrary();
    await settle();
    expect(result.current.state).toMatchObject({ status: 'error', error: { kind: 'notSynced' } });

    act(() => void result.current.synchronize());
    await settle();
    expect(result.current.state).toMatchObject({
      status: 'error',
      error: { kind: 'steamKeyRejected', message: 'Clé refusée.' },
      fallback: { games: [{ appId: 10 }] },
    });
    expect(result.current.localError).toBe('Steam introuvable.');

    act(() => result.current.showInstalled());
    expect(result.current.state).toMatchObject({ status: 'ready', library: { games: [{ appId: 10 }] } });
  });
});

describe('late answers', () => {
  it('drops a library answer that lost to a change of account', async () => {
    const first = deferred();
    const bridge = installFakeBridge(
      steamScript({
        get_library: (args: Record<string, unknown>) => (args.expectedSteamId === STEAM_ID ? first.promise : library({ games: [game(1)] })),
      }),
    );
    const { result } = renderLibrary();
    await settle();
    act(() => result.current.accountConnected({ steamId: OTHER_ID, keyState: 'memory' }));
    await settle();
    first.resolve(library({ games: [game(999)] }));
    await settle();
    expect(result.current.state).toMatchObject({ status: 'ready', library: { games: [{ appId: 1 }] } });
    expect(bridge.names()).not.toContain('set_launch_source');
  });

  it('drops a synchronisation that lost to a change of account: no outcome, no scan', async () => {
    const sync = deferred();
    const bridge = installFakeBridge(steamScript({ synchronize_steam: () => sync.promise, scan_local_steam: null }));
    const { result } = renderLibrary();
    await settle();
    act(() => void result.current.synchronize());
    await settle();
    act(() => result.current.accountConnected({ steamId: OTHER_ID, keyState: 'secureStorage' }));
    expect(result.current.syncing).toBe(false);
    sync.resolve(null);
    await settle();
    expect(result.current.syncOutcome).toBeNull();
    expect(result.current.account).toMatchObject({ status: 'ready', value: { steamId: OTHER_ID } });
    expect(bridge.count('scan_local_steam')).toBe(0);
  });

  it('does not mark the games of another account with a favourite answered late', async () => {
    const write = deferred();
    const bridge = installFakeBridge(steamScript({ set_favorite: () => write.promise }));
    const { result } = renderLibrary();
    await settle();
    let pending!: Promise<void>;
    act(() => {
      pending = result.current.setFavorite(570, true);
    });
    await settle();
    expect(bridge.count('set_favorite')).toBe(1);
    act(() => result.current.accountConnected({ steamId: OTHER_ID, keyState: 'memory' }));
    await settle();
    write.resolve(null);
    await act(() => pending);
    expect(result.current.account).toMatchObject({ value: { steamId: OTHER_ID } });
    const games = result.current.state.status === 'ready' ? result.current.state.library.games : [];
    expect(games.find((g) => g.appId === 570)?.favorite).toBe(false);
  });

  it('keeps only the newest local status read', async () => {
    const slow = deferred();
    installFakeBridge(steamScript({ get_local_steam_status: [() => slow.promise, { ...LOCAL, state: 'partial' }] }));
    const { result } = renderLibrary();
    await settle();
    act(() => result.current.retryLocalStatus());
    await settle();
    slow.resolve(LOCAL);
    await settle();
    expect(result.current.localStatus).toMatchObject({ state: 'partial' });
  });
});

describe('favourites', () => {
  it('keeps a favourite written while the library loads, over the old answer', async () => {
    const load = deferred();
    const bridge = installFakeBridge(steamScript({ get_library: [library(), () => load.promise], set_favorite: null }));
    const { result } = renderLibrary();
    await settle();
    act(() => result.current.retry());
    await act(() => result.current.setFavorite(570, true));
    expect(bridge.last('set_favorite')).toEqual({ source: 'steam', appId: 570, favorite: true, expectedSteamId: STEAM_ID });
    load.resolve(library());
    await settle();
    const games = result.current.state.status === 'ready' ? result.current.state.library.games : [];
    expect(games.map((g) => [g.appId, g.favorite])).toEqual([
      [570, true],
      [730, false],
    ]);
  });

  it('takes the back end’s value for a favourite written before the load started', async () => {
    installFakeBridge(steamScript({ set_favorite: null }));
    const { result } = renderLibrary();
    await settle();
    await act(() => result.current.setFavorite(570, true));
    act(() => result.current.retry());
    await settle();
    const games = result.current.state.status === 'ready' ? result.current.state.library.games : [];
    expect(games.find((g) => g.appId === 570)?.favorite).toBe(false);
  });

  it('writes one after another for the same library, failures included, and calls back once applied', async () => {
    const first = deferred();
    const bridge = installFakeBridge(steamScript({ set_favorite: () => first.promise, set_favorites: null }));
    const { result } = renderLibrary();
    await settle();
    const applied = vi.fn();
    let one!: Promise<void>;
    let many!: Promise<void>;
    act(() => {
      one = result.current.setFavorite(570, true);
      many = result.current.setFavorites([570, 730], true, applied);
    });
    await settle();
    expect(bridge.count('set_favorites')).toBe(0);
    first.resolve(fail('storage', 'Disque plein.'));
    await expect(one).rejects.toMatchObject({ kind: 'storage' });
    await many;
    await settle();
    expect(bridge.last('set_favorites')).toEqual({ source: 'steam', appIds: [570, 730], favorite: true, expectedSteamId: STEAM_ID });
    expect(applied).toHaveBeenCalledTimes(1);
    const games = result.current.state.status === 'ready' ? result.current.state.library.games : [];
    expect(games.every((g) => g.favorite)).toBe(true);
  });

  it('refuses without a source', async () => {
    installFakeBridge(steamScript({ get_account_status: { launchSource: null, steamId: null } }));
    const { result } = renderLibrary();
    await settle();
    await expect(result.current.setFavorite(1, true)).rejects.toThrow('Aucune source de bibliothèque choisie');
  });
});

describe('restore gate', () => {
  it('waits for favourite writes, then refuses new work until it opens again', async () => {
    const write = deferred();
    const bridge = installFakeBridge(steamScript({ set_favorite: () => write.promise, synchronize_steam: null, scan_local_steam: null }));
    const { result } = renderLibrary();
    await settle();
    let pendingWrite!: Promise<void>;
    act(() => {
      pendingWrite = result.current.setFavorite(570, true);
    });
    let closed: boolean | undefined;
    act(() => {
      void result.current.beginPersonalRestore().then((answer) => (closed = answer));
    });
    await settle();
    expect(result.current.personalReloading).toBe(true);
    expect(closed).toBeUndefined();
    write.resolve(null);
    await pendingWrite;
    await settle();
    expect(closed).toBe(true);

    expect(result.current.isPersonalRestoring()).toBe(true);
    await expect(result.current.beginPersonalRestore()).resolves.toBe(false);
    await expect(result.current.setFavorite(730, true)).rejects.toThrow('Une restauration est en cours.');
    await expect(result.current.scanInstallations()).rejects.toThrow('Les données sont en cours d’actualisation.');
    await act(() => result.current.synchronize());
    expect(bridge.count('synchronize_steam')).toBe(0);

    act(() => result.current.endPersonalRestore());
    expect(result.current).toMatchObject({ personalReloading: false });
    expect(result.current.isPersonalRestoring()).toBe(false);
    await act(() => result.current.synchronize());
    await settle();
    expect(bridge.count('synchronize_steam')).toBe(1);
  });

  it('lets a restore wait for the running synchronisation and its scan', async () => {
    const scan = deferred();
    installFakeBridge(steamScript({ synchronize_steam: null, scan_local_steam: () => scan.promise }));
    const { result } = renderLibrary();
    await settle();
    act(() => void result.current.synchronize());
    let refreshed = false;
    act(() => {
      void result.current.waitForRefresh().then(() => (refreshed = true));
    });
    await settle();
    expect(refreshed).toBe(false);
    scan.resolve(fail('steamNotFound'));
    await settle();
    expect(refreshed).toBe(true);
  });
});

describe('local operations', () => {
  it('sets the folder, scans, and reloads the shown library; a failure reaches the caller', async () => {
    const bridge = installFakeBridge(
      steamScript({ set_local_steam_directory: [null, fail('invalidSteamDirectory', 'Dossier invalide.')], scan_local_steam: null }),
    );
    const { result } = renderLibrary();
    await settle();
    const before = bridge.calls.length;
    await act(() => result.current.chooseSteamDirectory('/home/ana/Steam'));
    expect(bridge.names().slice(before)).toEqual(['set_local_steam_directory', 'scan_local_steam', 'get_local_steam_status', 'get_library']);
    expect(result.current.localError).toBeNull();

    await act(() => expect(result.current.chooseSteamDirectory(null)).rejects.toMatchObject({ kind: 'invalidSteamDirectory' }));
    await settle();
    expect(result.current).toMatchObject({ localError: 'Dossier invalide.', localBusy: false, localStatusState: 'ready' });
  });
});

describe('a library read again', () => {
  const readOf = (value: Library): Library => JSON.parse(JSON.stringify(value));

  it('keeps the objects of the shown library wherever the new answer equals them', () => {
    const shown = library({ games: [game(1), game(2, { images: { cover: 'a', hero: null, logo: null, screenshots: ['s'] } }), game(3)] });
    expect(keepUnchanged(shown, readOf(shown))).toBe(shown);

    const changed = readOf(shown);
    changed.games[1].images.screenshots.push('t');
    const kept = keepUnchanged(shown, changed);
    expect(kept.games.map((item, index) => item === shown.games[index])).toEqual([true, false, true]);
    expect(kept.games[1].images.screenshots).toEqual(['s', 't']);

    const reordered = readOf(shown);
    reordered.games.reverse();
    const moved = keepUnchanged(shown, reordered);
    expect(moved.games.map((item) => item.appId)).toEqual([3, 2, 1]);
    expect(moved.games.every((item) => shown.games.includes(item))).toBe(true);

    const dated = keepUnchanged(shown, readOf({ ...shown, updatedAt: '2026-12-15T11:00:00Z' }));
    expect(dated).not.toBe(shown);
    expect(dated.updatedAt).toBe('2026-12-15T11:00:00Z');
    expect(dated.games).toBe(shown.games);

    const fewer = keepUnchanged(shown, readOf({ ...shown, games: shown.games.slice(1) }));
    expect(fewer.games).toHaveLength(2);
    expect(fewer.games.every((item) => shown.games.includes(item))).toBe(true);
    // A field that only one side has is a change.
    const extra = readOf(shown);
    (extra.games[0] as unknown as Record<string, unknown>).added = null;
    expect(keepUnchanged(shown, extra).games[0]).not.toBe(shown.games[0]);
  });

  it('shows the same library object after a scan that changed nothing', async () => {
    installFakeBridge(steamScript({ scan_local_steam: null }));
    const { result } = renderLibrary();
    await settle();
    const before = result.current.state.status === 'ready' ? result.current.state.library : null;
    await act(() => result.current.scanInstallations());
    expect(result.current.state.status === 'ready' && result.current.state.library).toBe(before);
  });
});
