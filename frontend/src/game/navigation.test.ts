// The ways between the shelf and a game page when the view transition calls its update at once,
// late, or never.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { gameNavigation, TRANSITION_UPDATE_WAIT_MS } from './navigation';

type Update = () => void;

let updates: Update[];
let skipped: number;

// A platform transition that keeps its update, for the test to call (or not) when it likes.
function installTransitions(callAtOnce: boolean) {
  updates = [];
  skipped = 0;
  (document as unknown as { startViewTransition: unknown }).startViewTransition = (update: Update) => {
    updates.push(update);
    if (callAtOnce) update();
    return { finished: Promise.resolve(), skipTransition: () => (skipped += 1) };
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = `
    <div class="d-cover"><span data-cover="7" id="page-cover"></span></div>
    <div class="card"><span data-cover="7" id="card-cover"></span></div>`;
});

afterEach(() => {
  delete (document as unknown as { startViewTransition?: unknown }).startViewTransition;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

const CLICK = { detail: 1 };

const WAYS = [
  {
    way: 'openGame',
    take: (navigation: ReturnType<typeof gameNavigation>, from: HTMLElement) => navigation.openGame(7, CLICK, from),
    to: ['/jeux/7', undefined],
    destination: 'page-cover',
  },
  {
    way: 'backToLibrary',
    take: (navigation: ReturnType<typeof gameNavigation>, from: HTMLElement) => navigation.backToLibrary(7, CLICK, from),
    to: ['/', { replace: true, state: { fromAppId: 7 } }],
    destination: 'card-cover',
  },
];

describe.each(WAYS)('$way', ({ take, to, destination }) => {
  function start(callAtOnce: boolean) {
    installTransitions(callAtOnce);
    const navigate = vi.fn();
    const from = document.createElement('span');
    take(gameNavigation(navigate, { current: 0 }), from);
    return { navigate, from };
  }

  it('goes without animation once the wait is over when the transition never calls its update', () => {
    const { navigate, from } = start(false);
    expect(from.style.viewTransitionName).toBe('cover');
    vi.advanceTimersByTime(TRANSITION_UPDATE_WAIT_MS - 1);
    expect(navigate).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(navigate.mock.calls).toEqual([to]);
    expect(skipped).toBe(1);
    expect(from.style.viewTransitionName).toBe('');
    // The update that comes too late neither navigates again nor names the destination.
    updates[0]();
    expect(navigate).toHaveBeenCalledTimes(1);
    expect(document.getElementById(destination)!.style.viewTransitionName).toBe('');
  });

  it('goes inside the transition when the update comes, and only once', () => {
    const { navigate, from } = start(true);
    expect(navigate.mock.calls).toEqual([to]);
    expect(from.style.viewTransitionName).toBe('');
    expect(document.getElementById(destination)!.style.viewTransitionName).toBe('cover');
    vi.advanceTimersByTime(TRANSITION_UPDATE_WAIT_MS * 10);
    expect(navigate).toHaveBeenCalledTimes(1);
    expect(skipped).toBe(0);
  });
});

it('a keyboard activation goes at once without a transition', () => {
  installTransitions(false);
  const navigate = vi.fn();
  gameNavigation(navigate, { current: 0 }).openGame(7, { detail: 0 }, document.createElement('span'));
  expect(navigate).toHaveBeenCalledTimes(1);
  expect(updates).toEqual([]);
});
