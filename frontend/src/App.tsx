// Placeholder frame until the real screens land: the brand and whether the back end answers.

import { useEffect, useState } from 'react';
import { BrowserRouter, Route, Routes } from 'react-router';
import { getDemoAvailability } from './ipc/commands';

type BackendState = 'pending' | 'ok' | 'failed';

const statusTexts: Record<BackendState, string> = {
  pending: 'Connexion au moteur de Trelm…',
  ok: 'Le moteur de Trelm répond.',
  failed: 'Le moteur de Trelm ne répond pas.',
};

function BackendStatus() {
  const [state, setState] = useState<BackendState>('pending');

  useEffect(() => {
    let current = true;
    getDemoAvailability().then(
      () => current && setState('ok'),
      () => current && setState('failed'),
    );
    return () => {
      current = false;
    };
  }, []);

  return (
    <p id="backend-status" data-state={state} role="status">
      {statusTexts[state]}
    </p>
  );
}

function Screen() {
  return (
    <>
      <header>
        <span className="brand">Trelm</span>
      </header>
      <main>
        <BackendStatus />
      </main>
    </>
  );
}

export function App() {
  return (
    <BrowserRouter>
      <Routes>
        <Route path="/" element={<Screen />} />
        <Route path="reglages" element={<Screen />} />
        <Route path="*" element={<Screen />} />
      </Routes>
    </BrowserRouter>
  );
}
