import { act, cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Library, TrackingState } from '../ipc/commands';
import { deferred, fail, installFakeBridge, refuse, removeFakeBridge, settle, type Script } from '../test/fakeBridge';
import { LibraryProvider, useLibrary } from './library';
import { TRACKING_SYNC_PERIOD_MS, TrackingProvider, useTracking } from './tracking';

const STEAM_ID = '76561197960287930';
const NOW = Date.parse('2026-12-15T11:00:00Z');
const MINUTE = 60_000;

const OFF: TrackingState = {
  enabledSince: null,
  lastReadingAt: null,
  historySince: null,
  measuredMinutes: 0,
  unknownIntervals: 0,
  months: 0,
  games: 0,
  hasHistory: false,
  periods: [],
  intervals: [],
};
const ON: TrackingState = { ...OFF, enabledSince: '2026-12-15T10:00:00Z', lastReadingAt: '2026-12-15T10:30:00Z' };

const LIBRARY: Library = {
  source: 'steam',
  updatedAt: '2026-12-15T10:59:00Z',
  offline: false,
  lastAttemptAt: '2026-12-15T10:59:00Z',
  lastErrorKind: null,
  games: [],
};

function script(extra: Script = {}): Script {
  return {
    get_demo_availability: false,
    get_account_status: { launchSource: 'steam', steamId: STEAM_ID },
    get_local_steam_status: { manual: false, state: 'complete', checkedAt: null },
    get_library: LIBRARY,
    get_playtime_tracking: OFF,
    synchronize_steam: null,
    scan_local_steam: null,
    ...extra,
  };
}

function renderTracking(resumeReference = false) {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <LibraryProvider>
      <TrackingProvider resumeReference={resumeReference}>{children}</TrackingProvider>
    </LibraryProvider>
  );
  return renderHook(() => ({ library: useLibrary(), tracking: useTracking() }), { wrapper }).result;
}

async function advance(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});

describe('writes', () => {
  it.each([
    ['switching on', 'enable', OFF, ON, 'Suivi activé. Le temps joué avant le premier relevé ne sera pas mesuré.', true],
    ['switching off with history', 'disable', ON, { ...OFF, hasHistory: true }, 'Suivi désactivé. Les mesures déjà faites restent sur cet ordinateur jusqu’à ce que vous les supprimiez.', false],
    ['switching off without history', 'disable', ON, OFF, 'Suivi désactivé.', false],
    ['deleting while on', 'delete', ON, { ...ON, lastReadingAt: null }, 'Historique supprimé. Le suivi reste actif : une nouvelle mesure commence maintenant.', true],
    ['deleting while off', 'delete', OFF, OFF, 'Historique supprimé.', false],
  ])('%s', async (_name, write, before, after, text, reference) => {
    const bridge = installFakeBridge(
      script({ get_playtime_tracking: before, set_playtime_tracking: after, delete_playtime_history: after }),
    );
    const result = renderTracking();
    await settle();
    expect(result.current.tracking.tracking).toEqual({ status: 'ready', value: before });

    const done = await act(() =>
      write === 'delete' ? result.current.tracking.deleteHistory() : result.current.tracking.setEnabled(write === 'enable'),
    );
    await settle();
    expect(done).toBe(true);
    if (write !== 'delete') expect(bridge.last('set_playtime_tracking')).toEqual({ expectedSteamId: STEAM_ID, enabled: write === 'enable' });
    expect(result.current.tracking.message).toEqual({ kind: 'ok', text });
    expect(result.current.tracking.pending).toBe(false);
    // The reference reading is a synchronisation started at once, since the Steam library is shown.
    expect(bridge.count('synchronize_steam')).toBe(reference ? 1 : 0);
    expect(result.current.tracking.hasPendingReference).toBe(false);
  });

  it('starts the reference synchronisation only after the running one ends', async () => {
    const running = deferred();
    const bridge = installFakeBridge(
      script({ get_playtime_tracking: [OFF, ON], synchronize_steam: [() => running.promise, null], set_playtime_tracking: ON }),
    );
    const result = renderTracking();
    await settle();
    act(() => void result.current.library.synchronize());
    await act(() => result.current.tracking.setEnabled(true));
    await settle();
    expect(result.current.tracking.hasPendingReference).toBe(true);
    expect(bridge.count('synchronize_steam')).toBe(1);
    running.resolve(null);
    await settle();
    expect(bridge.count('synchronize_steam')).toBe(2);
  });

  it.each([
    ['a command error', fail('syncSuperseded', 'Les données ont changé.'), 'Les données ont changé.'],
    ['another failure', refuse(), 'Le suivi du temps de jeu n’a pas pu être modifié. Réessayez.'],
  ])('shows %s and keeps the state', async (_name, answer, text) => {
    installFakeBridge(script({ set_playtime_tracking: answer }));
    const result = renderTracking();
    await settle();
    await expect(act(() => result.current.tracking.setEnabled(true))).resolves.toBe(false);
    expect(result.current.tracking.message).toEqual({ kind: 'error', text });
    expect(result.current.tracking.tracking).toEqual({ status: 'ready', value: OFF });
  });

  it('refuses a second write while one runs, and any write while a restore holds the gate', async () => {
    const write = deferred();
    const bridge = installFakeBridge(script({ set_playtime_tracking: () => write.promise, delete_playtime_history: OFF }));
    const result = renderTracking();
    await settle();
    let first!: Promise<boolean>;
    act(() => {
      first = result.current.tracking.setEnabled(true);
    });
    expect(result.current.tracking).toMatchObject({ pending: true, hasPendingWrite: true });
    await expect(result.current.tracking.deleteHistory()).resolves.toBe(false);
    let waited = false;
    void result.current.tracking.waitForPendingWrite().then(() => (waited = true));
    await settle();
    expect(waited).toBe(false);
    write.resolve(OFF);
    await act(() => first);
    await settle();
    expect(waited).toBe(true);

    await act(() => result.current.library.beginPersonalRestore());
    await expect(result.current.tracking.deleteHistory()).resolves.toBe(false);
    expect(bridge.count('delete_playtime_history')).toBe(0);
  });

  it('drops a read that started before a write', async () => {
    const read = deferred();
    installFakeBridge(
      script({ get_playtime_tracking: [() => read.promise, ON], set_playtime_tracking: ON, synchronize_steam: fail('steamRateLimited') }),
    );
    const result = renderTracking();
    await settle();
    expect(result.current.tracking.tracking.status).toBe('loading');
    await act(() => result.current.tracking.setEnabled(true));
    read.resolve(OFF);
    await settle();
    expect(result.current.tracking.tracking).toEqual({ status: 'ready', value: ON });
  });
});

describe('reference after a rebuild', () => {
  it.each([
    [true, { ...ON, lastReadingAt: null }, 1],
    [true, ON, 0],
    [false, { ...ON, lastReadingAt: null }, 0],
  ])('resumeReference %s with %j synchronises %d time(s)', async (resume, state, expected) => {
    const bridge = installFakeBridge(script({ get_playtime_tracking: state }));
    renderTracking(resume);
    await settle();
    expect(bridge.count('synchronize_steam')).toBe(expected);
  });
});

describe('30-minute synchronisation', () => {
  it('runs every 30 minutes while tracking is on, counted from the end of the last synchronisation', async () => {
    const scan = deferred();
    const bridge = installFakeBridge(script({ get_playtime_tracking: ON, scan_local_steam: [() => scan.promise, null] }));
    renderTracking();
    await settle();
    await advance(TRACKING_SYNC_PERIOD_MS - 1);
    expect(bridge.count('synchronize_steam')).toBe(0);
    await advance(1);
    expect(bridge.count('synchronize_steam')).toBe(1);

    // The scan behind it takes ten minutes: the next period starts once it has ended.
    await advance(10 * MINUTE);
    scan.resolve(null);
    await settle();
    await advance(TRACKING_SYNC_PERIOD_MS - MINUTE);
    expect(bridge.count('synchronize_steam')).toBe(1);
    await advance(MINUTE);
    expect(bridge.count('synchronize_steam')).toBe(2);
  });

  it('does not run while tracking is off, and stops when it is switched off', async () => {
    const bridge = installFakeBridge(
      script({ get_playtime_tracking: [OFF, ON, ON, OFF], set_playtime_tracking: [ON, OFF], synchronize_steam: null }),
    );
    const result = renderTracking();
    await settle();
    await advance(2 * TRACKING_SYNC_PERIOD_MS);
    expect(bridge.count('synchronize_steam')).toBe(0);

    await act(() => result.current.tracking.setEnabled(true));
    await settle();
    expect(bridge.count('synchronize_steam')).toBe(1);
    await advance(TRACKING_SYNC_PERIOD_MS);
    expect(bridge.count('synchronize_steam')).toBe(2);

    await act(() => result.current.tracking.setEnabled(false));
    await advance(2 * TRACKING_SYNC_PERIOD_MS);
    expect(bridge.count('synchronize_steam')).toBe(2);
  });

  it('pauses while a restore holds the gate and starts from zero when it opens', async () => {
    const bridge = installFakeBridge(script({ get_playtime_tracking: ON }));
    const result = renderTracking();
    await settle();
    await advance(20 * MINUTE);
    await act(() => result.current.library.beginPersonalRestore());
    await advance(TRACKING_SYNC_PERIOD_MS);
    expect(bridge.count('synchronize_steam')).toBe(0);
    act(() => result.current.library.endPersonalRestore());
    await settle();
    await advance(TRACKING_SYNC_PERIOD_MS - 1);
    expect(bridge.count('synchronize_steam')).toBe(0);
    await advance(1);
    expect(bridge.count('synchronize_steam')).toBe(1);
  });

  it('does not run for the demo library', async () => {
    const bridge = installFakeBridge(
      script({
        get_account_status: { launchSource: 'demo', steamId: STEAM_ID },
        get_library: { ...LIBRARY, source: 'demo' },
        get_playtime_tracking: ON,
      }),
    );
    renderTracking();
    await settle();
    await advance(2 * TRACKING_SYNC_PERIOD_MS);
    expect(bridge.count('synchronize_steam')).toBe(0);
  });
});
