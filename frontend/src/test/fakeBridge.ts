// A scripted stand-in for the shell's page bridge: one table of command → answer per test, every
// call recorded in order. An answer is a value, a failure made by `fail`/`refuse`, a list of
// answers taken one per call, or a function of the arguments that may return a pending promise.
// Replies and channel messages reach the page as JSON text, as the shell sends them.

import { act } from '@testing-library/react';

const FAILURE = Symbol('failure');

export interface Failure {
  [FAILURE]: unknown;
}

type Answer = unknown;
export type Script = Record<string, Answer | Answer[] | ((args: Record<string, unknown>) => Answer)>;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  names: () => string[];
  count: (cmd: string) => number;
  last: (cmd: string) => Record<string, unknown> | undefined;
  script: Script;
}

// A command error as the back end sends it.
export function fail(kind: string, message = `Échec ${kind}.`): Failure {
  return { [FAILURE]: { kind, message } };
}

// Any other failure: the shell's plain-text refusal.
export function refuse(text = 'Command refused'): Failure {
  return { [FAILURE]: text };
}

export function deferred<T = unknown>() {
  let resolve!: (value: T | Failure) => void;
  const promise = new Promise<T | Failure>((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

function isFailure(value: unknown): value is Failure {
  return typeof value === 'object' && value !== null && FAILURE in value;
}

export function installFakeBridge(script: Script): FakeBridge {
  const calls: FakeBridge['calls'] = [];
  const taken = new Map<string, number>();
  window.webkit = {
    messageHandlers: {
      trelm: {
        postMessage: async ({ cmd, args }) => {
          calls.push({ cmd, args });
          if (!(cmd in script)) return JSON.stringify({ error: `unscripted command ${cmd}` });
          let entry = script[cmd];
          if (Array.isArray(entry)) {
            const index = taken.get(cmd) ?? 0;
            taken.set(cmd, index + 1);
            entry = entry[Math.min(index, entry.length - 1)];
          }
          const answer = await (typeof entry === 'function' ? (entry as (a: Record<string, unknown>) => Answer)(args) : entry);
          return JSON.stringify(isFailure(answer) ? { error: answer[FAILURE] } : { ok: answer ?? null });
        },
      },
    },
  };
  return {
    calls,
    script,
    names: () => calls.map((call) => call.cmd),
    count: (cmd) => calls.filter((call) => call.cmd === cmd).length,
    last: (cmd) => calls.filter((call) => call.cmd === cmd).at(-1)?.args,
  };
}

export function removeFakeBridge(): void {
  delete window.webkit;
}

// Lets every pending answer and the React updates that follow it run to the end.
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 40; i += 1) await Promise.resolve();
  });
}

// Sends one message through the progress channel named by a command argument.
export function sendChannel(channelText: unknown, payload: { index: number; message: unknown } | { index: number; end: true }) {
  const id = Number(String(channelText).replace('__CHANNEL__:', ''));
  window.__TRELM_CHANNEL__?.(id, JSON.stringify(payload));
}
