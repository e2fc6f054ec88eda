// The short messages at the edge of the window, rebuilt from their sources at every change: the
// restore gate, the Steam collection messages, the tracking message and the two update toasts. A
// toast that hides itself waits 6 s, paused while the pointer or the focus is on it.

import { useEffect, useLayoutEffect, useRef, useState, type FocusEvent } from 'react';
import { useNavigate } from 'react-router';
import { Icon } from '../components/Icon';
import { APP_UPDATE_SECTION } from '../settings/AppUpdateGroup';
import { outcomeText, useAppUpdate } from '../state/appUpdate';
import { useCollections } from '../state/collections';
import { useLibrary } from '../state/library';
import { useTracking } from '../state/tracking';
import { focusMainContent } from './AppHeader';

export const TOAST_HIDE_MS = 6_000;

export type ToastKind = 'error' | 'ok' | 'neutral';

export interface ToastProps {
  kind: ToastKind;
  text: string;
  autoHide: boolean;
  // None: the toast cannot be closed by the user.
  onClose?: () => void;
  action?: { label: string; run: () => void };
  closeLabel?: string;
  role?: 'status';
}

const ICONS = { error: 'alert', ok: 'check', neutral: 'info' } as const;

export function Toast({ kind, text, autoHide, onClose, action, closeLabel, role }: ToastProps) {
  const element = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const [paused, setPaused] = useState(false);
  const [cycle, setCycle] = useState(0);
  // Whether the focus was inside the toast as it went away, read before its element leaves.
  const heldFocus = useRef(false);

  useEffect(() => {
    if (!autoHide || paused) return;
    const timer = setTimeout(() => close.current?.(), TOAST_HIDE_MS);
    return () => clearTimeout(timer);
  }, [autoHide, paused, cycle, text]);

  // Leaving with either the pointer or the focus ends the pause and starts a full delay again.
  const pause = () => setPaused(true);
  const resume = () => {
    setPaused(false);
    setCycle((count) => count + 1);
  };
  const onBlur = (event: FocusEvent) => {
    const next = event.relatedTarget as Node | null;
    if (next && element.current?.contains(next)) return;
    resume();
  };

  // The focus is asked of the document itself as the toast goes: a focus that left it before, for
  // a part of the page that takes none, is not the toast's to hand on.
  useLayoutEffect(
    () => () => {
      const own = element.current;
      heldFocus.current = own !== null && own.contains(document.activeElement);
    },
    [],
  );
  useEffect(
    () => () => {
      if (heldFocus.current && (document.activeElement === document.body || document.activeElement === null)) {
        focusMainContent();
      }
    },
    [],
  );

  const closeByButton = () => {
    const own = element.current;
    const neighbour = (own?.nextElementSibling ?? null) as HTMLElement | null;
    const previous = (own?.previousElementSibling ?? null) as HTMLElement | null;
    const next = neighbour?.querySelector<HTMLElement>('button') ?? previous?.querySelector<HTMLElement>('button') ?? null;
    close.current?.();
    if (next) next.focus({ preventScroll: true });
    else focusMainContent();
  };

  return (
    <div
      ref={element}
      className={`feedback feedback-${kind} toast`}
      role={kind === 'error' ? 'alert' : role}
      onPointerEnter={pause}
      onPointerLeave={resume}
      onFocus={pause}
      onBlur={onBlur}
    >
      <Icon name={ICONS[kind]} />
      <p className="feedback-body">{text}</p>
      {action ? (
        <button type="button" className="btn btn-ghost btn-sm" onClick={action.run}>
          {action.label}
        </button>
      ) : null}
      {onClose ? (
        closeLabel ? (
          <button type="button" className="btn btn-ghost btn-sm" onClick={closeByButton}>
            {closeLabel}
          </button>
        ) : (
          <button type="button" className="icon-btn icon-btn-sm" aria-label="Fermer ce message" onClick={closeByButton}>
            <Icon name="close" />
          </button>
        )
      ) : null}
    </div>
  );
}

export function ToastStack() {
  const library = useLibrary();
  const collections = useCollections();
  const tracking = useTracking();
  const update = useAppUpdate();
  const navigate = useNavigate();
  const toasts: (ToastProps & { id: string })[] = [];

  if (library.personalReloading) {
    toasts.push({
      id: 'restore',
      kind: 'neutral',
      role: 'status',
      autoHide: false,
      text: 'Actualisation des données en cours. Les modifications seront possibles après cette opération.',
    });
  }
  if (library.source === 'steam') {
    const { steam, dismissSteam } = collections;
    if (steam.error) {
      toasts.push({ id: 'collections-error', kind: 'error', autoHide: false, text: steam.error, onClose: () => dismissSteam('error') });
    }
    if (steam.notice) {
      toasts.push({ id: 'collections-notice', kind: 'ok', autoHide: true, text: steam.notice, onClose: () => dismissSteam('notice') });
    }
    if (steam.evaluationError) {
      toasts.push({
        id: 'evaluation-error',
        kind: 'error',
        autoHide: false,
        text: steam.evaluationError,
        onClose: () => dismissSteam('evaluationError'),
      });
    }
    if (steam.evaluationNotice) {
      const warning = steam.evaluationNotice.warning;
      toasts.push({
        id: 'evaluation-notice',
        kind: warning ? 'neutral' : 'ok',
        autoHide: !warning,
        text: steam.evaluationNotice.text,
        onClose: () => dismissSteam('evaluationNotice'),
      });
    }
  }
  if (tracking.message) {
    toasts.push({
      id: 'tracking',
      kind: tracking.message.kind,
      autoHide: tracking.message.kind === 'ok',
      text: tracking.message.text,
      onClose: tracking.dismissMessage,
    });
  }
  const lastInstall = update.status.status === 'ready' ? update.status.value.lastInstall : null;
  const outcome = outcomeText(lastInstall);
  if (lastInstall && outcome && !update.outcomeDismissed) {
    const installed = lastInstall.kind === 'installed';
    toasts.push({
      id: 'install-outcome',
      kind: installed ? 'ok' : 'neutral',
      autoHide: installed,
      text: outcome,
      onClose: update.dismissOutcome,
    });
  }
  if (update.notice) {
    const version = update.notice;
    toasts.push({
      id: 'update-notice',
      kind: 'neutral',
      autoHide: false,
      text: `La version ${version} de Trelm est disponible.`,
      action: {
        label: 'Voir',
        run: () => {
          update.dismissNotice();
          navigate('/reglages', { state: { section: APP_UPDATE_SECTION } });
        },
      },
      closeLabel: 'Plus tard',
      onClose: () => void update.postpone(version),
    });
  }

  return (
    <div className="toasts" aria-live="polite" aria-relevant="additions text">
      {toasts.map(({ id, ...toast }) => (
        <Toast key={id} {...toast} />
      ))}
    </div>
  );
}
