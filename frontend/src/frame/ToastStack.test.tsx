// The toasts: their 6-second delay with its pauses and restarts, the focus after a close, and the
// stack built from the restore gate, the collection, tracking and update messages.

import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge, settle } from '../test/fakeBridge';
import { NOW, UPDATE_STATUS, steamScript } from '../test/renderPage';
import { AppUpdateProvider } from '../state/appUpdate';
import { CollectionProvider } from '../state/collections';
import { LibraryProvider, LibraryStore } from '../state/library';
import { TrackingProvider } from '../state/tracking';
import { Toast, ToastStack } from './ToastStack';

vi.setConfig({ testTimeout: 20_000 });

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ['Date', 'setTimeout', 'clearTimeout'] });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});

const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe('toast', () => {
  it('a pointer on it for ten seconds keeps it; it closes 6 s after the pointer leaves', () => {
    const onClose = vi.fn();
    render(<Toast kind="ok" text="Fait." autoHide onClose={onClose} />);
    const toast = document.querySelector('.toast')!;
    advance(3_000);
    fireEvent.pointerEnter(toast);
    advance(10_000);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.pointerLeave(toast);
    advance(5_999);
    expect(onClose).not.toHaveBeenCalled();
    advance(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('the focus pauses it too, and a change of text restarts the full delay', () => {
    const onClose = vi.fn();
    const view = render(<Toast kind="ok" text="Un." autoHide onClose={onClose} />);
    advance(4_000);
    view.rerender(<Toast kind="ok" text="Deux." autoHide onClose={onClose} />);
    advance(4_000);
    expect(onClose).not.toHaveBeenCalled();
    const button = screen.getByRole('button', { name: 'Fermer ce message' });
    fireEvent.focus(button);
    advance(30_000);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.blur(button, { relatedTarget: document.body });
    advance(6_000);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('an error or a kept toast never closes by itself', () => {
    const onClose = vi.fn();
    render(<Toast kind="error" text="Échec." autoHide={false} onClose={onClose} />);
    advance(60_000);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe('Échec.');
  });

  it('after a close, the focus goes to the next toast, else the previous one, else the main region', () => {
    function Stack() {
      const [shown, setShown] = useState(['a', 'b', 'c']);
      return (
        <>
          <main id="main-content" tabIndex={-1} />
          <div className="toasts">
            {shown.map((id) => (
              <Toast key={id} kind="neutral" text={id} autoHide={false} onClose={() => setShown((list) => list.filter((x) => x !== id))} closeLabel={`Fermer ${id}`} />
            ))}
          </div>
        </>
      );
    }
    render(<Stack />);
    fireEvent.click(screen.getByRole('button', { name: 'Fermer b' }));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Fermer c' }));
    fireEvent.click(screen.getByRole('button', { name: 'Fermer c' }));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Fermer a' }));
    fireEvent.click(screen.getByRole('button', { name: 'Fermer a' }));
    expect(document.activeElement).toBe(document.getElementById('main-content'));
  });
});

it.each<[string, boolean]>([
  ['while it holds the focus hands it to the main region', true],
  ['after the focus left it for a part of the page that takes none leaves the focus alone', false],
])('a toast removed %s', (_what, holding) => {
  function Gone() {
    const [shown, setShown] = useState(true);
    return (
      <>
        <main id="main-content" tabIndex={-1} />
        {shown ? <Toast kind="ok" text="Fait." autoHide onClose={() => setShown(false)} /> : null}
        <button type="button" onClick={() => setShown(false)}>
          Retirer
        </button>
      </>
    );
  }
  render(<Gone />);
  const close = screen.getByRole('button', { name: 'Fermer ce message' });
  close.focus();
  // A press on the page's text: the focus falls back to the body.
  if (!holding) close.blur();
  act(() => {
    screen.getByRole('button', { name: 'Retirer' }).click();
  });
  expect(document.activeElement).toBe(holding ? document.getElementById('main-content') : document.body);
});

describe('toast stack', () => {
  async function renderStack(script = steamScript()) {
    const bridge = installFakeBridge(script);
    const store = new LibraryStore();
    render(
      <MemoryRouter>
        <AppUpdateProvider>
          <LibraryProvider store={store}>
            <TrackingProvider>
              <CollectionProvider>
                <main id="main-content" tabIndex={-1} />
                <ToastStack />
              </CollectionProvider>
            </TrackingProvider>
          </LibraryProvider>
        </AppUpdateProvider>
      </MemoryRouter>,
    );
    await settle();
    return { bridge, store };
  }
  const toasts = () => [...document.querySelectorAll('.toasts .toast')].map((toast) => toast.textContent);

  it('shows the restore gate without a close button, and the install outcome until dismissed', async () => {
    const { store } = await renderStack(
      steamScript({
        get_app_update_status: { ...UPDATE_STATUS, lastInstall: { kind: 'notInstalled', version: '0.5.0', current: '0.4.0' } },
      }),
    );
    await act(async () => {
      await store.beginPersonalRestore();
    });
    const restore = document.querySelector('.toasts .toast')!;
    expect(restore.textContent).toBe('Actualisation des données en cours. Les modifications seront possibles après cette opération.');
    expect(restore.getAttribute('role')).toBe('status');
    expect(within(restore as HTMLElement).queryByRole('button')).toBeNull();
    advance(60_000);
    expect(toasts()).toHaveLength(2);
    expect(toasts()[1]).toContain('La mise à jour vers la version 0.5.0 n’a pas été installée.');
    fireEvent.click(screen.getByRole('button', { name: 'Fermer ce message' }));
    await settle();
    expect(toasts()).toHaveLength(1);
    act(() => store.endPersonalRestore());
    expect(toasts()).toEqual([]);
  });

  it('an update to announce offers « Voir » and « Plus tard », which postpones the version', async () => {
    const { bridge } = await renderStack(
      steamScript({
        get_app_update_status: { ...UPDATE_STATUS, autoCheck: true },
        check_app_update: { kind: 'available', version: '0.5.0', date: null, notes: null },
        postpone_app_update: null,
      }),
    );
    expect(toasts()).toEqual(['La version 0.5.0 de Trelm est disponible.VoirPlus tard']);
    fireEvent.click(screen.getByRole('button', { name: 'Plus tard' }));
    await settle();
    expect(bridge.last('postpone_app_update')).toEqual({ version: '0.5.0' });
    expect(toasts()).toEqual([]);
    expect(document.activeElement).toBe(document.getElementById('main-content'));
  });
});
