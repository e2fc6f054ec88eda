// Renders the whole page at an address against a scripted bridge: the back end of a connected Steam
// account whose library was synchronised a minute before the tests' clock, unless a test says otherwise.

import { cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { App } from '../App';
import type {
  AchievementsState,
  Collection,
  DetailsState,
  Library,
  LibraryGame,
  ReviewsState,
  ScreenshotsState,
} from '../ipc/commands';
import { installFakeBridge, removeFakeBridge, settle, type Script } from './fakeBridge';

export const STEAM_ID = '76561197960287930';
export const OTHER_ID = '76561197960287931';
export const NOW = Date.parse('2026-12-15T11:00:00Z');

export function game(appId: number, fields: Partial<LibraryGame> = {}): LibraryGame {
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

export function collection(id: string, fields: Partial<Collection> = {}): Collection {
  return {
    id,
    name: id,
    origin: 'trelm',
    kind: 'classic',
    appIds: [],
    unknownAppIds: [],
    evaluation: 'complete',
    evaluatedAt: null,
    outdated: false,
    rule: null,
    hidden: false,
    ...fields,
  };
}

export function library(fields: Partial<Library> = {}): Library {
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

export const TRACKING_OFF = {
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

export const UPDATE_STATUS = {
  currentVersion: '0.4.0',
  searchSupported: true,
  installSupported: true,
  autoCheck: false,
  postponedVersion: null,
  lastInstall: null,
};

export const STEAM_COLLECTIONS_STATUS = {
  lastSuccessAt: '2026-12-15T10:00:00Z',
  lastAttemptAt: '2026-12-15T10:00:00Z',
  lastErrorKind: null,
};

// Cached store and achievement views with nothing to refresh.
const VIEW_TIMES = { fetchedAt: '2026-12-15T09:00:00Z', stale: false, needsRefresh: false, retryAfter: null, message: null };

export function detailsView(fields: Partial<DetailsState> = {}): DetailsState {
  return { kind: 'available', description: 'Une description.', genres: ['Action'], ...VIEW_TIMES, ...fields };
}

export function reviewsView(fields: Partial<ReviewsState> = {}): ReviewsState {
  return { kind: 'available', label: 'très positives', positivePercent: 91, total: 12345, ...VIEW_TIMES, ...fields };
}

export function screenshotsView(fields: Partial<ScreenshotsState> = {}): ScreenshotsState {
  return { kind: 'none', items: [], ...VIEW_TIMES, ...fields };
}

export function achievementsView(fields: Partial<AchievementsState> = {}): AchievementsState {
  return {
    kind: 'none',
    items: [],
    total: null,
    unlocked: null,
    listComplete: true,
    schemaAt: '2026-12-15T09:00:00Z',
    progressAt: '2026-12-15T09:00:00Z',
    schemaStatus: 'ok',
    progressStatus: 'ok',
    schemaAttemptedAt: '2026-12-15T09:00:00Z',
    progressAttemptedAt: '2026-12-15T09:00:00Z',
    stale: false,
    needsRefresh: false,
    retryAfter: null,
    message: null,
    saved: true,
    ...fields,
  };
}

export function steamScript(extra: Script = {}): Script {
  return {
    get_demo_availability: false,
    get_account_status: { launchSource: 'steam', steamId: STEAM_ID },
    get_app_update_status: UPDATE_STATUS,
    get_local_steam_status: { manual: false, state: 'complete', checkedAt: '2026-12-15T10:00:00Z' },
    get_library: library(),
    get_playtime_tracking: TRACKING_OFF,
    get_personal_restore_revision: '1',
    get_key_state: 'secureStorage',
    get_artwork_status: { keyState: 'missing', rejected: false, accessDenied: false, removalFailed: false },
    set_launch_source: null,
    // A list answer is written inside a list: a bare list scripts one answer per call.
    get_collections: [[]],
    get_steam_collection_status: STEAM_COLLECTIONS_STATUS,
    refresh_steam_collections: { collections: [], status: STEAM_COLLECTIONS_STATUS, changed: false },
    get_store_details: detailsView(),
    get_store_reviews: reviewsView(),
    get_screenshots: screenshotsView(),
    get_achievements: achievementsView(),
    set_achievement_icon_scope: true,
    ...extra,
  };
}

export async function renderPage(path: string, script: Script) {
  window.history.replaceState(null, '', path);
  const bridge = installFakeBridge(script);
  const view = render(<App />);
  await settle();
  return { bridge, ...view };
}

type TimerOptions = Omit<NonNullable<Parameters<typeof vi.useFakeTimers>[0]>, 'now'>;

// The set-up of a file of page tests: each test on fake timers from NOW (`timers` may narrow what
// is faked); after it, the page unmounted, the bridge removed, real timers and the address back at /.
export function setUpPageTests(timers: TimerOptions = {}) {
  beforeEach(() => {
    vi.useFakeTimers({ now: NOW, ...timers });
  });
  afterEach(() => {
    cleanup();
    removeFakeBridge();
    vi.useRealTimers();
    window.history.replaceState(null, '', '/');
  });
}
