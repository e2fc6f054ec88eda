// Account and library state: which library is shown, its loads, the synchronisation with Steam and
// the installation scan that follows it, the Steam folder operations, favourite writes and the gate
// a personal restore closes. Every awaited answer is checked against the library request number and
// the account epoch taken before the call; an answer that lost either is dropped without effect.

import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import {
  getAccountStatus,
  getDemoAvailability,
  getLibrary,
  getLocalSteamStatus,
  isCommandError,
  scanLocalSteam,
  setFavorite as sendFavorite,
  setFavorites as sendFavorites,
  setLaunchSource,
  setLocalSteamDirectory,
  synchronizeSteam,
  type AccountStatus,
  type CommandError,
  type KeyStatus,
  type LaunchSource,
  type Library,
  type LibraryGame,
  type LocalSteamStatus,
} from '../ipc/commands';
import { parseDate } from '../formats';
import { Store, runningMark, waitForAll } from './store';

export type AccountState =
  | { status: 'loading' }
  | { status: 'ready'; value: AccountStatus }
  | { status: 'error'; error: CommandError | null };

export type LibraryState =
  | { status: 'idle' }
  | { status: 'loading' }
  | { status: 'ready'; library: Library }
  | { status: 'error'; error: CommandError | null; fallback?: Library };

export type SyncOutcome =
  | { steamId: string; ok: true; at: string }
  | { steamId: string; ok: false; kind: string | null; at: string };

export type LocalStatusState = 'loading' | 'ready' | 'error';

// Whether the back end has answered the demo question yet: the first sign that it is alive.
export type DemoRead = 'pending' | 'ok' | 'failed';

export interface LibraryValue {
  source: LaunchSource | null;
  demoAvailable: boolean;
  demoRead: DemoRead;
  state: LibraryState;
  account: AccountState;
  openDemo: () => void;
  openSteam: () => void;
  accountConnected: (status: KeyStatus) => void;
  retry: () => void;
  synchronize: () => Promise<void>;
  autoSynchronize: () => Promise<void>;
  syncing: boolean;
  syncError: string | null;
  syncOutcome: SyncOutcome | null;
  showInstalled: () => void;
  localStatus: LocalSteamStatus | null;
  localStatusState: LocalStatusState;
  retryLocalStatus: () => void;
  localError: string | null;
  localBusy: boolean;
  scanInstallations: () => Promise<void>;
  chooseSteamDirectory: (directory: string | null) => Promise<void>;
  setFavorite: (appId: number, favorite: boolean) => Promise<void>;
  setFavorites: (appIds: number[], favorite: boolean, onApplied?: () => void) => Promise<void>;
  libraryScroll: { current: number };
  beginPersonalRestore: () => Promise<boolean>;
  endPersonalRestore: () => void;
  isPersonalRestoring: () => boolean;
  waitForRefresh: () => Promise<void>;
  personalReloading: boolean;
  // A synchronisation or a local operation runs, from its first step to its last: `syncing` and
  // `localBusy` both go false for a moment between a synchronisation and its scan.
  refreshing: boolean;
}

export const AUTO_SYNC_AFTER_MS = 300_000;

// Kinds after which a synchronisation must not go on to scan: the account moved, another
// synchronisation or scan holds Steam, or a restore won.
const STOPPING_KINDS = new Set(['accountChanged', 'syncInProgress', 'syncSuperseded', 'steamNotConfigured']);

const TEXTS = {
  reloadAfterSync: 'Trelm n’a pas pu recharger la bibliothèque après la mise à jour. Réessayez.',
  syncFailed: 'La mise à jour a échoué. Réessayez.',
  scanFailedAfterSync: 'Les installations n’ont pas pu être analysées. Réessayez dans les réglages.',
  scannedNoLibrary: 'Les installations ont été analysées, mais Trelm n’a pas pu recharger la bibliothèque.',
  localFailed: 'Les installations n’ont pas pu être analysées. Réessayez.',
  refreshing: 'Les données sont en cours d’actualisation.',
  restoring: 'Une restauration est en cours.',
  noSource: 'Aucune source de bibliothèque choisie',
  noAccount: 'Aucun compte Steam actif',
};

export function libraryKeyOf(source: LaunchSource | null, steamId: string | null): string | null {
  if (source === 'demo') return 'demo';
  if (source === 'steam' && steamId) return `steam:${steamId}`;
  return null;
}

// A library is due for an automatic synchronisation when it has been synchronised once and its last
// attempt is missing, at least five minutes old, dated in the future (a clock set back) or unreadable.
export function autoSyncDue(library: Library, now: number = Date.now()): boolean {
  if (library.source !== 'steam' || !library.updatedAt) return false;
  if (library.lastAttemptAt === null || library.lastAttemptAt === undefined) return true;
  const attempt = parseDate(library.lastAttemptAt);
  if (attempt === null || attempt > now) return true;
  return now - attempt >= AUTO_SYNC_AFTER_MS;
}

// Whether two values read from JSON are equal.
function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let index = 0; index < a.length; index += 1) if (!sameJson(a[index], b[index])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  let count = 0;
  for (const key in left) {
    if (!Object.hasOwn(right, key) || !sameJson(left[key], right[key])) return false;
    count += 1;
  }
  for (const key in right) if (Object.hasOwn(right, key)) count -= 1;
  return count === 0;
}

// The library read again after a scan or a synchronisation is mostly the one shown: each game equal
// to the one shown keeps that object, the list its array when every game is kept in the same order,
// and the whole library its object when nothing changed at all. The shelf's derived lists and cards
// are memoised on these objects, so an equal answer derives and redraws nothing.
export function keepUnchanged(shown: Library, next: Library): Library {
  const before = shown.games;
  let byId: Map<number, LibraryGame> | null = null;
  let sameList = before.length === next.games.length;
  const games = next.games.map((game, index) => {
    let previous: LibraryGame | undefined = before[index];
    if (previous === undefined || previous.appId !== game.appId) {
      byId ??= new Map(before.map((item) => [item.appId, item]));
      previous = byId.get(game.appId);
    }
    if (previous !== undefined && (previous === game || sameJson(previous, game))) {
      if (previous !== before[index]) sameList = false;
      return previous;
    }
    sameList = false;
    return game;
  });
  const { games: _shownGames, ...shownRest } = shown;
  const { games: _nextGames, ...nextRest } = next;
  if (sameList && sameJson(shownRest, nextRest)) return shown;
  return { ...next, games: sameList ? before : games };
}

function asCommandError(error: unknown): CommandError | null {
  return isCommandError(error) ? error : null;
}

function messageOr(error: unknown, fallback: string): string {
  return isCommandError(error) ? error.message : fallback;
}

type Override = { revision: number; value: boolean };

export class LibraryStore extends Store<LibraryValue> {
  source: LaunchSource | null = null;
  demoAvailable = false;
  demoRead: DemoRead = 'pending';
  state: LibraryState = { status: 'idle' };
  account: AccountState = { status: 'loading' };
  syncing = false;
  syncError: string | null = null;
  #syncOutcome: SyncOutcome | null = null;
  localStatus: LocalSteamStatus | null = null;
  localStatusState: LocalStatusState = 'loading';
  localError: string | null = null;
  localBusy = false;
  personalReloading = false;
  readonly libraryScroll = { current: 0 };

  #started = false;
  #libraryRequest = 0;
  #accountEpoch = 0;
  #localStatusRequest = 0;
  #localOperation = 0;
  #runningSyncs = new Set<Promise<void>>();
  #runningLocalOps = new Set<Promise<void>>();
  #restoring = false;
  #retryMeansSync = false;
  #autoSyncMarker: string | null = null;
  #finishedSyncs = 0;
  #favoriteRevision = 0;
  #overrides = new Map<string, Map<number, Override>>();
  #favoriteChains = new Map<string, Promise<void>>();
  #autoSyncScheduled = false;

  get steamId(): string | null {
    return this.account.status === 'ready' ? this.account.value.steamId : null;
  }

  get libraryKey(): string | null {
    return libraryKeyOf(this.source, this.steamId);
  }

  get finishedSynchronisations(): number {
    return this.#finishedSyncs;
  }

  protected buildSnapshot(): LibraryValue {
    const outcome = this.#syncOutcome && this.#syncOutcome.steamId === this.steamId ? this.#syncOutcome : null;
    return {
      source: this.source,
      demoAvailable: this.demoAvailable,
      demoRead: this.demoRead,
      state: this.state,
      account: this.account,
      openDemo: this.openDemo,
      openSteam: this.openSteam,
      accountConnected: this.accountConnected,
      retry: this.retry,
      synchronize: this.synchronize,
      autoSynchronize: this.autoSynchronize,
      syncing: this.syncing,
      syncError: this.syncError,
      syncOutcome: outcome,
      showInstalled: this.showInstalled,
      localStatus: this.localStatus,
      localStatusState: this.localStatusState,
      retryLocalStatus: this.retryLocalStatus,
      localError: this.localError,
      localBusy: this.localBusy,
      scanInstallations: this.scanInstallations,
      chooseSteamDirectory: this.chooseSteamDirectory,
      setFavorite: this.setFavorite,
      setFavorites: this.setFavorites,
      libraryScroll: this.libraryScroll,
      beginPersonalRestore: this.beginPersonalRestore,
      endPersonalRestore: this.endPersonalRestore,
      isPersonalRestoring: this.isPersonalRestoring,
      waitForRefresh: this.waitForRefresh,
      personalReloading: this.personalReloading,
      refreshing: this.#runningSyncs.size > 0 || this.#runningLocalOps.size > 0,
    };
  }

  #set(change: Partial<Pick<LibraryStore, 'source' | 'demoAvailable' | 'demoRead' | 'state' | 'account' | 'syncing' | 'syncError' | 'localStatus' | 'localStatusState' | 'localError' | 'localBusy' | 'personalReloading'>>): void {
    Object.assign(this, change);
    this.publish();
  }

  // The automatic decision reads state that many steps change; like an effect, it runs once after
  // a burst of changes rather than in the middle of one.
  protected afterPublish(): void {
    if (this.#autoSyncScheduled) return;
    this.#autoSyncScheduled = true;
    queueMicrotask(() => {
      this.#autoSyncScheduled = false;
      this.#considerAutoSync();
    });
  }

  // -------------------------------------------------------------------------------------------
  // Start, account and loads

  start(): void {
    if (this.#started) return;
    this.#started = true;
    this.#readDemoAvailability();
    void this.#readAccount();
  }

  #readDemoAvailability(): void {
    getDemoAvailability().then(
      (available) => this.#set({ demoAvailable: available === true, demoRead: 'ok' }),
      () => this.#set({ demoAvailable: false, demoRead: 'failed' }),
    );
  }

  async #readAccount(): Promise<void> {
    const epoch = this.#accountEpoch;
    this.#set({ account: { status: 'loading' }, localStatus: null, localStatusState: 'loading' });
    let status: AccountStatus;
    try {
      status = await getAccountStatus();
    } catch (error) {
      if (epoch !== this.#accountEpoch) return;
      this.#set({ account: { status: 'error', error: asCommandError(error) }, localStatus: null, localStatusState: 'error' });
      return;
    }
    if (epoch !== this.#accountEpoch) return;
    const value: AccountStatus = { launchSource: status.launchSource ?? null, steamId: status.steamId ?? null };
    this.account = { status: 'ready', value };
    if (this.source === null) this.source = value.launchSource;
    this.publish();
    void this.#readLocalStatus();
    void this.#loadLibrary();
  }

  async #readLocalStatus(): Promise<void> {
    const request = ++this.#localStatusRequest;
    this.#set({ localStatus: null, localStatusState: 'loading' });
    try {
      const status = await getLocalSteamStatus(this.steamId);
      if (request === this.#localStatusRequest) this.#set({ localStatus: status, localStatusState: 'ready' });
    } catch {
      if (request === this.#localStatusRequest) this.#set({ localStatus: null, localStatusState: 'error' });
    }
  }

  // A library answer as the page keeps it: the favourites written since the read began, and the
  // objects of the library shown wherever they are equal.
  #arrived(library: Library, key: string | null, sinceRevision: number): Library {
    const shown = this.state.status === 'ready' ? this.state.library : null;
    const marked = this.#withOverrides(library, key, sinceRevision);
    return shown ? keepUnchanged(shown, marked) : marked;
  }

  #withOverrides(library: Library, key: string | null, sinceRevision: number): Library {
    const overrides = key ? this.#overrides.get(key) : undefined;
    if (!overrides) return library;
    let changed = false;
    const games = library.games.map((game) => {
      const override = overrides.get(game.appId);
      if (!override || override.revision <= sinceRevision || override.value === game.favorite) return game;
      changed = true;
      return { ...game, favorite: override.value };
    });
    return changed ? { ...library, games } : library;
  }

  async #loadLibrary(): Promise<void> {
    const source = this.source;
    const steamId = this.steamId;
    if (source === null || (source === 'steam' && !steamId)) return;
    const request = ++this.#libraryRequest;
    const epoch = this.#accountEpoch;
    const revision = this.#favoriteRevision;
    const key = libraryKeyOf(source, steamId);
    this.#set({ state: { status: 'loading' } });
    try {
      const library = await getLibrary(source, steamId);
      if (request !== this.#libraryRequest || epoch !== this.#accountEpoch) return;
      this.#set({ state: { status: 'ready', library: this.#arrived(library, key, revision) } });
    } catch (error) {
      if (request !== this.#libraryRequest || epoch !== this.#accountEpoch) return;
      this.#set({ state: { status: 'error', error: asCommandError(error) } });
    }
  }

  // -------------------------------------------------------------------------------------------
  // Changes of source and account

  #cutOff(): void {
    this.#libraryRequest += 1;
    this.#accountEpoch += 1;
    this.#localOperation += 1;
    this.syncing = false;
    this.syncError = null;
    this.localError = null;
    this.localBusy = false;
    this.#retryMeansSync = false;
    this.libraryScroll.current = 0;
  }

  #rememberLaunchSource(source: LaunchSource): void {
    if (this.account.status === 'ready') {
      this.account = { status: 'ready', value: { ...this.account.value, launchSource: source } };
    }
    setLaunchSource(source).catch(() => {});
  }

  readonly openDemo = (): void => {
    if (!this.demoAvailable) return;
    this.#cutOff();
    this.source = 'demo';
    this.#rememberLaunchSource('demo');
    this.publish();
    void this.#loadLibrary();
  };

  readonly openSteam = (): void => {
    this.#cutOff();
    this.source = 'steam';
    this.state = { status: 'idle' };
    this.#rememberLaunchSource('steam');
    this.publish();
    void this.#loadLibrary();
  };

  readonly accountConnected = (status: KeyStatus): void => {
    this.#cutOff();
    this.#syncOutcome = null;
    this.account = { status: 'ready', value: { launchSource: 'steam', steamId: status.steamId } };
    this.source = 'steam';
    this.state = { status: 'idle' };
    this.publish();
    void this.#readLocalStatus();
    void this.#loadLibrary();
  };

  readonly retry = (): void => {
    this.#readDemoAvailability();
    if (this.#retryMeansSync) void this.synchronize();
    else if (this.account.status === 'error' && this.source === null) void this.#readAccount();
    else void this.#loadLibrary();
  };

  readonly retryLocalStatus = (): void => {
    if (this.account.status === 'error') void this.#readAccount();
    else void this.#readLocalStatus();
  };

  readonly showInstalled = (): void => {
    if (this.state.status === 'error' && this.state.fallback) {
      this.#set({ state: { status: 'ready', library: this.state.fallback } });
    }
  };

  // -------------------------------------------------------------------------------------------
  // Synchronisation

  readonly synchronize = (): Promise<void> => this.#synchronize(false);
  readonly autoSynchronize = (): Promise<void> => this.#synchronize(true);

  #steamLibraryShown(): boolean {
    return this.source === 'steam' && this.state.status === 'ready' && this.state.library.source === 'steam';
  }

  async #synchronize(automatic: boolean): Promise<void> {
    if (this.#restoring) return;
    const steamId = this.steamId;
    if (this.source !== 'steam' || !steamId || this.#runningSyncs.size > 0 || this.#runningLocalOps.size > 0) return;
    const mark = runningMark();
    this.#runningSyncs.add(mark.done);
    try {
      await this.#synchronizeSteps(automatic, steamId);
    } finally {
      this.#runningSyncs.delete(mark.done);
      this.#finishedSyncs += 1;
      mark.finish();
      this.publish();
    }
  }

  async #synchronizeSteps(automatic: boolean, steamId: string): Promise<void> {
    const request = ++this.#libraryRequest;
    const epoch = this.#accountEpoch;
    const current = () => request === this.#libraryRequest && epoch === this.#accountEpoch;
    const hadLibrary = this.#steamLibraryShown();
    const revision = this.#favoriteRevision;
    const key = libraryKeyOf('steam', steamId);
    const show = (library: Library): LibraryState => ({
      status: 'ready',
      library: this.#arrived(library, key, revision),
    });

    this.syncing = true;
    this.syncError = null;
    this.#retryMeansSync = true;
    if (!hadLibrary) this.state = { status: 'loading' };
    this.publish();

    let syncFailure: CommandError | null = null;
    let transportFailure = false;
    let succeeded = false;
    try {
      await synchronizeSteam(steamId);
      succeeded = true;
    } catch (error) {
      if (isCommandError(error)) syncFailure = error;
      else transportFailure = true;
    }
    if (!current()) return;

    const kind = syncFailure?.kind ?? null;
    const silent = automatic && (kind === 'steamRateLimited' || kind === 'syncInProgress');
    const failureText = () =>
      !silent && kind !== 'steamNetwork' ? (syncFailure?.message ?? TEXTS.syncFailed) : null;

    if (succeeded) {
      this.#syncOutcome = { steamId, ok: true, at: new Date().toISOString() };
      this.#retryMeansSync = false;
      this.publish();
      try {
        const library = await getLibrary('steam', steamId);
        if (!current()) return;
        this.#set({ state: show(library) });
      } catch (error) {
        if (!current()) return;
        if (hadLibrary) this.syncError = messageOr(error, TEXTS.reloadAfterSync);
        else this.state = { status: 'error', error: asCommandError(error) };
        if (isCommandError(error) && STOPPING_KINDS.has(error.kind)) {
          this.#set({ syncing: false });
          return;
        }
        this.publish();
      }
    } else {
      if (!silent) this.#syncOutcome = { steamId, ok: false, kind, at: new Date().toISOString() };
      if (hadLibrary) {
        const text = failureText();
        if (text !== null) this.syncError = text;
      } else {
        this.state = { status: 'error', error: syncFailure };
      }
    }

    this.#set({ syncing: false });
    if (transportFailure || (kind !== null && STOPPING_KINDS.has(kind))) return;

    const operation = ++this.#localOperation;
    this.#set({ localBusy: true });
    let scanText: string | null = null;
    try {
      await scanLocalSteam(steamId);
    } catch (error) {
      scanText = messageOr(error, TEXTS.scanFailedAfterSync);
    }
    if (!current()) return;

    const statusRequest = ++this.#localStatusRequest;
    const [library, status] = await Promise.all([
      getLibrary('steam', steamId).catch(() => null),
      getLocalSteamStatus(steamId).catch(() => null),
    ]);
    if (!current()) return;
    if (statusRequest === this.#localStatusRequest) {
      this.localStatus = status;
      this.localStatusState = status ? 'ready' : 'error';
    }

    if (succeeded || hadLibrary) {
      if (library) this.state = show(library);
      this.localError = scanText ?? (library ? null : TEXTS.scannedNoLibrary);
    } else if (library && library.updatedAt) {
      this.state = show(library);
      this.localError = scanText;
      const text = failureText();
      if (text !== null) this.syncError = text;
    } else {
      this.localError = scanText;
      const fallback = library && library.games.length > 0 ? show(library) : null;
      this.state =
        fallback && fallback.status === 'ready'
          ? { status: 'error', error: syncFailure, fallback: fallback.library }
          : { status: 'error', error: syncFailure };
    }
    if (operation === this.#localOperation) this.localBusy = false;
    this.publish();
  }

  #considerAutoSync(): void {
    if (this.disposed || this.#restoring) return;
    const steamId = this.steamId;
    if (this.#runningSyncs.size > 0 || this.#runningLocalOps.size > 0) return;
    if (this.source !== 'steam' || !steamId || !this.#steamLibraryShown()) return;
    if (this.#autoSyncMarker === steamId) return;
    this.#autoSyncMarker = steamId;
    if (this.state.status === 'ready' && autoSyncDue(this.state.library)) void this.autoSynchronize();
  }

  // -------------------------------------------------------------------------------------------
  // Local operations: the installation scan and the choice of the Steam folder

  readonly scanInstallations = (): Promise<void> => this.#localOperationRun(undefined);
  readonly chooseSteamDirectory = (directory: string | null): Promise<void> => this.#localOperationRun(directory);

  async #localOperationRun(directory: string | null | undefined): Promise<void> {
    if (this.#restoring) throw new Error(TEXTS.refreshing);
    if (this.#runningLocalOps.size > 0 || this.#runningSyncs.size > 0) return;
    const mark = runningMark();
    this.#runningLocalOps.add(mark.done);
    try {
      await this.#localOperationSteps(directory);
    } finally {
      this.#runningLocalOps.delete(mark.done);
      mark.finish();
      this.publish();
    }
  }

  async #localOperationSteps(directory: string | null | undefined): Promise<void> {
    const operation = ++this.#localOperation;
    const steamId = this.steamId;
    const source = this.source;
    const epoch = this.#accountEpoch;
    const shown = this.#steamLibraryShown();
    const waiting = source === 'steam' && (this.state.status === 'loading' || this.state.status === 'idle');
    let request = shown ? ++this.#libraryRequest : this.#libraryRequest;
    const moved = () => epoch !== this.#accountEpoch || request !== this.#libraryRequest;
    this.#set({ localBusy: true, localError: null });

    let failedInLibraryRead = false;
    try {
      if (directory !== undefined) await setLocalSteamDirectory(directory);
      if (source === 'steam' && steamId) await scanLocalSteam(steamId);
      const statusRequest = ++this.#localStatusRequest;
      const status = await getLocalSteamStatus(steamId);
      if (moved()) return;
      if (statusRequest === this.#localStatusRequest) this.#set({ localStatus: status, localStatusState: 'ready' });
      if (shown || waiting) {
        if (waiting) request = ++this.#libraryRequest;
        const revision = this.#favoriteRevision;
        failedInLibraryRead = true;
        const library = await getLibrary('steam', steamId);
        failedInLibraryRead = false;
        if (!moved()) {
          this.#set({ state: { status: 'ready', library: this.#arrived(library, libraryKeyOf('steam', steamId), revision) } });
        }
      }
    } catch (error) {
      if (!moved()) {
        this.localError = messageOr(error, TEXTS.localFailed);
        if (failedInLibraryRead && waiting) this.state = { status: 'error', error: asCommandError(error) };
        this.publish();
        const statusRequest = ++this.#localStatusRequest;
        try {
          const status = await getLocalSteamStatus(steamId);
          if (statusRequest === this.#localStatusRequest) this.#set({ localStatus: status, localStatusState: 'ready' });
        } catch {
          if (statusRequest === this.#localStatusRequest) this.#set({ localStatusState: 'error' });
        }
      }
      throw error;
    } finally {
      if (operation === this.#localOperation) this.#set({ localBusy: false });
    }
  }

  // -------------------------------------------------------------------------------------------
  // Favourites

  readonly setFavorite = (appId: number, favorite: boolean): Promise<void> =>
    this.#writeFavorites([appId], favorite, false);

  readonly setFavorites = (appIds: number[], favorite: boolean, onApplied?: () => void): Promise<void> =>
    this.#writeFavorites([...appIds], favorite, true, onApplied);

  #writeFavorites(appIds: number[], favorite: boolean, several: boolean, onApplied?: () => void): Promise<void> {
    if (this.#restoring) return Promise.reject(new Error(TEXTS.restoring));
    const source = this.source;
    if (source === null) return Promise.reject(new Error(TEXTS.noSource));
    const steamId = this.steamId;
    if (source === 'steam' && !steamId) return Promise.reject(new Error(TEXTS.noAccount));
    const epoch = this.#accountEpoch;
    const key = libraryKeyOf(source, steamId) as string;

    const step = async (): Promise<void> => {
      if (epoch !== this.#accountEpoch) return;
      if (several) await sendFavorites(source, appIds, favorite, steamId);
      else await sendFavorite(source, appIds[0], favorite, steamId);
      const revision = ++this.#favoriteRevision;
      let overrides = this.#overrides.get(key);
      if (!overrides) this.#overrides.set(key, (overrides = new Map()));
      for (const appId of appIds) overrides.set(appId, { revision, value: favorite });
      if (this.libraryKey !== key) return;
      onApplied?.();
      const ids = new Set(appIds);
      const mark = (library: Library): Library => ({
        ...library,
        games: library.games.map((game) => (ids.has(game.appId) ? { ...game, favorite } : game)),
      });
      if (this.state.status === 'ready' && this.state.library.source === source) {
        this.#set({ state: { status: 'ready', library: mark(this.state.library) } });
      } else if (this.state.status === 'error' && this.state.fallback?.source === source) {
        this.#set({ state: { ...this.state, fallback: mark(this.state.fallback) } });
      }
    };

    // Writes of one library run one after the other, whatever became of the one before.
    const previous = this.#favoriteChains.get(key) ?? Promise.resolve();
    const result = previous.then(step);
    const tail = result.then(
      () => {},
      () => {},
    );
    this.#favoriteChains.set(key, tail);
    void tail.then(() => {
      if (this.#favoriteChains.get(key) === tail) this.#favoriteChains.delete(key);
    });
    return result;
  }

  // -------------------------------------------------------------------------------------------
  // Restore gate

  readonly beginPersonalRestore = async (): Promise<boolean> => {
    if (this.#restoring) return false;
    this.#restoring = true;
    this.#set({ personalReloading: true });
    await waitForAll(this.#favoriteChains);
    return true;
  };

  readonly endPersonalRestore = (): void => {
    this.#restoring = false;
    this.#set({ personalReloading: false });
  };

  readonly isPersonalRestoring = (): boolean => this.#restoring;

  readonly waitForRefresh = async (): Promise<void> => {
    // Their marks never reject, so failures of the runs themselves are ignored here.
    while (this.#runningSyncs.size > 0 || this.#runningLocalOps.size > 0) {
      await Promise.all([...this.#runningSyncs, ...this.#runningLocalOps]);
    }
  };
}

// ---------------------------------------------------------------------------------------------
// Provider and hooks

const LibraryContext = createContext<LibraryStore | null>(null);

export function LibraryProvider({ children, store }: { children: ReactNode; store?: LibraryStore }) {
  const [library] = useState(() => store ?? new LibraryStore());
  useEffect(() => {
    library.activate();
    library.start();
    return () => library.dispose();
  }, [library]);
  return <LibraryContext.Provider value={library}>{children}</LibraryContext.Provider>;
}

export function useLibrary(): LibraryValue {
  const store = useContext(LibraryContext);
  if (!store) throw new Error('useLibrary doit être utilisé dans LibraryProvider');
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

export function useLoadedLibrary(): Library {
  const { state } = useLibrary();
  if (state.status !== 'ready') throw new Error('Bibliothèque pas encore chargée');
  return state.library;
}
