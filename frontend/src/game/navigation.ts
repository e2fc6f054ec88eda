// The two ways between the shelf and a game page, with the cover moving from one to the other when
// the platform can animate it, the user clicked with a pointer and does not ask for less motion.

import { useLayoutEffect, useMemo, useRef } from 'react';
import { flushSync } from 'react-dom';
import { useNavigate, type NavigateFunction, type NavigateOptions, type To } from 'react-router';
import { useLibrary } from '../state/library';

interface ViewTransitionLike {
  finished: Promise<void>;
  skipTransition?: () => void;
}

type TransitionDocument = Document & { startViewTransition?: (update: () => void) => ViewTransitionLike };

type ClickLike = { detail?: number } | null | undefined;

// How long the way waits for the transition to call its update (a frame or two on a loaded
// machine). This engine may never call it: the way is then taken without animation, and an update
// that comes later does nothing.
export const TRANSITION_UPDATE_WAIT_MS = 150;

function animates(event: ClickLike, from: HTMLElement | null | undefined): from is HTMLElement {
  const doc = document as TransitionDocument;
  if (typeof doc.startViewTransition !== 'function' || !from) return false;
  if (!event || !event.detail) return false;
  return !window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
}

// Runs `go` inside a view transition from `from` to the element `destination` finds afterwards;
// `go` runs exactly once, with or without the transition.
function withCoverTransition(
  event: ClickLike,
  from: HTMLElement | null | undefined,
  go: () => void,
  destination: () => HTMLElement | null,
): void {
  if (!animates(event, from)) {
    go();
    return;
  }
  const touched: { element: HTMLElement; card: HTMLElement | null }[] = [];
  let gone = false;
  let timer = 0;
  from.style.viewTransitionName = 'cover';
  touched.push({ element: from, card: null });
  const cleanUp = () => {
    for (const { element, card } of touched) {
      element.style.viewTransitionName = '';
      if (card) card.style.contentVisibility = '';
    }
  };
  const goWithout = () => {
    if (gone) return;
    gone = true;
    window.clearTimeout(timer);
    cleanUp();
    go();
  };
  try {
    const transition = (document as TransitionDocument).startViewTransition!(() => {
      if (gone) return;
      gone = true;
      window.clearTimeout(timer);
      from.style.viewTransitionName = '';
      flushSync(go);
      const target = destination();
      if (target) {
        const card = target.closest<HTMLElement>('.card');
        if (card) card.style.contentVisibility = 'visible';
        target.style.viewTransitionName = 'cover';
        touched.push({ element: target, card });
      }
    });
    if (!gone) {
      timer = window.setTimeout(() => {
        if (gone) return;
        try {
          transition.skipTransition?.();
        } catch {
          // A transition that cannot be skipped any more has nothing left to show.
        }
        goWithout();
      }, TRANSITION_UPDATE_WAIT_MS);
    }
    transition.finished.catch(() => {}).finally(cleanUp);
  } catch {
    goWithout();
  }
}

export interface GameNavigation {
  openGame: (appId: number, event?: ClickLike, from?: HTMLElement | null, launch?: boolean) => void;
  backToLibrary: (appId: number, event?: ClickLike, from?: HTMLElement | null) => void;
}

export function gameNavigation(navigate: NavigateFunction, libraryScroll: { current: number }): GameNavigation {
  return {
    openGame: (appId, event, from, launch = false) => {
      libraryScroll.current = window.scrollY;
      withCoverTransition(
        event,
        from,
        () => {
          navigate(`/jeux/${appId}`, launch ? { state: { launch: true } } : undefined);
          window.scrollTo(0, 0);
        },
        () => document.querySelector<HTMLElement>(`.d-cover [data-cover="${appId}"]`),
      );
    },
    backToLibrary: (appId, event, from) => {
      withCoverTransition(
        event,
        from,
        () => {
          navigate('/', { replace: true, state: { fromAppId: appId } });
          window.scrollTo(0, libraryScroll.current);
        },
        () => document.querySelector<HTMLElement>(`.card [data-cover="${appId}"]`),
      );
    },
  };
}

// The same actions across navigations: the router's navigate changes with every location, and a
// new action would draw every card of the shelf again.
export function useGameNavigation(): GameNavigation {
  const navigate = useNavigate();
  const latest = useRef(navigate);
  useLayoutEffect(() => {
    latest.current = navigate;
  });
  const { libraryScroll } = useLibrary();
  return useMemo(() => {
    const current = ((to: To, options?: NavigateOptions) => latest.current(to, options)) as NavigateFunction;
    return gameNavigation(current, libraryScroll);
  }, [libraryScroll]);
}
