// Notices a restore of personal data made outside this page's own restore flow, by polling the
// account's restore revision every 3 s and whenever the window gains focus, and rebuilds the page
// once every running write has ended. One poll at a time; the first answer for an account is only
// recorded.

import { useEffect, useRef } from 'react';
import { getPersonalRestoreRevision, isCommandError } from '../ipc/commands';
import { useCollections } from '../state/collections';
import { useLibrary } from '../state/library';
import { useTracking } from '../state/tracking';

export const RESTORE_POLL_MS = 3_000;

export interface RestoreWatcherProps {
  needsRevision: (steamId: string, revision: string) => boolean;
  rememberRevision: (steamId: string, revision: string) => void;
  reload: (resumeReference: boolean) => void;
}

export function RestoreWatcher(props: RestoreWatcherProps) {
  const library = useLibrary();
  const tracking = useTracking();
  const collections = useCollections();
  const steamId = library.account.status === 'ready' ? library.account.value.steamId : null;

  // Polls read the latest of everything, but only a new Steam ID restarts them.
  const latest = useRef({ props, library, tracking, collections });
  latest.current = { props, library, tracking, collections };

  useEffect(() => {
    if (!steamId) return;
    let stopped = false;
    let running = false;
    let first = true;

    const pollOnce = async () => {
      const firstPoll = first;
      first = false;
      let revision: string | null;
      try {
        revision = await getPersonalRestoreRevision(steamId);
      } catch (error) {
        if (!isCommandError(error) || (error.kind !== 'accountChanged' && error.kind !== 'steamNotConfigured')) return;
        // A tree has just read the account: rebuilding again at once, should the back end keep
        // saying the account moved, would rebuild the page in a loop without pause.
        if (firstPoll) return;
        revision = null;
      }
      const needed = () => revision === null || latest.current.props.needsRevision(steamId, revision);
      if (stopped || !needed()) return;

      const { library: gate } = latest.current;
      let closed = false;
      try {
        if (!(await gate.beginPersonalRestore())) return;
        closed = true;
        const { library: now, collections: writes, tracking: playtime } = latest.current;
        await Promise.all([now.waitForRefresh(), writes.waitForPendingWrites(), playtime.waitForPendingWrite()]);
        // An own restore may have remembered this revision while we waited.
        if (stopped || !needed()) {
          gate.endPersonalRestore();
          return;
        }
        if (revision !== null) latest.current.props.rememberRevision(steamId, revision);
        // The gate stays closed: the rebuilt tree starts with a new one.
        latest.current.props.reload(revision !== null && latest.current.tracking.hasPendingReference);
      } catch {
        if (closed) gate.endPersonalRestore();
      }
    };

    const poll = () => {
      if (running || stopped) return;
      running = true;
      void pollOnce().finally(() => {
        running = false;
      });
    };

    poll();
    const timer = setInterval(poll, RESTORE_POLL_MS);
    window.addEventListener('focus', poll);
    return () => {
      stopped = true;
      clearInterval(timer);
      window.removeEventListener('focus', poll);
    };
  }, [steamId]);

  return null;
}
