import { act } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Collection } from '../ipc/commands';
import { deferred, fail, installFakeBridge, removeFakeBridge, settle, type Script } from '../test/fakeBridge';
import { OTHER_ID, STEAM_COLLECTIONS_STATUS, STEAM_ID, collection, library } from '../test/renderPage';
import { COLLECTIONS_ERROR, CollectionStore, type CollectionLibraryView } from './collections';

afterEach(() => {
  removeFakeBridge();
});

const own = collection('own', { name: 'Mes jeux', appIds: [570] });
const dynamic = collection('dyn', { origin: 'steam', kind: 'dynamic', evaluatedAt: null, evaluation: 'pending' });
const classic = collection('steam-a', { origin: 'steam', name: 'Steam A' });

function view(fields: Partial<CollectionLibraryView> & { steamId?: string | null } = {}): CollectionLibraryView {
  const { steamId = STEAM_ID, ...rest } = fields;
  return {
    source: 'steam',
    account: { status: 'ready', value: { launchSource: 'steam', steamId } },
    state: { status: 'ready', library: library() },
    isPersonalRestoring: () => false,
    ...rest,
  };
}

const refreshed = (collections: Collection[], changed = false) => ({ collections, status: STEAM_COLLECTIONS_STATUS, changed });
const evaluated = (collections: Collection[], fields = {}) => ({ collections, localUnavailable: false, networkFailed: false, ...fields });

async function start(script: Script, library = view()) {
  const bridge = installFakeBridge({
    get_collections: [[own]],
    get_steam_collection_status: STEAM_COLLECTIONS_STATUS,
    refresh_steam_collections: refreshed([]),
    ...script,
  });
  const store = new CollectionStore();
  store.activate();
  await act(async () => store.updateLibrary(library));
  await settle();
  return { bridge, store, snapshot: () => store.getSnapshot() };
}

const names = (store: CollectionStore) =>
  store.getSnapshot().state.status === 'ready'
    ? (store.getSnapshot().state as { collections: Collection[] }).collections.map((item) => item.id)
    : store.getSnapshot().state.status;

describe('collection writes', () => {
  it('refuses a second write with the generic text while one runs, and takes only own collections of the answer', async () => {
    const answer = deferred();
    const { store, bridge } = await start({ create_collection: () => answer.promise, refresh_steam_collections: refreshed([classic]) });
    expect(names(store)).toEqual(['own', 'steam-a']);
    const first = store.create('Nouvelle');
    expect(store.getSnapshot().busy).toBe(true);
    expect(store.getSnapshot().hasPendingWrite()).toBe(true);
    await expect(store.rename('own', 'x')).rejects.toThrow(COLLECTIONS_ERROR);
    expect(bridge.count('rename_collection')).toBe(0);
    answer.resolve([own, collection('new', { name: 'Nouvelle' }), collection('intrus', { origin: 'steam' })]);
    await first;
    expect(names(store)).toEqual(['steam-a', 'own', 'new']);
    expect(store.getSnapshot().busy).toBe(false);
    expect(bridge.last('create_collection')).toEqual({ source: 'steam', expectedSteamId: STEAM_ID, name: 'Nouvelle' });
  });

  it('drops a write answered after the account changed, and waits for it before a restore', async () => {
    const answer = deferred();
    const { store } = await start({ delete_collection: () => answer.promise, get_collections: [[own], []] });
    let applied = false;
    const write = store.membership('own', [570], false, () => {
      applied = true;
    }).catch(() => {});
    const waiting = store.waitForPendingWrites();
    await act(async () => store.updateLibrary(view({ steamId: OTHER_ID })));
    answer.resolve([]);
    await write;
    await waiting;
    await settle();
    expect(applied).toBe(false);
    expect(store.getSnapshot().hasPendingWrites).toBe(false);
  });

  it('refuses while a restore runs, and a failure reaches the caller unchanged', async () => {
    const { store } = await start({ create_collection: fail('invalidCollection', 'Nom trop long.') });
    await expect(store.create('x'.repeat(200))).rejects.toEqual({ kind: 'invalidCollection', message: 'Nom trop long.' });
    await act(async () => store.updateLibrary(view({ isPersonalRestoring: () => true })));
    await expect(store.create('ok')).rejects.toThrow(COLLECTIONS_ERROR);
  });
});

describe('Steam collections', () => {
  it('asks the status once, then reads automatically without a notice when nothing changed', async () => {
    const { bridge, snapshot } = await start({});
    expect(bridge.names().filter((name) => name !== 'get_collections')).toEqual(['get_steam_collection_status', 'refresh_steam_collections']);
    expect(snapshot().steam).toMatchObject({ status: STEAM_COLLECTIONS_STATUS, fresh: true, notice: null, refreshing: false });
  });

  it('a manual read says so when nothing changed, and reports a change', async () => {
    const { store, snapshot } = await start({ refresh_steam_collections: [refreshed([]), refreshed([]), refreshed([classic], true)] });
    store.refreshSteam();
    await settle();
    expect(snapshot().steam.notice).toBe('Aucune modification des collections Steam.');
    store.refreshSteam();
    await settle();
    expect(snapshot().steam.notice).toBe('Collections Steam actualisées depuis les fichiers locaux de Steam.');
    store.dismissSteam('notice');
    expect(snapshot().steam.notice).toBeNull();
  });

  it('a failed read still evaluates the dynamic collections already known', async () => {
    const { bridge, snapshot } = await start({
      get_collections: [[own, dynamic]],
      refresh_steam_collections: fail('steamCollectionsInvalid', 'Fichier illisible.'),
      evaluate_steam_collections: evaluated([{ ...dynamic, evaluatedAt: '2026-12-15T10:00:00Z' }], { networkFailed: true }),
    });
    expect(bridge.last('evaluate_steam_collections')).toEqual({ expectedSteamId: STEAM_ID, manual: false });
    expect(snapshot().steam).toMatchObject({
      error: 'Fichier illisible.',
      fresh: false,
      evaluating: false,
      evaluationNotice: {
        warning: true,
        text: 'Certains tags n’ont pas pu être récupérés auprès de Steam. Les jeux concernés gardent une appartenance inconnue.',
      },
    });
  });

  it('two evaluation requests during a run collapse into one manual run', async () => {
    const runs: ReturnType<typeof deferred>[] = [];
    const { store, bridge, snapshot } = await start({
      get_collections: [[dynamic]],
      refresh_steam_collections: refreshed([dynamic]),
      evaluate_steam_collections: () => {
        const run = deferred();
        runs.push(run);
        return run.promise;
      },
    });
    expect(runs).toHaveLength(1);
    expect(snapshot().steam.evaluating).toBe(true);
    // An automatic request (the games changed) and a manual one (through a manual read).
    await act(async () =>
      store.updateLibrary(view({ state: { status: 'ready', library: library({ games: [] }) } })),
    );
    store.refreshSteam();
    await settle();
    expect(runs).toHaveLength(1);
    runs[0].resolve(evaluated([dynamic]));
    await settle();
    expect(runs).toHaveLength(2);
    expect(bridge.calls.filter((call) => call.cmd === 'evaluate_steam_collections').map((call) => call.args.manual)).toEqual([false, true]);
    runs[1].resolve(evaluated([dynamic]));
    await settle();
    expect(snapshot().steam.evaluationNotice).toEqual({ warning: false, text: 'Collections dynamiques évaluées.' });
    expect(runs).toHaveLength(2);
  });

  it('drops an evaluation answer that arrives while the list reloads', async () => {
    const run = deferred();
    const reload = deferred();
    const { store, bridge } = await start({
      get_collections: [[dynamic], () => reload.promise],
      refresh_steam_collections: refreshed([dynamic]),
      evaluate_steam_collections: () => run.promise,
    });
    expect(bridge.count('evaluate_steam_collections')).toBe(1);
    store.retry();
    await settle();
    run.resolve(evaluated([{ ...dynamic, id: 'stale' }]));
    await settle();
    expect(names(store)).toBe('loading');
    reload.resolve([own]);
    await settle();
    expect(names(store)).toEqual(['own']);
  });

  it('the demo asks nothing of Steam', async () => {
    const { bridge, store } = await start({}, view({ source: 'demo', steamId: null }));
    store.refreshSteam();
    await settle();
    expect(bridge.names()).toEqual(['get_collections']);
    expect(bridge.last('get_collections')).toEqual({ source: 'demo', expectedSteamId: null });
  });

  it('a failed list shows its message; the status is asked once the retry succeeds', async () => {
    const { bridge, store, snapshot } = await start({ get_collections: [fail('storage', 'Base illisible.'), [own]] });
    expect(snapshot().state).toEqual({ status: 'error', message: 'Base illisible.' });
    expect(bridge.count('get_steam_collection_status')).toBe(0);
    store.retry();
    await settle();
    expect(bridge.count('get_steam_collection_status')).toBe(1);
    store.retry();
    await settle();
    expect(bridge.count('get_steam_collection_status')).toBe(1);
  });
});
