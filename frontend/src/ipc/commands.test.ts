import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Channel, commandNames, commandWrappers, type CommandName } from './commands';

const STEAM_ID = '76561197960287930';
const ANSWER = { answered: true };

let sent: { cmd: string; args: Record<string, unknown> }[];

beforeEach(() => {
  sent = [];
  window.webkit = {
    messageHandlers: {
      trelm: {
        postMessage: vi.fn(async (message: { cmd: string; args: Record<string, unknown> }) => {
          sent.push(message);
          return JSON.stringify({ ok: ANSWER });
        }),
      },
    },
  };
});

afterEach(() => {
  delete window.webkit;
});

const channel = new Channel();

// Commands whose answer the page never reads resolve with nothing, whatever the back end says.
const answersNothing = new Set<CommandName>([
  'install_app_update',
  'postpone_app_update',
  'open_steam_link',
  'set_favorite',
  'set_favorites',
]);

// Each row: the command, the wrapper's positional parameters, the argument object it must send.
const cases: [CommandName, unknown[], Record<string, unknown>][] = [
  ['get_demo_availability', [], {}],
  ['get_account_status', [], {}],
  ['set_launch_source', ['demo'], { source: 'demo' }],
  ['get_library', ['steam', STEAM_ID], { source: 'steam', expectedSteamId: STEAM_ID }],
  ['get_library', ['demo', STEAM_ID], { source: 'demo' }],
  ['get_library', ['demo', null], { source: 'demo' }],
  [
    'set_favorite',
    ['steam', 570, true, STEAM_ID],
    { source: 'steam', appId: 570, favorite: true, expectedSteamId: STEAM_ID },
  ],
  ['set_favorite', ['demo', 900001, false, null], { source: 'demo', appId: 900001, favorite: false }],
  [
    'set_favorites',
    ['steam', [570, 730], false, STEAM_ID],
    { source: 'steam', appIds: [570, 730], favorite: false, expectedSteamId: STEAM_ID },
  ],
  ['set_favorites', ['demo', [900003], true, STEAM_ID], { source: 'demo', appIds: [900003], favorite: true }],
  ['validate_steam_id', [' https://steamcommunity.com/id/x '], { input: ' https://steamcommunity.com/id/x ' }],
  ['connect_steam_account', [STEAM_ID, 'K3Y'], { steamId: STEAM_ID, apiKey: 'K3Y' }],
  ['replace_api_key', ['K3Y'], { apiKey: 'K3Y' }],
  ['keep_key_in_memory', [], {}],
  ['cancel_pending_key', [], {}],
  ['get_key_state', [], {}],
  ['get_artwork_status', [], {}],
  ['set_steamgriddb_key', ['0123456789abcdef0123456789abcdef'], { apiKey: '0123456789abcdef0123456789abcdef' }],
  ['keep_steamgriddb_key_in_memory', [], {}],
  ['cancel_pending_steamgriddb_key', [], {}],
  ['remove_steamgriddb_key', [], {}],
  ['synchronize_steam', [STEAM_ID], { expectedSteamId: STEAM_ID }],
  ['get_playtime_tracking', [STEAM_ID], { expectedSteamId: STEAM_ID }],
  ['set_playtime_tracking', [STEAM_ID, false], { expectedSteamId: STEAM_ID, enabled: false }],
  ['delete_playtime_history', [STEAM_ID], { expectedSteamId: STEAM_ID }],
  ['get_local_steam_status', [STEAM_ID], { expectedSteamId: STEAM_ID }],
  ['get_local_steam_status', [null], { expectedSteamId: null }],
  ['scan_local_steam', [STEAM_ID], { expectedSteamId: STEAM_ID }],
  ['set_local_steam_directory', ['/home/ana/Steam'], { directory: '/home/ana/Steam' }],
  ['set_local_steam_directory', [null], { directory: null }],
  ['open_steam_link', [STEAM_ID, 570, 'store'], { expectedSteamId: STEAM_ID, appId: 570, target: 'store' }],
  [
    'get_achievements',
    ['steam', 570, STEAM_ID],
    { source: 'steam', appId: 570, expectedSteamId: STEAM_ID },
  ],
  ['get_achievements', ['demo', 900001, null], { source: 'demo', appId: 900001, expectedSteamId: null }],
  [
    'refresh_achievements',
    [STEAM_ID, 570, true],
    { expectedSteamId: STEAM_ID, appId: 570, force: true },
  ],
  [
    'set_achievement_icon_scope',
    [STEAM_ID, 570, 7, false],
    { expectedSteamId: STEAM_ID, appId: 570, token: 7, active: false },
  ],
  ['get_collections', ['steam', STEAM_ID], { source: 'steam', expectedSteamId: STEAM_ID }],
  ['get_collections', ['demo', null], { source: 'demo', expectedSteamId: null }],
  [
    'create_collection',
    ['demo', null, 'Soirées'],
    { source: 'demo', expectedSteamId: null, name: 'Soirées' },
  ],
  [
    'rename_collection',
    ['steam', STEAM_ID, 'c1', 'Coop'],
    { source: 'steam', expectedSteamId: STEAM_ID, collectionId: 'c1', name: 'Coop' },
  ],
  [
    'delete_collection',
    ['demo', null, 'c1'],
    { source: 'demo', expectedSteamId: null, collectionId: 'c1' },
  ],
  [
    'set_collection_membership',
    ['steam', STEAM_ID, 'c1', [570], true],
    { source: 'steam', expectedSteamId: STEAM_ID, collectionId: 'c1', appIds: [570], member: true },
  ],
  ['get_steam_collection_status', [STEAM_ID], { expectedSteamId: STEAM_ID }],
  ['refresh_steam_collections', [STEAM_ID], { expectedSteamId: STEAM_ID }],
  [
    'evaluate_steam_collections',
    [STEAM_ID, true],
    { expectedSteamId: STEAM_ID, manual: true },
  ],
  ['export_personal_backup', [STEAM_ID], { expectedSteamId: STEAM_ID }],
  ['preview_personal_backup', [STEAM_ID, '{"v":1}'], { expectedSteamId: STEAM_ID, contents: '{"v":1}' }],
  ['restore_personal_backup', [STEAM_ID, '{"v":1}'], { expectedSteamId: STEAM_ID, contents: '{"v":1}' }],
  ['get_personal_restore_revision', [STEAM_ID], { expectedSteamId: STEAM_ID }],
  ['get_app_update_status', [], {}],
  ['check_app_update', [], {}],
  ['postpone_app_update', ['1.2.0'], { version: '1.2.0' }],
  ['set_app_update_auto_check', [true], { enabled: true }],
  [
    'install_app_update',
    ['1.2.0', channel],
    { version: '1.2.0', onEvent: `__CHANNEL__:${channel.id}` },
  ],
  ['get_screenshots', [570], { appId: 570 }],
  ['refresh_screenshots', [570, false], { appId: 570, force: false }],
  ['get_store_details', [570], { appId: 570 }],
  ['refresh_store_details', [570, true], { appId: 570, force: true }],
  ['get_store_reviews', [570], { appId: 570 }],
  ['refresh_store_reviews', [570, false], { appId: 570, force: false }],
];

describe('command wrappers', () => {
  it('cover every registered command', () => {
    expect(new Set(cases.map(([name]) => name))).toEqual(new Set(commandNames));
  });

  it.each(cases)('%s sends exactly its arguments', async (name, parameters, args) => {
    const wrapper = commandWrappers[name] as (...parameters: unknown[]) => Promise<unknown>;
    const answer = await wrapper(...parameters);
    // toStrictEqual: a key left out for the demo must be absent, not present as undefined.
    expect(sent).toStrictEqual([{ cmd: name, args }]);
    expect(answer).toStrictEqual(answersNothing.has(name) ? undefined : ANSWER);
  });
});

describe('command registry', () => {
  it('matches the back end list of commands', () => {
    const frontendFolder = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
    const listed = readFileSync(resolve(frontendFolder, '../src/app/command_names.txt'), 'utf8')
      .split('\n')
      .map((line) => line.trim())
      .filter((line) => line !== '');
    expect(listed).toHaveLength(51);
    expect(new Set(listed).size).toBe(51);
    expect([...commandNames].sort()).toEqual([...listed].sort());
  });
});
