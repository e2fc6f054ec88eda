import { afterEach, describe, expect, it, vi } from 'vitest';
import { Channel, invoke, isCommandError } from './bridge';

function installBridge(postMessage: (message: unknown) => Promise<unknown>) {
  const spy = vi.fn(postMessage);
  window.webkit = { messageHandlers: { trelm: { postMessage: spy as never } } };
  return spy;
}

afterEach(() => {
  delete window.webkit;
  vi.restoreAllMocks();
});

describe('isCommandError', () => {
  it.each([
    ['a full command error', { kind: 'storage', message: 'Réessayez.' }, true],
    ['an empty message', { kind: 'notSynced', message: '' }, true],
    ['extra keys', { kind: 'storage', message: 'x', detail: 1 }, true],
    ['a numeric kind', { kind: 3, message: 'x' }, false],
    ['a missing message', { kind: 'storage' }, false],
    ['a null message', { kind: 'storage', message: null }, false],
    ['null', null, false],
    ['undefined', undefined, false],
    ['a refusal text from the shell', 'invalid args `appId` for command `get_library`', false],
    ['an array', ['storage', 'x'], false],
    ['an Error', new Error('boom'), false],
  ])('%s', (_reason, value, expected) => {
    expect(isCommandError(value)).toBe(expected);
  });
});

describe('invoke', () => {
  // The shell hands every answer over as the text of its envelope.
  const reply = (envelope: unknown) => async () => JSON.stringify(envelope);

  it.each([
    ['an object', { steamId: '76561197960287930' }],
    ['null for commands that answer nothing', null],
    ['false', false],
    ['zero', 0],
    ['a bare text', 'memory'],
    ['titles with accents and typographic apostrophes', { games: [{ appId: 1, name: 'L’Été d’Œdipe — « Ça »' }] }],
  ])('resolves with the answer: %s', async (_reason, value) => {
    installBridge(reply({ ok: value }));
    await expect(invoke('get_key_state')).resolves.toStrictEqual(value);
  });

  it.each([
    ['a command error', { kind: 'accountChanged', message: 'Le compte a changé.' }, true],
    ['a plain-text refusal', 'Command nope not allowed by ACL', false],
  ])('rejects with the error value as received: %s', async (_reason, value, commandError) => {
    installBridge(reply({ error: value }));
    const failure = await invoke('get_library', { source: 'steam' }).catch((e: unknown) => e);
    expect(failure).toStrictEqual(value);
    expect(isCommandError(failure)).toBe(commandError);
  });

  it.each([
    ['text that is not JSON', '{"ok": '],
    ['an empty text', ''],
    ['JSON without ok or error', '{"value": 1}'],
    ['a JSON array', '[{"ok": 1}]'],
    ['a JSON null', 'null'],
    ['an object instead of text', { ok: 1 }],
    ['nothing', undefined],
  ])('rejects in French on an unreadable reply: %s', async (_reason, text) => {
    installBridge(async () => text);
    const failure = await invoke('get_library', { source: 'steam' }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe('Le pont vers Trelm a envoyé une réponse illisible.');
    expect(isCommandError(failure)).toBe(false);
  });

  it('answers calls as their replies arrive, whatever the order of sending', async () => {
    const pending: ((text: string) => void)[] = [];
    installBridge(() => new Promise((resolve) => pending.push(resolve)));
    const settled: string[] = [];
    const large = invoke<{ games: unknown[] }>('get_library', { source: 'steam' }).then((v) => {
      settled.push(`library ${v.games.length}`);
    });
    const short = invoke('get_key_state').then((v) => void settled.push(String(v)));
    pending[1](JSON.stringify({ ok: 'memory' }));
    await short;
    pending[0](JSON.stringify({ ok: { games: Array.from({ length: 50_000 }, (_, appId) => ({ appId })) } }));
    await large;
    expect(settled).toEqual(['memory', 'library 50000']);
  });

  describe('answers handed over beside their reply', () => {
    const UNREADABLE = 'Le pont vers Trelm a envoyé une réponse illisible.';
    // As the web extension does, the text coming before the reply that names it or after it.
    const deliver =
      (delivery: number, text: unknown, order: 'text first' | 'reply first' = 'text first') =>
      async () => {
        const hand = () => window.__TRELM_ANSWER__!(delivery, text as string);
        if (order === 'text first') expect(hand()).toBe(typeof text === 'string');
        else setTimeout(hand, 0);
        return delivery;
      };
    const value = { games: [{ appId: 10, title: 'L’Été de Léa' }] };
    const error = { kind: 'accountChanged', message: 'Le compte a changé.' };

    it.each([
      ['a value, text first', deliver(101, JSON.stringify({ ok: value })), { ok: value }],
      ['a value, reply first', deliver(102, JSON.stringify({ ok: value }), 'reply first'), { ok: value }],
      ['an error object', deliver(103, JSON.stringify({ error })), { error }],
      ['a plain refusal, reply first', deliver(104, '{"error":"réponse trop volumineuse pour la page"}', 'reply first'),
        { error: 'réponse trop volumineuse pour la page' }],
    ])('settles with the delivered text: %s', async (_reason, postMessage, expected) => {
      installBridge(postMessage);
      const outcome = await invoke('get_library', { source: 'steam' }).then(
        (ok: unknown) => ({ ok }),
        (failure: unknown) => ({ error: failure }),
      );
      expect(outcome).toStrictEqual(expected);
    });

    it('gives each call its own text, whatever the order of texts and replies', async () => {
      const replies: ((delivery: number) => void)[] = [];
      installBridge(() => new Promise((resolve) => replies.push(resolve)));
      const first = invoke('get_library', { source: 'steam' });
      const second = invoke('get_library', { source: 'demo' });
      window.__TRELM_ANSWER__!(202, '{"ok":"second"}');
      replies[0](201);
      replies[1](202);
      await Promise.resolve();
      window.__TRELM_ANSWER__!(201, '{"ok":"first"}');
      await expect(Promise.all([first, second])).resolves.toEqual(['first', 'second']);
    });

    it.each([
      ['text that is not JSON', deliver(301, '{"ok": [1, 2')],
      ['a text that is itself only a number', deliver(302, '302')],
      ['nothing the shell could read, text first', deliver(303, null)],
      ['nothing the shell could read, reply first', deliver(304, null, 'reply first')],
    ])('rejects in French on an unreadable answer: %s', async (_reason, postMessage) => {
      installBridge(postMessage);
      const failure = await invoke('get_library', { source: 'steam' }).catch((e: unknown) => e);
      expect(failure).toBeInstanceOf(Error);
      expect((failure as Error).message).toBe(UNREADABLE);
    });

    it('stops waiting for a text that never comes', async () => {
      vi.useFakeTimers();
      try {
        installBridge(async () => 401);
        const failure = invoke('get_library', { source: 'steam' }).catch((e: unknown) => e);
        await vi.advanceTimersByTimeAsync(119_000);
        let settled = false;
        void failure.then(() => (settled = true));
        await Promise.resolve();
        expect(settled).toBe(false);
        await vi.advanceTimersByTimeAsync(1_000);
        expect(((await failure) as Error).message).toBe(UNREADABLE);
      } finally {
        vi.useRealTimers();
      }
    });

    it('drops a text no reply claims in time', async () => {
      vi.useFakeTimers();
      try {
        window.__TRELM_ANSWER__!(501, '{"ok":"unclaimed"}');
        await vi.advanceTimersByTimeAsync(120_000);
        installBridge(async () => 501);
        const failure = invoke('get_library', { source: 'steam' }).catch((e: unknown) => e);
        await vi.advanceTimersByTimeAsync(120_000);
        expect(((await failure) as Error).message).toBe(UNREADABLE);
      } finally {
        vi.useRealTimers();
      }
    });

    it('keeps the receiving function from being replaced', () => {
      const original = window.__TRELM_ANSWER__;
      expect(() => {
        window.__TRELM_ANSWER__ = () => true;
      }).toThrow(TypeError);
      expect(window.__TRELM_ANSWER__).toBe(original);
    });
  });

  it('passes on a rejection of the bridge itself', async () => {
    const reason = new TypeError('gone');
    installBridge(() => Promise.reject(reason));
    await expect(invoke('get_account_status')).rejects.toBe(reason);
  });

  it('sends the name with an empty object when there are no arguments', async () => {
    const postMessage = installBridge(async () => '{"ok":null}');
    await invoke('get_account_status');
    expect(postMessage).toHaveBeenCalledWith({ cmd: 'get_account_status', args: {} });
  });

  it.each([
    ['no webkit', undefined],
    ['no message handlers', {}],
    ['no trelm handler', { messageHandlers: {} }],
  ])('rejects in French when the bridge is missing: %s', async (_reason, webkit) => {
    window.webkit = webkit as Window['webkit'];
    const failure = await invoke('get_demo_availability').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe('Le pont vers Trelm est indisponible.');
    expect(isCommandError(failure)).toBe(false);
  });
});

describe('Channel', () => {
  type Arrival = number | { end: number };
  // The shell sends each payload as its JSON text.
  const send = (channel: { id: number }, arrival: Arrival | string) =>
    window.__TRELM_CHANNEL__!(
      channel.id,
      typeof arrival === 'string'
        ? arrival
        : JSON.stringify(
            typeof arrival === 'number' ? { index: arrival, message: `m${arrival}` } : { index: arrival.end, end: true },
          ),
    );

  it.each<[string, Arrival[], string[]]>([
    ['in order', [0, 1, 2], ['m0', 'm1', 'm2']],
    ['held back until the gap fills', [1, 0, 2], ['m0', 'm1', 'm2']],
    ['reverse order', [2, 1, 0], ['m0', 'm1', 'm2']],
    ['end at the expected index closes at once', [0, { end: 1 }, 1], ['m0']],
    ['end before the last message closes after it', [0, { end: 2 }, 1, 2], ['m0', 'm1']],
    ['end waits for held-back messages', [2, { end: 3 }, 1, 0, 3], ['m0', 'm1', 'm2']],
    ['a gap that never fills delivers nothing past it', [0, 2, 3], ['m0']],
  ])('delivers by index: %s', (_reason, arrivals, delivered) => {
    const received: unknown[] = [];
    const channel = new Channel((message) => received.push(message));
    for (const arrival of arrivals) send(channel, arrival);
    expect(received).toEqual(delivered);
  });

  it.each([
    ['text that is not JSON', '{"index": 1, "mess'],
    ['a payload without an index', '{"message": "m1"}'],
    ['a JSON null', 'null'],
  ])('drops an unreadable payload and holds back what follows: %s', (_reason, text) => {
    const received: unknown[] = [];
    const channel = new Channel((message) => received.push(message));
    send(channel, 0);
    expect(() => send(channel, text)).not.toThrow();
    send(channel, 2);
    expect(received).toEqual(['m0']);
  });

  it('keeps delivering after a handler throws and raises the failure afterwards', () => {
    const deferred: (() => void)[] = [];
    vi.spyOn(globalThis, 'queueMicrotask').mockImplementation((task) => void deferred.push(task));
    const failure = new Error('handler broke');
    const received: unknown[] = [];
    const channel = new Channel((message) => {
      received.push(message);
      if (message === 'm0') throw failure;
    });

    send(channel, 1);
    expect(() => send(channel, 0)).not.toThrow();
    send(channel, 2);

    expect(received).toEqual(['m0', 'm1', 'm2']);
    expect(deferred).toHaveLength(1);
    expect(deferred[0]).toThrow(failure);
  });

  it('hands messages to a handler set later through onmessage', () => {
    const channel = new Channel<string>();
    send(channel, 0);
    const received: string[] = [];
    channel.onmessage = (message) => received.push(message);
    send(channel, 1);
    expect(received).toEqual(['m1']);
  });

  it('serialises as its callback number, alone and inside JSON', () => {
    const first = new Channel();
    const second = new Channel();
    expect(String(first)).toBe(`__CHANNEL__:${first.id}`);
    expect(JSON.stringify({ onEvent: second })).toBe(`{"onEvent":"__CHANNEL__:${second.id}"}`);
    expect(first.id).not.toBe(second.id);
  });

  it('ignores messages for an unknown channel', () => {
    expect(() => window.__TRELM_CHANNEL__!(987654, '{"index":0,"message":"x"}')).not.toThrow();
  });

  it('keeps the delivery function from being replaced', () => {
    const original = window.__TRELM_CHANNEL__;
    expect(() => {
      window.__TRELM_CHANNEL__ = () => {};
    }).toThrow(TypeError);
    expect(window.__TRELM_CHANNEL__).toBe(original);
  });

  it('reaches the shell as its text when passed as an argument', async () => {
    const postMessage = installBridge(async () => '{"ok":null}');
    const channel = new Channel();
    await invoke('install_app_update', { version: '1.2.0', onEvent: channel });
    expect(postMessage).toHaveBeenCalledWith({
      cmd: 'install_app_update',
      args: { version: '1.2.0', onEvent: `__CHANNEL__:${channel.id}` },
    });
  });
});
