// One wrapper per back-end command: each builds the exact argument object the back end decodes
// (camelCase keys; "text or null" keys always present; the Steam ID left out for the demo where the
// command takes it only for Steam) and returns the bridge's promise. Nothing here interprets answers.

import { Channel, invoke } from './bridge';

export { Channel, invoke, isCommandError } from './bridge';
export type { CommandError } from './bridge';

// ---------------------------------------------------------------------------------------------
// Shapes of the answers, as far as the page reads them

export type LaunchSource = 'demo' | 'steam';
export type KeyState = 'secureStorage' | 'memory' | 'missing' | 'storageUnavailable';
export type SteamLinkTarget = 'run' | 'details' | 'store';

export interface AccountStatus {
  launchSource: LaunchSource | null;
  steamId: string | null;
}

export interface AchievementHighlight {
  name: string;
  description: string | null;
  unlockedAt: string | null;
}

export type LibraryAchievements =
  | null
  | { kind: 'none' }
  | { kind: 'available'; unlocked: number; total: number; highlights: AchievementHighlight[] };

export interface LibraryGame {
  appId: number;
  title: string;
  genre: string | null;
  description: string | null;
  images: { cover: string | null; hero: string | null; logo: string | null; screenshots: string[] };
  inAccount: boolean | null;
  installed: boolean | null;
  installSizeBytes: string | null;
  playtimeMinutes: number | null;
  recentPlaytimeMinutes: number | null;
  playerDataUpdatedAt: string | null;
  lastPlayed: string | null;
  favorite: boolean;
  achievements: LibraryAchievements;
}

export interface Library {
  source: LaunchSource;
  updatedAt: string | null;
  offline: boolean;
  lastAttemptAt: string | null;
  lastErrorKind: string | null;
  games: LibraryGame[];
}

export interface KeyStatus {
  steamId: string;
  keyState: KeyState;
}

export interface ArtworkStatus {
  keyState: KeyState;
  rejected: boolean;
  accessDenied: boolean;
  removalFailed: boolean;
}

export interface TrackingPeriod {
  from: string;
  to: string;
  ongoing: boolean;
}

export interface TrackingInterval {
  appId: number;
  startedAt: string;
  endedAt: string;
  minutes: number | null;
}

export interface TrackingState {
  enabledSince: string | null;
  lastReadingAt: string | null;
  historySince: string | null;
  measuredMinutes: number;
  unknownIntervals: number;
  months: number;
  games: number;
  hasHistory: boolean;
  periods: TrackingPeriod[];
  intervals: TrackingInterval[];
}

export interface LocalSteamStatus {
  manual: boolean;
  state: 'complete' | 'partial' | 'notFound' | 'unavailable' | null;
  checkedAt: string | null;
}

export interface AchievementItem {
  id: number;
  name: string;
  description: string | null;
  status: 'unlocked' | 'locked' | 'unknown';
  unlockedAt: string | null;
  hidden: boolean;
  icon: string | null;
}

export interface AchievementsState {
  kind: 'unloaded' | 'unavailable' | 'none' | 'private' | 'available' | 'partial' | 'error';
  items: AchievementItem[];
  unlocked: number | null;
  total: number | null;
  listComplete: boolean;
  schemaAt: string | null;
  progressAt: string | null;
  schemaStatus: string | null;
  progressStatus: string | null;
  schemaAttemptedAt: string | null;
  progressAttemptedAt: string | null;
  stale: boolean;
  needsRefresh: boolean;
  retryAfter: string | null;
  message: string | null;
  saved: boolean;
}

export interface CollectionRule {
  tags: { id: number; name: string | null }[];
  union: boolean;
  added: number;
  removed: number;
}

export interface Collection {
  id: string;
  name: string;
  origin: 'trelm' | 'steam';
  kind: 'classic' | 'dynamic';
  appIds: number[];
  unknownAppIds: number[];
  evaluation: 'complete' | 'partial' | 'pending' | 'unsupported';
  evaluatedAt: string | null;
  outdated: boolean;
  rule: CollectionRule | null;
  hidden: boolean;
}

export interface SteamCollectionStatus {
  lastSuccessAt: string | null;
  lastAttemptAt: string | null;
  lastErrorKind: string | null;
}

export interface SteamCollectionsRefresh {
  collections: Collection[];
  status: SteamCollectionStatus;
  changed: boolean;
}

export interface SteamCollectionsEvaluation {
  collections: Collection[];
  localUnavailable: boolean;
  networkFailed: boolean;
}

export interface BackupPreview {
  steamId: string;
  favorites: number;
  collections: number;
  readings: number;
  intervals: number;
  trackingWasEnabled: boolean;
}

export type LastInstall =
  | null
  | { kind: 'installed'; version: string }
  | { kind: 'notInstalled'; version: string; current: string };

export interface AppUpdateStatus {
  currentVersion: string;
  searchSupported: boolean;
  installSupported: boolean;
  autoCheck: boolean | null;
  postponedVersion: string | null;
  lastInstall: LastInstall;
}

export type UpdateCheck =
  | { kind: 'upToDate' }
  | { kind: 'available'; version: string; date: string | null; notes: string | null };

export type InstallEvent =
  | { kind: 'progress'; downloaded: number; total: number | null }
  | { kind: 'installing' };

interface StoreViewCommon {
  fetchedAt: string | null;
  stale: boolean;
  needsRefresh: boolean;
  retryAfter: string | null;
  message: string | null;
}

export interface ScreenshotsState extends StoreViewCommon {
  kind: 'unloaded' | 'available' | 'none' | 'unusable' | 'error';
  items: { thumbnail: string; full: string }[];
}

export interface DetailsState extends StoreViewCommon {
  kind: 'unloaded' | 'available' | 'none' | 'unusable' | 'error';
  description: string | null;
  genres: string[];
}

export interface ReviewsState extends StoreViewCommon {
  kind: 'unloaded' | 'available' | 'none' | 'error';
  label: string | null;
  positivePercent: number | null;
  total: number | null;
}

// ---------------------------------------------------------------------------------------------
// Argument helpers

// For commands that take the Steam ID only when the source is Steam: the demo gets no key at all.
function steamOnly(source: LaunchSource, expectedSteamId: string | null): { expectedSteamId?: string | null } {
  return source === 'demo' ? {} : { expectedSteamId };
}

async function invokeVoid(cmd: string, args?: Record<string, unknown>): Promise<void> {
  await invoke<unknown>(cmd, args);
}

// ---------------------------------------------------------------------------------------------
// Library, favourites and account

export const getDemoAvailability = () => invoke<boolean>('get_demo_availability');

export const getAccountStatus = () => invoke<AccountStatus>('get_account_status');

export const setLaunchSource = (source: LaunchSource) => invoke<null>('set_launch_source', { source });

export const getLibrary = (source: LaunchSource, expectedSteamId: string | null) =>
  invoke<Library>('get_library', { source, ...steamOnly(source, expectedSteamId) });

export const setFavorite = (source: LaunchSource, appId: number, favorite: boolean, expectedSteamId: string | null) =>
  invokeVoid('set_favorite', { source, appId, favorite, ...steamOnly(source, expectedSteamId) });

export const setFavorites = (
  source: LaunchSource,
  appIds: number[],
  favorite: boolean,
  expectedSteamId: string | null,
) => invokeVoid('set_favorites', { source, appIds, favorite, ...steamOnly(source, expectedSteamId) });

export const validateSteamId = (input: string) => invoke<string>('validate_steam_id', { input });

export const connectSteamAccount = (steamId: string, apiKey: string) =>
  invoke<KeyStatus>('connect_steam_account', { steamId, apiKey });

export const replaceApiKey = (apiKey: string) => invoke<KeyStatus>('replace_api_key', { apiKey });

export const keepKeyInMemory = () => invoke<KeyStatus>('keep_key_in_memory');

export const cancelPendingKey = () => invoke<null>('cancel_pending_key');

export const getKeyState = () => invoke<KeyState>('get_key_state');

export const getArtworkStatus = () => invoke<ArtworkStatus>('get_artwork_status');

export const setSteamgriddbKey = (apiKey: string) => invoke<ArtworkStatus>('set_steamgriddb_key', { apiKey });

export const keepSteamgriddbKeyInMemory = () => invoke<ArtworkStatus>('keep_steamgriddb_key_in_memory');

export const cancelPendingSteamgriddbKey = () => invoke<null>('cancel_pending_steamgriddb_key');

export const removeSteamgriddbKey = () => invoke<ArtworkStatus>('remove_steamgriddb_key');

export const synchronizeSteam = (expectedSteamId: string) => invoke<unknown>('synchronize_steam', { expectedSteamId });

export const getPlaytimeTracking = (expectedSteamId: string) =>
  invoke<TrackingState>('get_playtime_tracking', { expectedSteamId });

export const setPlaytimeTracking = (expectedSteamId: string, enabled: boolean) =>
  invoke<TrackingState>('set_playtime_tracking', { expectedSteamId, enabled });

export const deletePlaytimeHistory = (expectedSteamId: string) =>
  invoke<TrackingState>('delete_playtime_history', { expectedSteamId });

// ---------------------------------------------------------------------------------------------
// Local Steam installation

export const getLocalSteamStatus = (expectedSteamId: string | null) =>
  invoke<LocalSteamStatus>('get_local_steam_status', { expectedSteamId: expectedSteamId ?? null });

export const scanLocalSteam = (expectedSteamId: string) => invoke<unknown>('scan_local_steam', { expectedSteamId });

export const setLocalSteamDirectory = (directory: string | null) =>
  invoke<null>('set_local_steam_directory', { directory: directory ?? null });

export const openSteamLink = (expectedSteamId: string, appId: number, target: SteamLinkTarget) =>
  invokeVoid('open_steam_link', { expectedSteamId, appId, target });

// ---------------------------------------------------------------------------------------------
// Achievements

export const getAchievements = (source: LaunchSource, appId: number, expectedSteamId: string | null) =>
  invoke<AchievementsState>('get_achievements', { source, appId, expectedSteamId: expectedSteamId ?? null });

export const refreshAchievements = (expectedSteamId: string, appId: number, force: boolean) =>
  invoke<AchievementsState>('refresh_achievements', { expectedSteamId, appId, force });

export const setAchievementIconScope = (expectedSteamId: string, appId: number, token: number, active: boolean) =>
  invoke<boolean>('set_achievement_icon_scope', { expectedSteamId, appId, token, active });

// ---------------------------------------------------------------------------------------------
// Collections

export const getCollections = (source: LaunchSource, expectedSteamId: string | null) =>
  invoke<Collection[]>('get_collections', { source, expectedSteamId: expectedSteamId ?? null });

export const createCollection = (source: LaunchSource, expectedSteamId: string | null, name: string) =>
  invoke<Collection[]>('create_collection', { source, expectedSteamId: expectedSteamId ?? null, name });

export const renameCollection = (
  source: LaunchSource,
  expectedSteamId: string | null,
  collectionId: string,
  name: string,
) =>
  invoke<Collection[]>('rename_collection', {
    source,
    expectedSteamId: expectedSteamId ?? null,
    collectionId,
    name,
  });

export const deleteCollection = (source: LaunchSource, expectedSteamId: string | null, collectionId: string) =>
  invoke<Collection[]>('delete_collection', { source, expectedSteamId: expectedSteamId ?? null, collectionId });

export const setCollectionMembership = (
  source: LaunchSource,
  expectedSteamId: string | null,
  collectionId: string,
  appIds: number[],
  member: boolean,
) =>
  invoke<Collection[]>('set_collection_membership', {
    source,
    expectedSteamId: expectedSteamId ?? null,
    collectionId,
    appIds,
    member,
  });

export const getSteamCollectionStatus = (expectedSteamId: string) =>
  invoke<SteamCollectionStatus>('get_steam_collection_status', { expectedSteamId });

export const refreshSteamCollections = (expectedSteamId: string) =>
  invoke<SteamCollectionsRefresh>('refresh_steam_collections', { expectedSteamId });

export const evaluateSteamCollections = (expectedSteamId: string, manual: boolean) =>
  invoke<SteamCollectionsEvaluation>('evaluate_steam_collections', { expectedSteamId, manual });

// ---------------------------------------------------------------------------------------------
// Personal backup

export const exportPersonalBackup = (expectedSteamId: string) =>
  invoke<boolean>('export_personal_backup', { expectedSteamId });

export const previewPersonalBackup = (expectedSteamId: string, contents: string) =>
  invoke<BackupPreview>('preview_personal_backup', { expectedSteamId, contents });

export const restorePersonalBackup = (expectedSteamId: string, contents: string) =>
  invoke<string>('restore_personal_backup', { expectedSteamId, contents });

export const getPersonalRestoreRevision = (expectedSteamId: string) =>
  invoke<string>('get_personal_restore_revision', { expectedSteamId });

// ---------------------------------------------------------------------------------------------
// Application updates

export const getAppUpdateStatus = () => invoke<AppUpdateStatus>('get_app_update_status');

export const checkAppUpdate = () => invoke<UpdateCheck>('check_app_update');

export const postponeAppUpdate = (version: string) => invokeVoid('postpone_app_update', { version });

export const setAppUpdateAutoCheck = (enabled: boolean) => invoke<boolean>('set_app_update_auto_check', { enabled });

export const installAppUpdate = (version: string, onEvent: Channel<InstallEvent>) =>
  invokeVoid('install_app_update', { version, onEvent });

// ---------------------------------------------------------------------------------------------
// Store pages

export const getScreenshots = (appId: number) => invoke<ScreenshotsState>('get_screenshots', { appId });

export const refreshScreenshots = (appId: number, force: boolean) =>
  invoke<ScreenshotsState>('refresh_screenshots', { appId, force });

export const getStoreDetails = (appId: number) => invoke<DetailsState>('get_store_details', { appId });

export const refreshStoreDetails = (appId: number, force: boolean) =>
  invoke<DetailsState>('refresh_store_details', { appId, force });

export const getStoreReviews = (appId: number) => invoke<ReviewsState>('get_store_reviews', { appId });

export const refreshStoreReviews = (appId: number, force: boolean) =>
  invoke<ReviewsState>('refresh_store_reviews', { appId, force });

// ---------------------------------------------------------------------------------------------
// Registry

// Every command the page may call, keyed by name, so the list can be checked against the back
// end's own list of commands.
export const commandWrappers = {
  get_demo_availability: getDemoAvailability,
  get_account_status: getAccountStatus,
  set_launch_source: setLaunchSource,
  get_library: getLibrary,
  set_favorite: setFavorite,
  set_favorites: setFavorites,
  validate_steam_id: validateSteamId,
  connect_steam_account: connectSteamAccount,
  replace_api_key: replaceApiKey,
  keep_key_in_memory: keepKeyInMemory,
  cancel_pending_key: cancelPendingKey,
  get_key_state: getKeyState,
  get_artwork_status: getArtworkStatus,
  set_steamgriddb_key: setSteamgriddbKey,
  keep_steamgriddb_key_in_memory: keepSteamgriddbKeyInMemory,
  cancel_pending_steamgriddb_key: cancelPendingSteamgriddbKey,
  remove_steamgriddb_key: removeSteamgriddbKey,
  synchronize_steam: synchronizeSteam,
  get_playtime_tracking: getPlaytimeTracking,
  set_playtime_tracking: setPlaytimeTracking,
  delete_playtime_history: deletePlaytimeHistory,
  get_local_steam_status: getLocalSteamStatus,
  scan_local_steam: scanLocalSteam,
  set_local_steam_directory: setLocalSteamDirectory,
  open_steam_link: openSteamLink,
  get_achievements: getAchievements,
  refresh_achievements: refreshAchievements,
  set_achievement_icon_scope: setAchievementIconScope,
  get_collections: getCollections,
  create_collection: createCollection,
  rename_collection: renameCollection,
  delete_collection: deleteCollection,
  set_collection_membership: setCollectionMembership,
  get_steam_collection_status: getSteamCollectionStatus,
  refresh_steam_collections: refreshSteamCollections,
  evaluate_steam_collections: evaluateSteamCollections,
  export_personal_backup: exportPersonalBackup,
  preview_personal_backup: previewPersonalBackup,
  restore_personal_backup: restorePersonalBackup,
  get_personal_restore_revision: getPersonalRestoreRevision,
  get_app_update_status: getAppUpdateStatus,
  check_app_update: checkAppUpdate,
  postpone_app_update: postponeAppUpdate,
  set_app_update_auto_check: setAppUpdateAutoCheck,
  install_app_update: installAppUpdate,
  get_screenshots: getScreenshots,
  refresh_screenshots: refreshScreenshots,
  get_store_details: getStoreDetails,
  refresh_store_details: refreshStoreDetails,
  get_store_reviews: getStoreReviews,
  refresh_store_reviews: refreshStoreReviews,
} as const;

export type CommandName = keyof typeof commandWrappers;

export const commandNames = Object.keys(commandWrappers) as CommandName[];
