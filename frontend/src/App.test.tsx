import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';

afterEach(() => {
  cleanup();
  delete window.webkit;
  window.history.replaceState(null, '', '/');
});

describe('backend status line', () => {
  it.each([
    ['/', { ok: false }, 'ok', 'Le moteur de Trelm répond.'],
    ['/reglages', { ok: true }, 'ok', 'Le moteur de Trelm répond.'],
    ['/nulle-part', { error: { kind: 'storage', message: 'x' } }, 'failed', 'Le moteur de Trelm ne répond pas.'],
    ['/', null, 'failed', 'Le moteur de Trelm ne répond pas.'],
  ])('at %s, bridge answer %j gives %s', async (path, reply, state, text) => {
    window.history.replaceState(null, '', path);
    const postMessage = vi.fn(async () => reply);
    if (reply) window.webkit = { messageHandlers: { trelm: { postMessage: postMessage as never } } };

    render(<App />);
    const status = document.getElementById('backend-status')!;
    expect(screen.getByText('Trelm')).toBeTruthy();
    expect(status.dataset.state).toBe('pending');
    expect(status.textContent).toBe('Connexion au moteur de Trelm…');

    await waitFor(() => expect(status.dataset.state).toBe(state));
    expect(status.textContent).toBe(text);
    if (reply) expect(postMessage).toHaveBeenCalledTimes(1);
  });
});
