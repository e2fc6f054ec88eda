// The page's one door to the back end: the shell's `trelm` script-message handler, plus the
// progress channels the shell feeds through `window.__TRELM_CHANNEL__`. Callers never see the
// bridge's envelope: `invoke` resolves with the answer or rejects with the error as the shell sent it.
// Answers and channel messages arrive as JSON text and are parsed here, once: a library of tens of
// thousands of games then costs the page one JSON.parse and nothing that walks the value. A large
// answer's text is handed over first through `window.__TRELM_ANSWER__`, by the shell's web
// extension, and its reply then only names it: {"delivery": N}.

export interface CommandError {
  kind: string;
  message: string;
}

type CommandArgs = Record<string, unknown>;

// The text of {"ok": VALUE}, {"error": VALUE} or {"delivery": N}.
type BridgeReply = string;

interface TrelmMessageHandler {
  postMessage(message: { cmd: string; args: CommandArgs }): Promise<BridgeReply>;
}

type ChannelPayload = { index: number; message: unknown } | { index: number; end: true };

declare global {
  interface Window {
    webkit?: { messageHandlers?: { trelm?: TrelmMessageHandler } };
    // The payload is the JSON text of a ChannelPayload.
    __TRELM_CHANNEL__?: (id: number, payload: string) => void;
    // The text of a large answer's envelope; true when taken.
    __TRELM_ANSWER__?: (delivery: number, text: string) => boolean;
    // Only in a window driven by WebDriver.
    __TRELM_INVOKE__?: typeof invoke;
  }
}

const UNREADABLE_REPLY = 'Le pont vers Trelm a envoyé une réponse illisible.';

function parseText(text: unknown): unknown {
  if (typeof text !== 'string') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function isCommandError(value: unknown): value is CommandError {
  if (typeof value !== 'object' || value === null) return false;
  const candidate = value as { kind?: unknown; message?: unknown };
  return typeof candidate.kind === 'string' && typeof candidate.message === 'string';
}

export async function invoke<T>(cmd: string, args: CommandArgs = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.trelm;
  if (!handler) throw new Error('Le pont vers Trelm est indisponible.');
  let reply = parseText(await handler.postMessage({ cmd, args: withChannelsAsText(args) }));
  if (isDeliveryNote(reply)) reply = parseText(takeDelivered(reply.delivery));
  if (typeof reply === 'object' && reply !== null && !Array.isArray(reply)) {
    if ('error' in reply) throw reply.error;
    if ('ok' in reply) return reply.ok as T;
  }
  throw new Error(UNREADABLE_REPLY);
}

// ---------------------------------------------------------------------------------------------
// Large answers, handed over before their reply

const deliveredTexts = new Map<number, string>();

function isDeliveryNote(reply: unknown): reply is { delivery: number } {
  return typeof reply === 'object' && reply !== null && typeof (reply as { delivery?: unknown }).delivery === 'number';
}

function takeDelivered(delivery: number): string | undefined {
  const text = deliveredTexts.get(delivery);
  deliveredTexts.delete(delivery);
  return text;
}

function receiveAnswerText(delivery: unknown, text: unknown): boolean {
  if (typeof delivery !== 'number' || typeof text !== 'string') return false;
  deliveredTexts.set(delivery, text);
  return true;
}

// The shell's entry points: fixed for the page's lifetime, so no script can take the texts meant for it.
function defineEntryPoint(name: '__TRELM_ANSWER__' | '__TRELM_CHANNEL__' | '__TRELM_INVOKE__', value: unknown): void {
  if (typeof window === 'undefined' || name in window) return;
  Object.defineProperty(window, name, { value, writable: false, enumerable: false, configurable: false });
}

defineEntryPoint('__TRELM_ANSWER__', receiveAnswerText);

// The end-to-end checks and the bridge benchmark time calls through this very client, which large
// answers need. Only under WebDriver; any page script could post the same messages anyway.
if (typeof navigator !== 'undefined' && navigator.webdriver) defineEntryPoint('__TRELM_INVOKE__', invoke);

// postMessage copies its argument by structured clone, not JSON, so a channel's toJSON would never
// run and its handler function would make the copy fail: the shell must get the channel's text.
function withChannelsAsText(args: CommandArgs): CommandArgs {
  const sent: CommandArgs = {};
  for (const [key, value] of Object.entries(args)) {
    sent[key] = value instanceof Channel ? value.toString() : value;
  }
  return sent;
}

// ---------------------------------------------------------------------------------------------
// Progress channels

const channelCallbacks = new Map<number, (payload: ChannelPayload) => void>();
let lastChannelId = 0;

function deliverChannelText(id: number, text: string): void {
  const callback = channelCallbacks.get(id);
  // An unreadable payload is dropped; the channel's own index check then holds back what follows.
  if (callback) callback(parseText(text) as ChannelPayload);
}

defineEntryPoint('__TRELM_CHANNEL__', deliverChannelText);

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  #nextIndex = 0;
  #heldBack = new Map<number, T>();
  #endIndex: number | null = null;

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    this.id = ++lastChannelId;
    channelCallbacks.set(this.id, (payload) => this.#receive(payload));
  }

  toString(): string {
    return `__CHANNEL__:${this.id}`;
  }

  toJSON(): string {
    return this.toString();
  }

  #receive(payload: ChannelPayload): void {
    if (typeof payload !== 'object' || payload === null || typeof payload.index !== 'number') return;
    if ('end' in payload && payload.end === true) {
      if (payload.index === this.#nextIndex) this.#close();
      else this.#endIndex = payload.index;
      return;
    }
    if (!('message' in payload)) return;
    if (payload.index !== this.#nextIndex) {
      this.#heldBack.set(payload.index, payload.message as T);
      return;
    }
    this.#deliver(payload.message as T);
    while (this.#heldBack.has(this.#nextIndex)) {
      const message = this.#heldBack.get(this.#nextIndex) as T;
      this.#heldBack.delete(this.#nextIndex);
      this.#deliver(message);
    }
    if (this.#endIndex === this.#nextIndex) this.#close();
  }

  #deliver(message: T): void {
    this.#nextIndex += 1;
    try {
      this.onmessage(message);
    } catch (error) {
      // A faulty handler must not cost the messages behind it; its error still surfaces.
      queueMicrotask(() => {
        throw error;
      });
    }
  }

  #close(): void {
    channelCallbacks.delete(this.id);
    this.#heldBack.clear();
  }
}
