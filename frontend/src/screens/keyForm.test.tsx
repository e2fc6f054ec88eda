// The key form, on the setup screen (connect mode) and in the settings (replace mode): the order of
// validation and emptying, where each failure goes, and the secure-store prompt.

import { cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fail, refuse, removeFakeBridge, settle, type FakeBridge, type Script } from '../test/fakeBridge';
import { NOW, STEAM_ID, renderPage, steamScript } from '../test/renderPage';

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
  window.history.replaceState(null, '', '/');
});

const KEY = '0123456789ABCDEF0123456789ABCDEF';

function setupScript(extra: Script = {}): Script {
  return steamScript({
    get_account_status: { launchSource: null, steamId: null },
    validate_steam_id: STEAM_ID,
    connect_steam_account: { steamId: STEAM_ID, keyState: 'secureStorage' },
    cancel_pending_key: null,
    ...extra,
  });
}

const idField = () => screen.getByLabelText('Identifiant Steam') as HTMLInputElement;
const keyField = () => screen.getByLabelText('Clé Web API') as HTMLInputElement;

async function fillAndConnect(id = 'https://steamcommunity.com/profiles/76561197960287930', key = KEY) {
  fireEvent.change(idField(), { target: { value: id } });
  keyField().value = key;
  fireEvent.click(screen.getByRole('button', { name: 'Connecter' }));
  await settle();
}

describe('setup form', () => {
  it('validates the Steam ID first, then empties the key field before sending the key', async () => {
    const seen: string[] = [];
    const { bridge } = await renderPage(
      '/',
      setupScript({
        validate_steam_id: () => {
          seen.push(`validate with key field "${keyField().value}"`);
          return STEAM_ID;
        },
        connect_steam_account: () => {
          seen.push(`connect with key field "${keyField().value}"`);
          return { steamId: STEAM_ID, keyState: 'secureStorage' };
        },
      }),
    );
    await fillAndConnect();
    expect(seen).toEqual([`validate with key field "${KEY}"`, 'connect with key field ""']);
    expect(bridge.last('validate_steam_id')).toEqual({ input: 'https://steamcommunity.com/profiles/76561197960287930' });
    expect(bridge.last('connect_steam_account')).toEqual({ steamId: STEAM_ID, apiKey: KEY });
    // The connected account's library is what the gate shows next.
    expect(bridge.last('get_library')).toEqual({ source: 'steam', expectedSteamId: STEAM_ID });
    expect(screen.queryByText('Bienvenue dans Trelm')).toBeNull();
  });

  it('a refused Steam ID is shown on its field before any key is sent, and the key stays', async () => {
    const { bridge } = await renderPage(
      '/',
      setupScript({ validate_steam_id: fail('invalidSteamId', 'Cet identifiant Steam n’est pas valide.') }),
    );
    await fillAndConnect('7656');
    expect(bridge.count('connect_steam_account')).toBe(0);
    expect(keyField().value).toBe(KEY);
    const error = screen.getByRole('alert');
    expect(error.textContent).toBe('Cet identifiant Steam n’est pas valide.');
    expect(error.className).toBe('field-error');
    expect(idField().className).toBe('field is-error');
    expect(idField().getAttribute('aria-describedby')).toContain(error.id);
    expect(document.activeElement).toBe(idField());
  });

  type Where = 'id' | 'key' | 'form' | 'prompt';
  it.each<[string, unknown, Where, string]>([
    ['invalidApiKey', fail('invalidApiKey', 'Cette clé ne ressemble pas à une clé Web API.'), 'key', 'Cette clé ne ressemble pas à une clé Web API.'],
    ['apiKeyMissing', fail('apiKeyMissing', 'Saisissez la clé.'), 'key', 'Saisissez la clé.'],
    ['invalidSteamId', fail('invalidSteamId', 'Identifiant refusé.'), 'id', 'Identifiant refusé.'],
    ['steamKeyRejected', fail('steamKeyRejected', 'Steam a refusé cette clé.'), 'form', 'Steam a refusé cette clé.'],
    ['storage', fail('storage', 'Données locales illisibles.'), 'form', 'Données locales illisibles.'],
    ['a plain-text refusal', refuse('Command connect_steam_account not found'), 'form', 'Une erreur inattendue s’est produite. Réessayez.'],
    ['secureStorageUnavailable', fail('secureStorageUnavailable', 'x'), 'prompt', 'Le coffre sécurisé du système n’est pas disponible.'],
  ])('a connect failure %s goes to the %s', async (_kind, answer, where, text) => {
    await renderPage('/', setupScript({ connect_steam_account: answer }));
    await fillAndConnect();
    expect(keyField().value).toBe('');
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain(text);
    if (where === 'id' || where === 'key') {
      const field = where === 'id' ? idField() : keyField();
      expect(alert.className).toBe('field-error');
      expect(field.className).toBe('field is-error');
      expect(field.getAttribute('aria-describedby')).toContain(alert.id);
      expect(document.activeElement).toBe(field);
    } else if (where === 'form') {
      expect(alert.className).toBe('feedback feedback-error');
      expect(idField().className).toBe('field');
      expect(keyField().className).toBe('field');
    } else {
      expect(alert.className).toBe('confirm');
      expect(alert.textContent).toContain(`Compte : ${STEAM_ID}`);
      expect(document.activeElement?.textContent).toBe('Garder la clé jusqu’à la fermeture');
    }
  });

  it('ignores a second submit while the first runs', async () => {
    let answer!: (value: unknown) => void;
    const { bridge } = await renderPage('/', setupScript({ validate_steam_id: () => new Promise((done) => (answer = done)) }));
    fireEvent.change(idField(), { target: { value: STEAM_ID } });
    fireEvent.click(screen.getByRole('button', { name: 'Connecter' }));
    fireEvent.click(screen.getByRole('button', { name: 'Connecter' }));
    await settle();
    expect(bridge.count('validate_steam_id')).toBe(1);
    answer(STEAM_ID);
    await settle();
    expect(bridge.count('connect_steam_account')).toBe(1);
  });
});

describe('secure-store prompt', () => {
  async function openPrompt(extra: Script = {}) {
    const rendered = await renderPage(
      '/',
      setupScript({ connect_steam_account: fail('secureStorageUnavailable', 'x'), ...extra }),
    );
    await fillAndConnect();
    return rendered;
  }

  it('disables the fields and hides the submit button while open', async () => {
    await openPrompt();
    expect(idField().closest('fieldset')!.disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Connecter' })).toBeNull();
  });

  it('keep: keeps the key in memory and connects the account', async () => {
    const { bridge } = await openPrompt({ keep_key_in_memory: { steamId: STEAM_ID, keyState: 'memory' } });
    fireEvent.click(screen.getByRole('button', { name: 'Garder la clé jusqu’à la fermeture' }));
    await settle();
    expect(bridge.count('keep_key_in_memory')).toBe(1);
    expect(bridge.count('cancel_pending_key')).toBe(0);
    expect(bridge.last('get_library')).toEqual({ source: 'steam', expectedSteamId: STEAM_ID });
    expect(screen.queryByText('Le coffre sécurisé du système n’est pas disponible.')).toBeNull();
  });

  it.each<[string, unknown, boolean, string]>([
    ['apiKeyMissing closes the prompt and puts the error on the key field', fail('apiKeyMissing', 'La clé a expiré, saisissez-la.'), false, 'field-error'],
    ['another kind keeps the prompt open with a form error', fail('storage', 'Données illisibles.'), true, 'feedback feedback-error'],
  ])('a keep failure: %s', async (_what, answer, promptStays, errorClass) => {
    await openPrompt({ keep_key_in_memory: answer });
    fireEvent.click(screen.getByRole('button', { name: 'Garder la clé jusqu’à la fermeture' }));
    await settle();
    expect(screen.queryByText('Le coffre sécurisé du système n’est pas disponible.') !== null).toBe(promptStays);
    const error = screen.getAllByRole('alert').find((element) => !element.classList.contains('confirm'))!;
    expect(error.className).toBe(errorClass);
    if (!promptStays) expect(document.activeElement).toBe(keyField());
  });

  it.each<[string, unknown]>([
    ['answers', null],
    ['fails', refuse()],
  ])('cancel closes the prompt, focuses the key field and cancels the pending key (which %s)', async (_what, answer) => {
    const { bridge } = await openPrompt({ cancel_pending_key: answer });
    fireEvent.click(screen.getByRole('button', { name: 'Annuler' }));
    await settle();
    expect(bridge.count('cancel_pending_key')).toBe(1);
    expect(screen.queryByText('Le coffre sécurisé du système n’est pas disponible.')).toBeNull();
    expect(screen.getByRole('button', { name: 'Connecter' })).toBeTruthy();
    expect(document.activeElement).toBe(keyField());
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('is cancelled when the form goes away with the prompt open', async () => {
    const { bridge, unmount } = await openPrompt();
    unmount();
    await settle();
    expect(bridge.count('cancel_pending_key')).toBe(1);
  });
});

describe('replace mode in the settings', () => {
  async function openReplace(extra: Script = {}): Promise<FakeBridge> {
    const { bridge } = await renderPage('/reglages', steamScript({ cancel_pending_key: null, ...extra }));
    fireEvent.click(screen.getByRole('button', { name: 'Remplacer la clé' }));
    await settle();
    return bridge;
  }

  it('sends the key alone, emptied first, and says the key was replaced', async () => {
    let fieldAtCall = '?';
    const bridge = await openReplace({
      replace_api_key: () => {
        fieldAtCall = (screen.getByLabelText('Nouvelle clé Web API') as HTMLInputElement).value;
        return { steamId: STEAM_ID, keyState: 'secureStorage' };
      },
    });
    const field = screen.getByLabelText('Nouvelle clé Web API') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    field.value = KEY;
    fireEvent.click(screen.getByRole('button', { name: 'Remplacer' }));
    await settle();
    expect(bridge.count('validate_steam_id')).toBe(0);
    expect(bridge.last('replace_api_key')).toEqual({ apiKey: KEY });
    expect(fieldAtCall).toBe('');
    expect(document.querySelector('.feedback-ok')!.textContent).toBe('Clé remplacée.');
    expect(document.activeElement?.textContent).toBe('Remplacer la clé');
  });

  it('a key kept in memory after the prompt says so, with no account line in the prompt', async () => {
    await openReplace({
      replace_api_key: fail('secureStorageUnavailable', 'x'),
      keep_key_in_memory: { steamId: STEAM_ID, keyState: 'memory' },
    });
    (screen.getByLabelText('Nouvelle clé Web API') as HTMLInputElement).value = KEY;
    fireEvent.click(screen.getByRole('button', { name: 'Remplacer' }));
    await settle();
    expect(screen.queryByText(/Compte : /)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Garder la clé jusqu’à la fermeture' }));
    await settle();
    expect(document.querySelector('.feedback-ok')!.textContent).toBe('Clé gardée en mémoire jusqu’à la fermeture de Trelm.');
    expect(screen.getByText('Gardée en mémoire jusqu’à la fermeture de Trelm. Elle n’est jamais affichée.')).toBeTruthy();
  });
});
