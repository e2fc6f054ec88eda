// Playtime tracking of the current Steam account: its state, the one write at a time that switches
// it or deletes the history, the reference synchronisation that takes the first reading, and the
// 30-minute synchronisation while tracking is on. Reads started before a write are dropped after it
// through the write sequence number.

import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import {
  deletePlaytimeHistory,
  getPlaytimeTracking,
  isCommandError,
  setPlaytimeTracking,
  type CommandError,
  type TrackingState,
} from '../ipc/commands';
import { useLibrary, type LibraryValue } from './library';
import { Store, runningMark, waitForAll } from './store';

export const TRACKING_SYNC_PERIOD_MS = 1_800_000;

export type TrackingStatus =
  | { status: 'idle' }
  | { status: 'loading' }
  | { status: 'ready'; value: TrackingState }
  | { status: 'error'; error: CommandError | null };

export type TrackingMessage = { kind: 'ok' | 'error'; text: string } | null;

export interface TrackingValue {
  tracking: TrackingStatus;
  pending: boolean;
  hasPendingWrite: boolean;
  waitForPendingWrite: () => Promise<void>;
  hasPendingReference: boolean;
  setEnabled: (enabled: boolean) => Promise<boolean>;
  deleteHistory: () => Promise<boolean>;
  retry: () => void;
  message: TrackingMessage;
  dismissMessage: () => void;
}

// What tracking needs of the library state; the provider hands it over after every change.
export type TrackingLibraryView = Pick<
  LibraryValue,
  'source' | 'account' | 'state' | 'refreshing' | 'personalReloading' | 'syncOutcome' | 'synchronize' | 'autoSynchronize' | 'isPersonalRestoring'
>;

const TEXTS = {
  enabled: 'Suivi activé. Le temps joué avant le premier relevé ne sera pas mesuré.',
  disabledWithHistory:
    'Suivi désactivé. Les mesures déjà faites restent sur cet ordinateur jusqu’à ce que vous les supprimiez.',
  disabled: 'Suivi désactivé.',
  deletedOff: 'Historique supprimé.',
  deletedOn: 'Historique supprimé. Le suivi reste actif : une nouvelle mesure commence maintenant.',
  failed: 'Le suivi du temps de jeu n’a pas pu être modifié. Réessayez.',
};

type Write = { kind: 'enable' } | { kind: 'disable' } | { kind: 'delete' };

export class TrackingStore extends Store<TrackingValue> {
  tracking: TrackingStatus = { status: 'idle' };
  pending = false;
  message: TrackingMessage = null;

  #library: TrackingLibraryView | null = null;
  #steamId: string | null = null;
  #outcome: unknown = null;
  #shownSteamId: string | null = null;
  #writeRunning = false;
  #runningWrites = new Set<Promise<void>>();
  #writeSequence = 0;
  #readSequence = 0;
  #pendingReference = false;
  #resumeReference: boolean;
  #resumeChecked = false;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #timerKey: string | null = null;

  constructor(options: { resumeReference?: boolean } = {}) {
    super();
    this.#resumeReference = options.resumeReference === true;
  }

  protected buildSnapshot(): TrackingValue {
    return {
      tracking: this.tracking,
      pending: this.pending,
      hasPendingWrite: this.#writeRunning,
      waitForPendingWrite: this.waitForPendingWrite,
      hasPendingReference: this.#pendingReference,
      setEnabled: this.setEnabled,
      deleteHistory: this.deleteHistory,
      retry: this.retry,
      message: this.message,
      dismissMessage: this.dismissMessage,
    };
  }

  // Called by the provider with each new library state, like an effect on its inputs.
  updateLibrary(library: TrackingLibraryView): void {
    this.#library = library;
    const steamId = library.account.status === 'ready' ? library.account.value.steamId : null;
    if (steamId !== this.#steamId) {
      this.#steamId = steamId;
      this.#outcome = library.syncOutcome;
      if (this.#pendingReference) {
        this.#pendingReference = false;
        this.publish();
      }
      void this.#read();
    } else if (library.syncOutcome !== this.#outcome) {
      this.#outcome = library.syncOutcome;
      if (library.syncOutcome !== null) void this.#read();
    }
    this.#evaluate();
  }

  #trackingOn(): boolean {
    return (
      this.tracking.status === 'ready' &&
      this.#shownSteamId === this.#steamId &&
      this.tracking.value.enabledSince !== null
    );
  }

  #quiet(): boolean {
    const library = this.#library;
    if (!library || !this.#steamId) return false;
    const shown =
      library.source === 'steam' && library.state.status === 'ready' && library.state.library.source === 'steam';
    return shown && !library.refreshing && !library.personalReloading && !library.isPersonalRestoring();
  }

  // Runs after every change of tracking or library: the reference synchronisation, then the timer.
  #evaluate(): void {
    if (this.disposed) return;
    const conditions = this.#trackingOn() && this.#quiet();
    if (this.#pendingReference && conditions) {
      this.#pendingReference = false;
      this.publish();
      void this.#library?.synchronize();
      return;
    }
    const key = conditions ? this.#steamId : null;
    if (key === this.#timerKey) return;
    this.#stopTimer();
    if (key !== null) this.#arm(key);
  }

  #arm(key: string): void {
    this.#timerKey = key;
    this.#timer = setTimeout(() => {
      this.#arm(key);
      void this.#library?.autoSynchronize();
    }, TRACKING_SYNC_PERIOD_MS);
  }

  #stopTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    this.#timerKey = null;
  }

  #showReady(steamId: string, value: TrackingState): void {
    this.tracking = { status: 'ready', value };
    this.#shownSteamId = steamId;
    if (this.#resumeReference && !this.#resumeChecked) {
      this.#resumeChecked = true;
      if (value.enabledSince !== null && value.lastReadingAt === null) this.#pendingReference = true;
    }
  }

  async #read(): Promise<void> {
    const steamId = this.#steamId;
    const request = ++this.#readSequence;
    if (!steamId) {
      this.#shownSteamId = null;
      this.tracking = { status: 'idle' };
      this.publish();
      return;
    }
    const sequence = this.#writeSequence;
    const keepShown = this.tracking.status === 'ready' && this.#shownSteamId === steamId;
    if (!keepShown) {
      this.tracking = { status: 'loading' };
      this.publish();
    }
    const stillWanted = () =>
      request === this.#readSequence && sequence === this.#writeSequence && steamId === this.#steamId;
    try {
      const value = await getPlaytimeTracking(steamId);
      if (!stillWanted()) return;
      this.#showReady(steamId, value);
    } catch (error) {
      if (!stillWanted()) return;
      if (!(this.tracking.status === 'ready' && this.#shownSteamId === steamId)) {
        this.tracking = { status: 'error', error: isCommandError(error) ? error : null };
      }
    }
    this.publish();
    this.#evaluate();
  }

  readonly retry = (): void => {
    void this.#read();
  };

  readonly dismissMessage = (): void => {
    this.message = null;
    this.publish();
  };

  readonly setEnabled = (enabled: boolean): Promise<boolean> =>
    this.#write(enabled ? { kind: 'enable' } : { kind: 'disable' });

  readonly deleteHistory = (): Promise<boolean> => this.#write({ kind: 'delete' });

  readonly waitForPendingWrite = (): Promise<void> => waitForAll(this.#runningWrites);

  async #write(write: Write): Promise<boolean> {
    const steamId = this.#steamId;
    if (!steamId || this.#writeRunning || this.#library?.isPersonalRestoring()) return false;
    this.#writeRunning = true;
    this.pending = true;
    this.message = null;
    this.#writeSequence += 1;
    const mark = runningMark();
    this.#runningWrites.add(mark.done);
    this.publish();
    try {
      const value =
        write.kind === 'delete'
          ? await deletePlaytimeHistory(steamId)
          : await setPlaytimeTracking(steamId, write.kind === 'enable');
      if (steamId === this.#steamId) {
        this.#writeSequence += 1;
        this.#showReady(steamId, value);
        this.message = { kind: 'ok', text: successText(write, value) };
        if (write.kind !== 'disable' && value.enabledSince !== null) this.#pendingReference = true;
      }
      return true;
    } catch (error) {
      if (steamId === this.#steamId) {
        this.message = { kind: 'error', text: isCommandError(error) ? error.message : TEXTS.failed };
      }
      return false;
    } finally {
      this.#writeRunning = false;
      this.pending = false;
      this.#runningWrites.delete(mark.done);
      mark.finish();
      this.publish();
      this.#evaluate();
    }
  }

  activate(): void {
    super.activate();
    this.#timerKey = null;
    this.#evaluate();
  }

  dispose(): void {
    super.dispose();
    this.#stopTimer();
  }
}

function successText(write: Write, value: TrackingState): string {
  switch (write.kind) {
    case 'enable':
      return TEXTS.enabled;
    case 'disable':
      return value.hasHistory ? TEXTS.disabledWithHistory : TEXTS.disabled;
    case 'delete':
      return value.enabledSince === null ? TEXTS.deletedOff : TEXTS.deletedOn;
  }
}

// ---------------------------------------------------------------------------------------------
// Provider and hook

const TrackingContext = createContext<TrackingStore | null>(null);

export function TrackingProvider({ children, resumeReference = false }: { children: ReactNode; resumeReference?: boolean }) {
  const library = useLibrary();
  const [store] = useState(() => new TrackingStore({ resumeReference }));
  useEffect(() => {
    store.activate();
    return () => store.dispose();
  }, [store]);
  useEffect(() => {
    store.updateLibrary(library);
  }, [store, library]);
  return <TrackingContext.Provider value={store}>{children}</TrackingContext.Provider>;
}

export function useTracking(): TrackingValue {
  const store = useContext(TrackingContext);
  if (!store) throw new Error('useTracking doit être utilisé dans TrackingProvider');
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
