// One cached store list of a game page: the cached view read first, one refresh without force when
// the view asks for it and no waiting time is set, and a forced refresh on each retry. Answers of an
// older generation are dropped; the view on screen stays until a newer answer replaces it.

import { useCallback, useEffect, useRef, useState } from 'react';
import { isCommandError } from '../ipc/commands';
import { formatDateTime } from '../formats';

export interface StoreViewLike {
  kind: string;
  fetchedAt: string | null;
  stale: boolean;
  needsRefresh: boolean;
  retryAfter: string | null;
  message: string | null;
}

export interface StoreViewTexts {
  read: string;
  refresh: string;
}

export interface StoreViewHolder<V> {
  view: V | null;
  loading: boolean;
  error: string | null;
  retry: () => void;
}

interface HolderState<V> {
  view: V | null;
  loading: boolean;
  error: string | null;
}

function messageOr(failure: unknown, fallback: string): string {
  return isCommandError(failure) ? failure.message : fallback;
}

export function useStoreView<V extends StoreViewLike>(
  appId: number,
  enabled: boolean,
  read: (appId: number) => Promise<V>,
  refresh: (appId: number, force: boolean) => Promise<V>,
  texts: StoreViewTexts,
): StoreViewHolder<V> {
  const [state, setState] = useState<HolderState<V>>({ view: null, loading: enabled, error: null });
  const generation = useRef(0);
  const inFlight = useRef<number | null>(null);
  // The commands and texts are module constants for every caller; a ref keeps the effects on the
  // app id and the enabled flag alone.
  const calls = useRef({ read, refresh, texts });
  calls.current = { read, refresh, texts };

  const runRefresh = useCallback(
    async (force: boolean, gen: number) => {
      if (inFlight.current === gen) return;
      inFlight.current = gen;
      setState((current) => ({ ...current, loading: true, error: null }));
      try {
        const answer = await calls.current.refresh(appId, force);
        if (generation.current === gen) setState((current) => ({ ...current, view: answer }));
      } catch (failure) {
        if (generation.current === gen) {
          setState((current) => ({ ...current, error: messageOr(failure, calls.current.texts.refresh) }));
        }
      } finally {
        if (inFlight.current === gen) inFlight.current = null;
        if (generation.current === gen) setState((current) => ({ ...current, loading: false }));
      }
    },
    [appId],
  );

  useEffect(() => {
    const gen = ++generation.current;
    setState({ view: null, loading: enabled, error: null });
    if (enabled) {
      calls.current.read(appId).then(
        (answer) => {
          if (generation.current !== gen) return;
          setState((current) => ({ ...current, view: answer }));
          if (answer.needsRefresh && answer.retryAfter === null) void runRefresh(false, gen);
          else setState((current) => ({ ...current, loading: false }));
        },
        (failure) => {
          if (generation.current !== gen) return;
          setState((current) => ({ ...current, loading: false, error: messageOr(failure, calls.current.texts.read) }));
        },
      );
    }
    return () => {
      generation.current += 1;
    };
  }, [appId, enabled, runRefresh]);

  const { loading } = state;
  const retry = useCallback(() => {
    if (!enabled || loading || inFlight.current === generation.current) return;
    void runRefresh(true, ++generation.current);
  }, [enabled, loading, runRefresh]);

  return { ...state, retry };
}

// What a block says under its content: the holder's error, else the back end's message, else the
// block's own text for an old view that could not be refreshed and has a waiting time.
export function storeNote(holder: StoreViewHolder<StoreViewLike>, staleText: string): string | null {
  if (holder.error) return holder.error;
  const view = holder.view;
  if (!view) return null;
  if (view.message) return view.message;
  return view.stale && view.retryAfter ? staleText : null;
}

export function waitingText(view: StoreViewLike | null, now: number): string | null {
  return view?.retryAfter ? `Nouvel essai possible après ${formatDateTime(view.retryAfter, now)}.` : null;
}
