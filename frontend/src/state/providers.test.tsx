// The four providers in the order the page nests them: what the page asks the back end at start.

import { cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, expect, it } from 'vitest';
import { installFakeBridge, removeFakeBridge, settle } from '../test/fakeBridge';
import { AppUpdateProvider, useAppUpdate } from './appUpdate';
import { LibraryProvider, useLibrary } from './library';
import { ShelfProvider, useShelf } from './shelf';
import { TrackingProvider, useTracking } from './tracking';

const STEAM_ID = '76561197960287930';

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

it('starts with the demo, the account and the update status, then what each answer opens', async () => {
  const bridge = installFakeBridge({
    get_demo_availability: false,
    get_account_status: { launchSource: 'steam', steamId: STEAM_ID },
    get_app_update_status: {
      currentVersion: '0.4.0',
      searchSupported: true,
      installSupported: false,
      autoCheck: true,
      postponedVersion: null,
      lastInstall: null,
    },
    check_app_update: { kind: 'upToDate' },
    get_local_steam_status: { manual: false, state: 'complete', checkedAt: null },
    get_library: {
      source: 'steam',
      updatedAt: new Date().toISOString(),
      offline: false,
      lastAttemptAt: new Date().toISOString(),
      lastErrorKind: null,
      games: [],
    },
    get_playtime_tracking: {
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
    },
  });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <AppUpdateProvider>
      <LibraryProvider>
        <TrackingProvider>
          <ShelfProvider>{children}</ShelfProvider>
        </TrackingProvider>
      </LibraryProvider>
    </AppUpdateProvider>
  );
  const { result } = renderHook(
    () => ({ update: useAppUpdate(), library: useLibrary(), tracking: useTracking(), shelf: useShelf() }),
    { wrapper },
  );
  await settle();

  const names = bridge.names();
  expect(names.slice(0, 3)).toEqual(['get_demo_availability', 'get_account_status', 'get_app_update_status']);
  expect(new Set(names)).toEqual(
    new Set([...names.slice(0, 3), 'check_app_update', 'get_local_steam_status', 'get_library', 'get_playtime_tracking']),
  );
  expect(names).toHaveLength(7);
  expect(names.indexOf('get_local_steam_status')).toBeLessThan(names.indexOf('get_library'));
  expect(result.current.update.check).toEqual({ kind: 'done', result: { kind: 'upToDate' } });
  expect(result.current.library.state.status).toBe('ready');
  expect(result.current.tracking.tracking.status).toBe('ready');
  expect(result.current.shelf.sort).toBe('recent');
});

it.each<[string, () => unknown, string]>([
  ['useLibrary', () => useLibrary(), 'useLibrary doit être utilisé dans LibraryProvider'],
  ['useAppUpdate', () => useAppUpdate(), 'useAppUpdate doit être utilisé dans AppUpdateProvider'],
])('%s fails outside its provider', (_name, hook, message) => {
  expect(() => renderHook(hook)).toThrow(message);
});
