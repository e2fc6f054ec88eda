// The page's one door to the back end: the shell's `trelm` script-message handler, plus the
// progress channels the shell feeds through `window.__TRELM_CHANNEL__`. Callers never see the
// bridge's envelope: `invoke` resolves with the answer or rejects with the error as the shell sent it.
// Answers and channel messages arrive as JSON text and are parsed here, once: a library of tens of
// thousands of games then costs the page one JSON.parse and nothing that walks the value. The
// shell's reply only names its answer by a number; the shell's web extension hands the answer's
// text over through `window.__TRELM_ANSWER__`, before or after the reply.

export interface CommandError {
  kind: string;
  message: string;
}

type CommandArgs = Record<string, unknown>;

// The number naming the answer's text, or the text itself, {"ok": VALUE} or {"error": VALUE}.
type BridgeReply = number | string;

interface TrelmMessageHandler {
  postMessage(message: { cmd: string; args: CommandArgs }): Promise<BridgeReply>;
}

type ChannelPayload = { index: number; message: unknown } | { index: number; end: true };

declare global {
  interface Window {
    webkit?: { messageHandlers?: { trelm?: TrelmMessageHandler } };
    // The payload is the JSON text of a ChannelPayload.
    __TRELM_CHANNEL__?: (id: number, payload: string) => void;
    // The text of an answer's envelope (null when the shell could not read it); true when taken.
    __TRELM_ANSWER__?: (delivery: number, text: string | null) => boolean;
    // Only in a window driven by WebDriver.
    __TRELM_INVOKE__?: typeof invoke;
    __TRELM_ANSWER_TEXT__?: typeof deliveredText;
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
  const answer = await handler.postMessage({ cmd, args: withChannelsAsText(args) });
  const reply = parseText(typeof answer === 'number' ? await deliveredText(answer) : answer);
  if (typeof reply === 'object' && reply !== null && !Array.isArray(reply)) {
    if ('error' in reply) throw reply.error;
    if ('ok' in reply) return reply.ok as T;
  }
  throw new Error(UNREADABLE_REPLY);
}

// ---------------------------------------------------------------------------------------------
// Answers handed over beside their reply

// Texts that came before the reply naming them, and replies waiting for their text. The shell's
// extension calls for every delivery, with null when it could read nothing; the wait has an end
// all the same, so a lost delivery cannot hold a call for ever, and a text no reply claims in that
// time (one for the document before a reload, or one come too late) is dropped.
const deliveredTexts = new Map<number, unknown>();
const waitingReplies = new Map<number, (text: unknown) => void>();
const DELIVERY_WAIT_MS = 120_000;

function deliveredText(delivery: number): Promise<unknown> {
  if (deliveredTexts.has(delivery)) {
    const text = deliveredTexts.get(delivery);
    deliveredTexts.delete(delivery);
    return Promise.resolve(text);
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      waitingReplies.delete(delivery);
      resolve(undefined);
    }, DELIVERY_WAIT_MS);
    waitingReplies.set(delivery, (text) => {
      clearTimeout(timer);
      resolve(text);
    });
  });
}

function receiveAnswerText(delivery: unknown, text: unknown): boolean {
  if (typeof delivery !== 'number') return false;
  const waiting = waitingReplies.get(delivery);
  if (waiting) {
    waitingReplies.delete(delivery);
    waiting(text);
  } else {
    deliveredTexts.set(delivery, text);
    setTimeout(() => deliveredTexts.delete(delivery), DELIVERY_WAIT_MS);
  }
  return typeof text === 'string';
}

// The shell's entry points: fixed for the page's lifetime, so no script can take the texts meant for it.
function defineEntryPoint(
  name: '__TRELM_ANSWER__' | '__TRELM_CHANNEL__' | '__TRELM_INVOKE__' | '__TRELM_ANSWER_TEXT__',
  value: unknown,
): void {
  if (typeof window === 'undefined' || name in window) return;
  Object.defineProperty(window, name, { value, writable: false, enumerable: false, configurable: false });
}

defineEntryPoint('__TRELM_ANSWER__', receiveAnswerText);

// The end-to-end checks and the bridge benchmark time calls through this very client; checks that
// post their own messages claim the answer a reply names through __TRELM_ANSWER_TEXT__. Only under
// WebDriver; any page script could post the same messages anyway.
if (typeof navigator !== 'undefined' && navigator.webdriver) {
  defineEntryPoint('__TRELM_INVOKE__', invoke);
  defineEntryPoint('__TRELM_ANSWER_TEXT__', deliveredText);
}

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
