import { act, cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppUpdateStatus, UpdateCheck } from '../ipc/commands';
import { deferred, fail, installFakeBridge, refuse, removeFakeBridge, sendChannel, settle, type Script } from '../test/fakeBridge';
import {
  AppUpdateProvider,
  UPDATE_RECHECK_MS,
  outcomeText,
  progressText,
  updateErrorText,
  useAppUpdate,
  versionToAnnounce,
  type InstallState,
} from './appUpdate';

const STATUS: AppUpdateStatus = {
  currentVersion: '0.4.0',
  searchSupported: true,
  installSupported: true,
  autoCheck: true,
  postponedVersion: null,
  lastInstall: null,
};
const AVAILABLE: UpdateCheck = { kind: 'available', version: '0.5.0', date: '2026-12-01T10:00:00Z', notes: 'Corrections.' };

function script(extra: Script = {}): Script {
  return { get_app_update_status: STATUS, check_app_update: AVAILABLE, ...extra };
}

// Every distinct install state the screen would draw, in order.
let drawnInstalls: InstallState[] = [];

function renderUpdate() {
  drawnInstalls = [];
  const wrapper = ({ children }: { children: ReactNode }) => <AppUpdateProvider>{children}</AppUpdateProvider>;
  return renderHook(
    () => {
      const value = useAppUpdate();
      if (drawnInstalls.at(-1) !== value.install) drawnInstalls.push(value.install);
      return value;
    },
    { wrapper },
  ).result;
}

async function advance(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2026-12-15T11:00:00Z') });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});

describe('texts', () => {
  it.each([
    [AVAILABLE, null, '0.5.0'],
    [AVAILABLE, '0.5.0', null],
    [AVAILABLE, '0.4.9', '0.5.0'],
    [{ kind: 'upToDate' }, null, null],
  ] as const)('announces %j postponed %s as %s', (answer, postponed, expected) => {
    expect(versionToAnnounce(answer, postponed)).toBe(expected);
  });

  it('writes outcomes, progress and errors', () => {
    expect(outcomeText({ kind: 'installed', version: '0.5.0' })).toBe('Trelm a été mis à jour en version 0.5.0.');
    expect(outcomeText({ kind: 'notInstalled', version: '0.5.0', current: '0.4.0' })).toBe(
      'La mise à jour vers la version 0.5.0 n’a pas été installée. La version 0.4.0 est toujours installée : vous pouvez réessayer depuis les réglages.',
    );
    expect(progressText('0.5.0', 425, 1000)).toMatch(/^Téléchargement de la version 0\.5\.0 : 42[\u00a0\u202f]%\.$/);
    expect(progressText('0.5.0', 2000, 1000)).toMatch(/: 100[\u00a0\u202f]%\.$/);
    expect(progressText('0.5.0', 12_345_678, null)).toBe('Téléchargement de la version 0.5.0 : 12,3 Mo reçus.');
    expect(progressText('0.5.0', 3_000_000, 0)).toBe('Téléchargement de la version 0.5.0 : 3 Mo reçus.');
    expect(updateErrorText(null)).toBe('Trelm n’a pas pu terminer cette opération. Réessayez.');
    expect(updateErrorText({ kind: 'updateNetwork', message: 'Réseau.' })).toBe('Réseau.');
  });
});

describe('checks', () => {
  it.each([
    ['automatic checks on', STATUS, ['get_app_update_status', 'check_app_update'], '0.5.0'],
    ['the offered version postponed', { ...STATUS, postponedVersion: '0.5.0' }, ['get_app_update_status', 'check_app_update'], null],
    ['automatic checks off', { ...STATUS, autoCheck: false }, ['get_app_update_status'], null],
    ['an unreadable setting', { ...STATUS, autoCheck: null }, ['get_app_update_status'], null],
    ['no search on this system', { ...STATUS, searchSupported: false }, ['get_app_update_status'], null],
  ])('at start with %s', async (_name, status, calls, notice) => {
    const bridge = installFakeBridge(script({ get_app_update_status: status }));
    const result = renderUpdate();
    await settle();
    expect(bridge.names()).toEqual(calls);
    expect(result.current.notice).toBe(notice);
    expect(result.current.status).toEqual({ status: 'ready', value: status });
  });

  it('reads nothing more when the status cannot be read', async () => {
    const bridge = installFakeBridge(script({ get_app_update_status: fail('storage') }));
    const result = renderUpdate();
    await settle();
    await advance(UPDATE_RECHECK_MS);
    expect(result.current.status).toEqual({ status: 'error' });
    expect(bridge.names()).toEqual(['get_app_update_status']);
  });

  it('checks again every 24 hours, with the postponed version of that moment, but not during an install', async () => {
    const install = deferred();
    const bridge = installFakeBridge(
      script({ check_app_update: [{ kind: 'upToDate' }, AVAILABLE, AVAILABLE], postpone_app_update: null, install_app_update: () => install.promise }),
    );
    const result = renderUpdate();
    await settle();
    expect(result.current.notice).toBeNull();
    await advance(UPDATE_RECHECK_MS - 1);
    expect(bridge.count('check_app_update')).toBe(1);
    await advance(1);
    expect(bridge.count('check_app_update')).toBe(2);
    expect(result.current.notice).toBe('0.5.0');

    await act(() => result.current.postpone('0.5.0'));
    expect(result.current.notice).toBeNull();
    await advance(UPDATE_RECHECK_MS);
    expect(bridge.count('check_app_update')).toBe(3);
    expect(result.current.notice).toBeNull();

    act(() => void result.current.installVersion('0.5.0'));
    await advance(UPDATE_RECHECK_MS);
    expect(bridge.count('check_app_update')).toBe(3);
  });

  it('arms the timer without checking when automatic checks are switched on, and drops it when off', async () => {
    const bridge = installFakeBridge(
      script({ get_app_update_status: { ...STATUS, autoCheck: false }, set_app_update_auto_check: (args: Record<string, unknown>) => args.enabled }),
    );
    const result = renderUpdate();
    await settle();
    await act(() => result.current.setAutoCheck(true));
    expect(result.current.status).toMatchObject({ value: { autoCheck: true } });
    expect(bridge.count('check_app_update')).toBe(0);
    await advance(UPDATE_RECHECK_MS);
    expect(bridge.count('check_app_update')).toBe(1);

    await act(() => result.current.setAutoCheck(false));
    await advance(3 * UPDATE_RECHECK_MS);
    expect(bridge.count('check_app_update')).toBe(1);
  });

  it.each([
    [fail('storage', 'Disque plein.'), 'Réglage non enregistré. Disque plein.'],
    [refuse(), 'Réglage non enregistré. Réessayez.'],
  ])('keeps the setting error of %j', async (answer, error) => {
    installFakeBridge(script({ set_app_update_auto_check: answer }));
    const result = renderUpdate();
    await settle();
    await act(() => result.current.setAutoCheck(true));
    expect(result.current.autoCheckError).toBe(error);
    expect(result.current.savingAutoCheck).toBe(false);
  });

  it('makes one check of two quick calls, and keeps the notice when checking by hand', async () => {
    const check = deferred();
    const bridge = installFakeBridge(script({ get_app_update_status: { ...STATUS, autoCheck: false }, check_app_update: () => check.promise }));
    const result = renderUpdate();
    await settle();
    let first!: Promise<unknown>;
    let second!: Promise<unknown>;
    act(() => {
      first = result.current.checkNow();
      second = result.current.checkNow();
    });
    expect(result.current.check).toEqual({ kind: 'checking' });
    check.resolve(AVAILABLE);
    await settle();
    await expect(first).resolves.toEqual(AVAILABLE);
    await expect(second).resolves.toEqual(AVAILABLE);
    expect(bridge.count('check_app_update')).toBe(1);
    expect(result.current.check).toEqual({ kind: 'done', result: AVAILABLE });
    expect(result.current.notice).toBeNull();
  });
});

describe('install', () => {
  it('delivers progress in order and ignores what comes after a failure', async () => {
    const install = deferred();
    const bridge = installFakeBridge(script({ install_app_update: () => install.promise }));
    const result = renderUpdate();
    await settle();
    act(() => void result.current.installVersion('0.5.0'));
    await settle();
    expect(result.current.notice).toBeNull();
    const channel = bridge.last('install_app_update')?.onEvent;
    expect(bridge.last('install_app_update')).toEqual({ version: '0.5.0', onEvent: expect.stringMatching(/^__CHANNEL__:\d+$/) });

    // The shell may hand the messages over out of order: 1 waits for 0, then both apply in one go,
    // so the screen shows 800 bytes (200 if they applied in arrival order).
    for (const payload of [
      { index: 1, message: { kind: 'progress', downloaded: 800, total: 1000 } },
      { index: 0, message: { kind: 'progress', downloaded: 200, total: 1000 } },
      { index: 2, message: { kind: 'installing' } },
    ]) {
      act(() => sendChannel(channel, payload));
    }
    await settle();
    expect(drawnInstalls).toEqual([
      { kind: 'idle' },
      { kind: 'downloading', version: '0.5.0', downloaded: 0, total: null },
      { kind: 'downloading', version: '0.5.0', downloaded: 800, total: 1000 },
      { kind: 'installing', version: '0.5.0' },
    ]);

    install.resolve(fail('updateSignature', 'Signature invalide.'));
    await settle();
    act(() => sendChannel(channel, { index: 3, message: { kind: 'progress', downloaded: 1, total: 1 } }));
    expect(result.current.install).toEqual({ kind: 'error', error: { kind: 'updateSignature', message: 'Signature invalide.' } });
  });

  it('shows each message as it arrives, and a second install waits for nothing', async () => {
    const install = deferred();
    const bridge = installFakeBridge(script({ install_app_update: () => install.promise }));
    const result = renderUpdate();
    await settle();
    act(() => void result.current.installVersion('0.5.0'));
    await settle();
    const channel = bridge.last('install_app_update')?.onEvent;
    act(() => sendChannel(channel, { index: 0, message: { kind: 'progress', downloaded: 5_500_000, total: null } }));
    expect(result.current.install).toEqual({ kind: 'downloading', version: '0.5.0', downloaded: 5_500_000, total: null });
    act(() => void result.current.installVersion('0.5.0'));
    await settle();
    expect(bridge.count('install_app_update')).toBe(1);
    install.resolve(null);
    await settle();
    expect(result.current.install).toEqual({ kind: 'idle' });
  });

  it('forgets the offered version when the install says it is stale', async () => {
    installFakeBridge(script({ install_app_update: fail('updateStale', 'Version retirée.') }));
    const result = renderUpdate();
    await settle();
    expect(result.current.check.kind).toBe('done');
    await act(() => result.current.installVersion('0.5.0'));
    expect(result.current.check).toEqual({ kind: 'idle' });
    expect(result.current.install).toMatchObject({ kind: 'error', error: { kind: 'updateStale' } });
  });
});
