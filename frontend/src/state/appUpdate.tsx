// Application update state: the status read once, the check shared by every caller while it runs,
// the 24-hour re-check while automatic checks are on, postponement, and the install whose progress
// arrives through a channel. Progress that comes after the install call has ended is ignored.

import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import {
  Channel,
  checkAppUpdate,
  getAppUpdateStatus,
  installAppUpdate,
  isCommandError,
  postponeAppUpdate,
  setAppUpdateAutoCheck,
  type AppUpdateStatus,
  type CommandError,
  type InstallEvent,
  type LastInstall,
  type UpdateCheck,
} from '../ipc/commands';
import { formatDecimal, formatPercent } from '../formats';
import { Store } from './store';

export const UPDATE_RECHECK_MS = 86_400_000;

export type UpdateStatusState =
  | { status: 'loading' }
  | { status: 'ready'; value: AppUpdateStatus }
  | { status: 'error' };

export type CheckState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'done'; result: UpdateCheck }
  | { kind: 'error'; error: CommandError | null };

export type InstallState =
  | { kind: 'idle' }
  | { kind: 'downloading'; version: string; downloaded: number; total: number | null }
  | { kind: 'installing'; version: string }
  | { kind: 'error'; error: CommandError | null };

export interface AppUpdateValue {
  status: UpdateStatusState;
  check: CheckState;
  install: InstallState;
  checkNow: () => Promise<UpdateCheck | null>;
  setAutoCheck: (enabled: boolean) => Promise<void>;
  savingAutoCheck: boolean;
  autoCheckError: string | null;
  installVersion: (version: string) => Promise<void>;
  notice: string | null;
  dismissNotice: () => void;
  postpone: (version: string) => Promise<void>;
  outcomeDismissed: boolean;
  dismissOutcome: () => void;
}

// ---------------------------------------------------------------------------------------------
// Texts, shared with the toasts

export function versionToAnnounce(answer: UpdateCheck, postponedVersion: string | null): string | null {
  return answer.kind === 'available' && answer.version !== postponedVersion ? answer.version : null;
}

export function outcomeText(lastInstall: LastInstall): string | null {
  if (!lastInstall) return null;
  if (lastInstall.kind === 'installed') return `Trelm a été mis à jour en version ${lastInstall.version}.`;
  return `La mise à jour vers la version ${lastInstall.version} n’a pas été installée. La version ${lastInstall.current} est toujours installée : vous pouvez réessayer depuis les réglages.`;
}

export function progressText(version: string, downloaded: number, total: number | null): string {
  if (total !== null && total > 0) {
    const percent = Math.min(100, Math.floor((downloaded * 100) / total));
    return `Téléchargement de la version ${version} : ${formatPercent(percent)}.`;
  }
  return `Téléchargement de la version ${version} : ${formatDecimal(downloaded / 1_000_000)} Mo reçus.`;
}

export function updateErrorText(error: CommandError | null | undefined): string {
  return error ? error.message : 'Trelm n’a pas pu terminer cette opération. Réessayez.';
}

// ---------------------------------------------------------------------------------------------
// Controller

export class AppUpdateStore extends Store<AppUpdateValue> {
  status: UpdateStatusState = { status: 'loading' };
  check: CheckState = { kind: 'idle' };
  install: InstallState = { kind: 'idle' };
  notice: string | null = null;
  outcomeDismissed = false;
  savingAutoCheck = false;
  autoCheckError: string | null = null;

  #runningCheck: Promise<UpdateCheck | null> | null = null;
  #installRunning = false;
  #started = false;
  #timer: ReturnType<typeof setTimeout> | null = null;

  protected buildSnapshot(): AppUpdateValue {
    return {
      status: this.status,
      check: this.check,
      install: this.install,
      checkNow: this.checkNow,
      setAutoCheck: this.setAutoCheck,
      savingAutoCheck: this.savingAutoCheck,
      autoCheckError: this.autoCheckError,
      installVersion: this.installVersion,
      notice: this.notice,
      dismissNotice: this.dismissNotice,
      postpone: this.postpone,
      outcomeDismissed: this.outcomeDismissed,
      dismissOutcome: this.dismissOutcome,
    };
  }

  #postponedVersion(): string | null {
    return this.status.status === 'ready' ? this.status.value.postponedVersion : null;
  }

  #updateStatus(change: Partial<AppUpdateStatus>): void {
    if (this.status.status !== 'ready') return;
    this.status = { status: 'ready', value: { ...this.status.value, ...change } };
  }

  async start(): Promise<void> {
    if (this.#started) return;
    this.#started = true;
    let status: AppUpdateStatus;
    try {
      status = await getAppUpdateStatus();
    } catch {
      this.status = { status: 'error' };
      this.publish();
      return;
    }
    this.status = { status: 'ready', value: status };
    this.publish();
    this.#syncTimer();
    if (!status.searchSupported || status.autoCheck !== true) return;
    const answer = await this.#runCheck();
    if (answer) this.#announce(answer);
  }

  #announce(answer: UpdateCheck): void {
    this.notice = versionToAnnounce(answer, this.#postponedVersion());
    this.publish();
  }

  #runCheck(): Promise<UpdateCheck | null> {
    if (this.#runningCheck) return this.#runningCheck;
    this.check = { kind: 'checking' };
    this.publish();
    const running = checkAppUpdate().then(
      (result) => {
        this.check = { kind: 'done', result };
        return result;
      },
      (error: unknown) => {
        this.check = { kind: 'error', error: isCommandError(error) ? error : null };
        return null;
      },
    );
    this.#runningCheck = running.finally(() => {
      this.#runningCheck = null;
      this.publish();
    });
    return this.#runningCheck;
  }

  // One re-check timer exists exactly while the status allows automatic checks.
  #syncTimer(): void {
    const wanted =
      !this.disposed &&
      this.status.status === 'ready' &&
      this.status.value.searchSupported &&
      this.status.value.autoCheck === true;
    if (wanted && this.#timer === null) this.#arm();
    if (!wanted && this.#timer !== null) {
      clearTimeout(this.#timer);
      this.#timer = null;
    }
  }

  #arm(): void {
    this.#timer = setTimeout(() => {
      this.#arm();
      if (this.#installRunning) return;
      void this.#runCheck().then((answer) => {
        if (answer && !this.disposed) this.#announce(answer);
      });
    }, UPDATE_RECHECK_MS);
  }

  readonly checkNow = (): Promise<UpdateCheck | null> => this.#runCheck();

  readonly setAutoCheck = async (enabled: boolean): Promise<void> => {
    if (this.savingAutoCheck) return;
    this.savingAutoCheck = true;
    this.autoCheckError = null;
    this.publish();
    try {
      const stored = await setAppUpdateAutoCheck(enabled);
      this.#updateStatus({ autoCheck: stored });
    } catch (error) {
      this.autoCheckError = isCommandError(error)
        ? `Réglage non enregistré. ${error.message}`
        : 'Réglage non enregistré. Réessayez.';
    } finally {
      this.savingAutoCheck = false;
      this.publish();
      this.#syncTimer();
    }
  };

  readonly postpone = async (version: string): Promise<void> => {
    this.notice = null;
    this.publish();
    try {
      await postponeAppUpdate(version);
      this.#updateStatus({ postponedVersion: version });
      this.publish();
    } catch {
      // The notice is gone; the next automatic check announces the version again.
    }
  };

  readonly installVersion = async (version: string): Promise<void> => {
    if (this.#installRunning) return;
    this.#installRunning = true;
    this.notice = null;
    this.install = { kind: 'downloading', version, downloaded: 0, total: null };
    this.publish();
    let callEnded = false;
    const channel = new Channel<InstallEvent>((event) => {
      if (callEnded) return;
      this.install =
        event && event.kind === 'progress'
          ? { kind: 'downloading', version, downloaded: event.downloaded, total: event.total ?? null }
          : { kind: 'installing', version };
      this.publish();
    });
    try {
      await installAppUpdate(version, channel);
      callEnded = true;
      this.install = { kind: 'idle' };
    } catch (error) {
      callEnded = true;
      const commandError = isCommandError(error) ? error : null;
      this.install = { kind: 'error', error: commandError };
      // The offered version is no longer offered.
      if (commandError?.kind === 'updateStale') this.check = { kind: 'idle' };
    } finally {
      this.#installRunning = false;
      this.publish();
    }
  };

  readonly dismissNotice = (): void => {
    this.notice = null;
    this.publish();
  };

  readonly dismissOutcome = (): void => {
    this.outcomeDismissed = true;
    this.publish();
  };

  activate(): void {
    super.activate();
    this.#syncTimer();
  }

  dispose(): void {
    super.dispose();
    this.#syncTimer();
  }
}

// ---------------------------------------------------------------------------------------------
// Provider and hook

const AppUpdateContext = createContext<AppUpdateStore | null>(null);

export function AppUpdateProvider({ children }: { children: ReactNode }) {
  const [store] = useState(() => new AppUpdateStore());
  useEffect(() => {
    store.activate();
    void store.start();
    return () => store.dispose();
  }, [store]);
  return <AppUpdateContext.Provider value={store}>{children}</AppUpdateContext.Provider>;
}

export function useAppUpdate(): AppUpdateValue {
  const store = useContext(AppUpdateContext);
  if (!store) throw new Error('useAppUpdate doit être utilisé dans AppUpdateProvider');
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
