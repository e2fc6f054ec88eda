// Collections of the library shown: the own collections with their one write at a time, the Steam
// client's collections read again on demand, and the evaluation of Steam's dynamic collections with
// at most one follow-up queued. Everything belongs to one epoch, raised when the library key changes:
// an answer of an older epoch, or of a write or read that is no longer the running one, is dropped.

import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import {
  createCollection,
  deleteCollection,
  evaluateSteamCollections,
  getCollections,
  getSteamCollectionStatus,
  isCommandError,
  refreshSteamCollections,
  renameCollection,
  setCollectionMembership,
  type Collection,
  type LaunchSource,
  type SteamCollectionStatus,
} from '../ipc/commands';
import { isSteamDynamic } from '../collections/names';
import { useLibrary, type LibraryValue } from './library';
import { Store, runningMark, waitForAll } from './store';

export const COLLECTIONS_ERROR = 'Impossible d’accéder aux collections. Réessayez dans un instant.';

const TEXTS = {
  refreshedChanged: 'Collections Steam actualisées depuis les fichiers locaux de Steam.',
  refreshedSame: 'Aucune modification des collections Steam.',
  tagsUnavailable:
    'Les tags de Steam sont indisponibles : le cache local de Steam est illisible et le service de Steam ne répond pas. Les derniers résultats connus restent affichés.',
  localUnavailable:
    'Le cache local de Steam est illisible : Trelm a utilisé le service public de Steam, dont les tags sont parfois incomplets. Ouvrez Steam, puis actualisez.',
  networkFailed:
    'Certains tags n’ont pas pu être récupérés auprès de Steam. Les jeux concernés gardent une appartenance inconnue.',
  evaluated: 'Collections dynamiques évaluées.',
};

export type CollectionListState =
  | { status: 'loading' }
  | { status: 'ready'; collections: Collection[] }
  | { status: 'error'; message: string };

export interface SteamCollectionsState {
  status: SteamCollectionStatus | null;
  refreshing: boolean;
  fresh: boolean;
  notice: string | null;
  error: string | null;
  evaluating: boolean;
  evaluationNotice: { warning: boolean; text: string } | null;
  evaluationError: string | null;
}

export type SteamMessageField = 'error' | 'notice' | 'evaluationError' | 'evaluationNotice';

export interface CollectionsValue {
  state: CollectionListState;
  busy: boolean;
  hasPendingWrite: () => boolean;
  // The same, as a value read while rendering.
  hasPendingWrites: boolean;
  waitForPendingWrites: () => Promise<void>;
  steam: SteamCollectionsState;
  retry: () => void;
  refreshSteam: () => void;
  dismissSteam: (field: SteamMessageField) => void;
  create: (name: string) => Promise<void>;
  rename: (id: string, name: string) => Promise<void>;
  remove: (id: string) => Promise<void>;
  membership: (id: string, appIds: number[], member: boolean, onApplied?: () => void) => Promise<void>;
}

// What the collections need of the library state; the provider hands it over after every change.
export type CollectionLibraryView = Pick<LibraryValue, 'source' | 'account' | 'state' | 'isPersonalRestoring'>;

const INITIAL_STEAM: SteamCollectionsState = {
  status: null,
  refreshing: false,
  fresh: false,
  notice: null,
  error: null,
  evaluating: false,
  evaluationNotice: null,
  evaluationError: null,
};

export function collectionsLibraryKey(source: LaunchSource | null, steamId: string | null): string {
  return source === 'steam' ? `steam:${steamId ?? ''}` : (source ?? '');
}

// The list with the collections of one origin replaced by those of an answer, in the answer's order.
export function replaceOrigin(list: Collection[], answer: Collection[], origin: Collection['origin']): Collection[] {
  return [...list.filter((item) => item.origin !== origin), ...answer.filter((item) => item.origin === origin)];
}

function messageOf(error: unknown): string {
  return isCommandError(error) ? error.message : COLLECTIONS_ERROR;
}

function steamIdOf(library: CollectionLibraryView | null): string | null {
  return library?.account.status === 'ready' ? library.account.value.steamId : null;
}

function evaluationNotice(
  answer: { localUnavailable: boolean; networkFailed: boolean },
  manual: boolean,
): SteamCollectionsState['evaluationNotice'] {
  if (answer.localUnavailable && answer.networkFailed) return { warning: true, text: TEXTS.tagsUnavailable };
  if (answer.localUnavailable) return { warning: true, text: TEXTS.localUnavailable };
  if (answer.networkFailed) return { warning: true, text: TEXTS.networkFailed };
  return manual ? { warning: false, text: TEXTS.evaluated } : null;
}

interface Runner {
  busy: boolean;
  queued: boolean | null;
}

export class CollectionStore extends Store<CollectionsValue & { key: string }> {
  state: CollectionListState = { status: 'loading' };
  busy = false;
  steam: SteamCollectionsState = INITIAL_STEAM;

  #library: CollectionLibraryView | null = null;
  #key: string | null = null;
  #epoch = 0;
  #loadRequest = 0;
  #write: object | null = null;
  #pendingWrites = new Set<Promise<void>>();
  #read: object | null = null;
  #readsStarted = 0;
  #runner: Runner = { busy: false, queued: null };
  // The start of a Steam library: asked once per epoch; `autoReadStarted` tells whether it went as
  // far as the automatic read, so that an unmount before that lets the next mount start again.
  #statusAskedIn = -1;
  #autoReadStartedIn = -1;
  #gamesSeen: { epoch: number; games: readonly { appId: number }[] } | null = null;

  protected buildSnapshot(): CollectionsValue & { key: string } {
    return {
      key: this.#key ?? '',
      state: this.state,
      busy: this.busy,
      hasPendingWrite: this.hasPendingWrite,
      hasPendingWrites: this.#pendingWrites.size > 0,
      waitForPendingWrites: this.waitForPendingWrites,
      steam: this.steam,
      retry: this.retry,
      refreshSteam: this.refreshSteam,
      dismissSteam: this.dismissSteam,
      create: this.create,
      rename: this.rename,
      remove: this.remove,
      membership: this.membership,
    };
  }

  get #source(): LaunchSource | null {
    return this.#library?.source ?? null;
  }

  get #steamId(): string | null {
    return steamIdOf(this.#library);
  }

  #steamReady(): boolean {
    return this.#source === 'steam' && this.#steamId !== null;
  }

  #setSteam(change: Partial<SteamCollectionsState>): void {
    this.steam = { ...this.steam, ...change };
    this.publish();
  }

  // Called by the provider with each new library state, like an effect on its inputs.
  updateLibrary(library: CollectionLibraryView): void {
    this.#library = library;
    const key = collectionsLibraryKey(library.source, steamIdOf(library));
    if (key !== this.#key) {
      this.#key = key;
      this.#epoch += 1;
      this.#gamesSeen = null;
      void this.#load();
      return;
    }
    this.#considerGames();
  }

  // A later set of games than the first one of this epoch may change what a dynamic collection
  // holds. Arrays are compared first, so an unchanged library costs no walk at all.
  #considerGames(): void {
    const library = this.#library;
    if (!library || this.#source !== 'steam' || library.state.status !== 'ready') return;
    const games = library.state.library.games;
    const seen = this.#gamesSeen;
    if (!seen || seen.epoch !== this.#epoch) {
      this.#gamesSeen = { epoch: this.#epoch, games };
      return;
    }
    if (seen.games === games) return;
    if (this.state.status !== 'ready' || !this.state.collections.some(isSteamDynamic)) return;
    const keyOf = (list: readonly { appId: number }[]) =>
      list
        .map((game) => game.appId)
        .sort((a, b) => a - b)
        .join(',');
    const changed = keyOf(seen.games) !== keyOf(games);
    this.#gamesSeen = { epoch: this.#epoch, games };
    if (changed) void this.#evaluate(false);
  }

  async #load(): Promise<void> {
    const epoch = this.#epoch;
    const request = ++this.#loadRequest;
    this.#write = null;
    this.#read = null;
    this.#runner = { busy: false, queued: null };
    this.busy = false;
    this.steam = INITIAL_STEAM;
    this.state = { status: 'loading' };
    this.publish();
    const source = this.#source;
    const steamId = this.#steamId;
    if (source === null || (source === 'steam' && steamId === null)) return;
    let next: CollectionListState;
    try {
      next = { status: 'ready', collections: await getCollections(source, steamId) };
    } catch (error) {
      next = { status: 'error', message: messageOf(error) };
    }
    if (epoch !== this.#epoch || request !== this.#loadRequest) return;
    this.state = next;
    this.publish();
    if (next.status === 'ready') {
      this.#considerGames();
      this.#startSteamLibrary();
    }
  }

  #startSteamLibrary(): void {
    if (this.disposed || !this.#steamReady() || this.state.status !== 'ready') return;
    const epoch = this.#epoch;
    if (this.#statusAskedIn === epoch) return;
    this.#statusAskedIn = epoch;
    const steamId = this.#steamId as string;
    const readsBefore = this.#readsStarted;
    getSteamCollectionStatus(steamId).then(
      (status) => {
        if (epoch === this.#epoch) this.#setSteam({ status });
      },
      (error) => {
        if (epoch === this.#epoch) this.#setSteam({ error: messageOf(error) });
      },
    ).finally(() => {
      if (epoch !== this.#epoch || this.#readsStarted !== readsBefore) {
        this.#autoReadStartedIn = epoch;
        return;
      }
      if (this.disposed) {
        this.#statusAskedIn = -1;
        return;
      }
      this.#autoReadStartedIn = epoch;
      void this.#refresh(false);
    });
  }

  readonly retry = (): void => {
    void this.#load();
  };

  readonly dismissSteam = (field: SteamMessageField): void => {
    this.#setSteam({ [field]: null });
  };

  // -------------------------------------------------------------------------------------------
  // Writes to the own collections

  readonly hasPendingWrite = (): boolean => this.#pendingWrites.size > 0;

  readonly waitForPendingWrites = (): Promise<void> => waitForAll(this.#pendingWrites);

  readonly create = (name: string): Promise<void> =>
    this.#runWrite((source, steamId) => createCollection(source, steamId, name));

  readonly rename = (id: string, name: string): Promise<void> =>
    this.#runWrite((source, steamId) => renameCollection(source, steamId, id, name));

  readonly remove = (id: string): Promise<void> =>
    this.#runWrite((source, steamId) => deleteCollection(source, steamId, id));

  readonly membership = (id: string, appIds: number[], member: boolean, onApplied?: () => void): Promise<void> =>
    this.#runWrite((source, steamId) => setCollectionMembership(source, steamId, id, [...appIds], member), onApplied);

  async #runWrite(
    send: (source: LaunchSource, steamId: string | null) => Promise<Collection[]>,
    onApplied?: () => void,
  ): Promise<void> {
    const source = this.#source;
    const steamId = this.#steamId;
    if (
      this.#library?.isPersonalRestoring() ||
      source === null ||
      (source === 'steam' && steamId === null) ||
      this.state.status !== 'ready' ||
      this.#write !== null
    ) {
      throw new Error(COLLECTIONS_ERROR);
    }
    const epoch = this.#epoch;
    const mark = {};
    const pending = runningMark();
    this.#write = mark;
    this.#pendingWrites.add(pending.done);
    this.busy = true;
    this.publish();
    try {
      const answer = await send(source, source === 'steam' ? steamId : null);
      if (epoch === this.#epoch && this.#write === mark && this.state.status === 'ready') {
        onApplied?.();
        this.state = { status: 'ready', collections: replaceOrigin(this.state.collections, answer, 'trelm') };
      }
    } finally {
      this.#pendingWrites.delete(pending.done);
      pending.finish();
      if (this.#write === mark) {
        this.#write = null;
        this.busy = false;
      }
      this.publish();
    }
  }

  // -------------------------------------------------------------------------------------------
  // Steam collections: reads and evaluations

  readonly refreshSteam = (): void => {
    void this.#refresh(true);
  };

  async #refresh(manual: boolean): Promise<void> {
    if (!this.#steamReady() || this.state.status !== 'ready' || this.#read !== null) return;
    const epoch = this.#epoch;
    const steamId = this.#steamId as string;
    const mark = {};
    this.#read = mark;
    this.#readsStarted += 1;
    let remembered = this.state.collections;
    this.#setSteam({ refreshing: true, notice: null, error: null });
    const current = () => epoch === this.#epoch && this.#read === mark;
    try {
      const answer = await refreshSteamCollections(steamId);
      if (current()) {
        remembered = answer.collections;
        if (this.state.status === 'ready') {
          this.state = { status: 'ready', collections: replaceOrigin(this.state.collections, answer.collections, 'steam') };
        }
        this.#setSteam({
          status: answer.status,
          refreshing: false,
          fresh: true,
          error: null,
          notice: answer.changed ? TEXTS.refreshedChanged : manual ? TEXTS.refreshedSame : null,
        });
      }
    } catch (error) {
      if (current()) this.#setSteam({ refreshing: false, fresh: false, error: messageOf(error), notice: null });
    } finally {
      if (this.#read === mark) this.#read = null;
    }
    if (epoch === this.#epoch && remembered.some(isSteamDynamic)) void this.#evaluate(manual);
  }

  async #evaluate(manual: boolean): Promise<void> {
    if (!this.#steamReady()) return;
    const runner = this.#runner;
    if (runner.busy) {
      runner.queued = (runner.queued ?? false) || manual;
      return;
    }
    const epoch = this.#epoch;
    const steamId = this.#steamId as string;
    runner.busy = true;
    let next: boolean | null = manual;
    while (next !== null && epoch === this.#epoch) {
      const asManual: boolean = next;
      runner.queued = null;
      this.#setSteam({ evaluating: true, evaluationNotice: null, evaluationError: null });
      try {
        const answer = await evaluateSteamCollections(steamId, asManual);
        if (epoch === this.#epoch) {
          // Dropped while a reload runs: the list it brings is complete.
          if (this.state.status === 'ready') {
            this.state = { status: 'ready', collections: replaceOrigin(this.state.collections, answer.collections, 'steam') };
            this.#setSteam({ evaluating: false, evaluationNotice: evaluationNotice(answer, asManual) });
          } else {
            this.#setSteam({ evaluating: false });
          }
        }
      } catch (error) {
        if (epoch === this.#epoch) this.#setSteam({ evaluating: false, evaluationError: messageOf(error) });
      }
      next = runner.queued;
    }
    runner.busy = false;
  }

  activate(): void {
    super.activate();
    // A mount that comes back (strict mode) goes on with the start it had to give up.
    if (this.#statusAskedIn === -1 && this.state.status === 'ready') this.#startSteamLibrary();
  }

  dispose(): void {
    super.dispose();
    if (this.#autoReadStartedIn !== this.#epoch) this.#statusAskedIn = -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Provider and hook

const CollectionContext = createContext<CollectionStore | null>(null);

export function CollectionProvider({ children, store }: { children: ReactNode; store?: CollectionStore }) {
  const library = useLibrary();
  const [collections] = useState(() => store ?? new CollectionStore());
  useEffect(() => {
    collections.activate();
    return () => collections.dispose();
  }, [collections]);
  useEffect(() => {
    collections.updateLibrary(library);
  }, [collections, library]);
  return <CollectionContext.Provider value={collections}>{children}</CollectionContext.Provider>;
}

export function useCollections(): CollectionsValue {
  const store = useContext(CollectionContext);
  if (!store) throw new Error('useCollections doit être utilisé dans CollectionProvider');
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const { source, account } = useLibrary();
  const key = collectionsLibraryKey(source, account.status === 'ready' ? account.value.steamId : null);
  // Until the store has seen a new library, what it holds belongs to the previous one.
  return useMemo(
    () =>
      snapshot.key === key
        ? snapshot
        : { ...snapshot, state: { status: 'loading' }, busy: false, steam: INITIAL_STEAM },
    [snapshot, key],
  );
}
