// The frame of the page: the router, the root that keys the whole tree by a revision so that a
// restore of personal data rebuilds everything from scratch, the providers in their order, the
// routes with the library gate and the shelf kept behind a game page, and what must survive a
// rebuild (known restore revisions and the remembered shelf).

import { Activity, useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { BrowserRouter, Outlet, Route, Routes, useMatch } from 'react-router';
import { AppHeader, focusMainContent } from './frame/AppHeader';
import { ToastStack } from './frame/ToastStack';
import { GameRoute } from './game/GamePage';
import { LibraryPage } from './library/LibraryPage';
import { KnownRevisions } from './frame/restoreRevisions';
import { RestoreWatcher } from './frame/RestoreWatcher';
import { EmptyAccountScreen, LibraryErrorScreen, LoadingScreen, SetupScreen } from './screens/StateScreens';
import { SettingsPage } from './settings/SettingsPage';
import { AppUpdateProvider } from './state/appUpdate';
import { CollectionProvider } from './state/collections';
import { LibraryProvider, useLibrary } from './state/library';
import { ShelfProvider, shelfLibraryKey, useShelf, type RememberedShelf } from './state/shelf';
import { TrackingProvider } from './state/tracking';

interface RootState {
  revision: number;
  steamId: string | null;
  resumeReference: boolean;
}

export interface RootCallbacks {
  onRestored: (steamId: string, revision: string) => void;
  onDismissRestored: () => void;
  reload: (resumeReference: boolean) => void;
  needsRevision: (steamId: string, revision: string) => boolean;
  rememberRevision: (steamId: string, revision: string) => void;
  rememberShelf: (shelf: RememberedShelf) => void;
}

export function App() {
  return (
    <BrowserRouter>
      <AppRoot />
    </BrowserRouter>
  );
}

function AppRoot() {
  const [root, setRoot] = useState<RootState>({ revision: 0, steamId: null, resumeReference: false });
  const [known] = useState(() => ({ current: new KnownRevisions() }));
  const shelf = useRef<RememberedShelf | null>(null);

  const rememberRevision = useCallback((steamId: string, revision: string) => {
    known.current.remember(steamId, revision);
  }, []);
  const needsRevision = useCallback(
    (steamId: string, revision: string) => known.current.needsRevision(steamId, revision),
    [],
  );
  const onRestored = useCallback((steamId: string, revision: string) => {
    known.current.remember(steamId, revision);
    setRoot((current) => ({ revision: current.revision + 1, steamId, resumeReference: false }));
  }, []);
  const onDismissRestored = useCallback(() => setRoot((current) => ({ ...current, steamId: null })), []);
  const reload = useCallback((resumeReference: boolean) => {
    setRoot((current) => ({ revision: current.revision + 1, steamId: null, resumeReference }));
  }, []);
  const rememberShelf = useCallback((value: RememberedShelf) => {
    shelf.current = value;
  }, []);

  const callbacks: RootCallbacks = { onRestored, onDismissRestored, reload, needsRevision, rememberRevision, rememberShelf };
  return (
    <PageTree
      key={root.revision}
      restoredSteamId={root.steamId}
      resumeReference={root.resumeReference}
      rememberedShelf={shelf.current}
      callbacks={callbacks}
    />
  );
}

function PageTree({
  restoredSteamId,
  resumeReference,
  rememberedShelf,
  callbacks,
}: {
  restoredSteamId: string | null;
  resumeReference: boolean;
  rememberedShelf: RememberedShelf | null;
  callbacks: RootCallbacks;
}) {
  return (
    <AppUpdateProvider>
      <LibraryProvider>
        <TrackingProvider resumeReference={resumeReference}>
          <ShelfProvider saved={rememberedShelf}>
            <ShelfMemory remember={callbacks.rememberShelf} />
            <CollectionProvider>
              <RestoreWatcher
                needsRevision={callbacks.needsRevision}
                rememberRevision={callbacks.rememberRevision}
                reload={callbacks.reload}
              />
              <SkipLink />
              <AppHeader />
              <main id="main-content" tabIndex={-1}>
                <Routes>
                  <Route
                    path="reglages"
                    element={
                      <SettingsPage
                        restoredSteamId={restoredSteamId}
                        onRestored={callbacks.onRestored}
                        onDismissRestored={callbacks.onDismissRestored}
                      />
                    }
                  />
                  <Route element={<LibraryRouteGate />}>
                    <Route index element={null} />
                    <Route path="jeux/:appId" element={<GameRoute />} />
                    <Route path="*" element={null} />
                  </Route>
                </Routes>
              </main>
              <ToastStack />
            </CollectionProvider>
          </ShelfProvider>
        </TrackingProvider>
      </LibraryProvider>
    </AppUpdateProvider>
  );
}

// What "/" and a game's page show until the library is ready.
export function LibraryRouteGate() {
  const { source, account, state } = useLibrary();
  const shelf = useShelf();
  if (source === null) {
    if (account.status === 'loading') return null;
    if (account.status === 'error') return <LibraryErrorScreen error={account.error} />;
    return <SetupScreen />;
  }
  // A Steam source without a Steam account would never load: it needs an account first.
  if (source === 'steam' && account.status === 'ready' && !account.value.steamId) return <SetupScreen />;
  if (state.status === 'idle' || state.status === 'loading') return <LoadingScreen />;
  if (state.status === 'error') return <LibraryErrorScreen error={state.error} fallback={state.fallback} />;
  if (state.library.games.length === 0 && shelf.collectionId === null) return <EmptyAccountScreen />;
  return <KeptShelf />;
}

// The shelf stays mounted, hidden, while a game page shows: the way back finds its lists, its cards
// and their pictures as they were, and only restores the place and the focus. Hidden, it keeps
// following the library at a low priority and runs none of its effects. The game page comes first
// in the document, so that nothing of the hidden shelf is found before it.
function KeptShelf() {
  const onGamePage = useMatch('/jeux/:appId') !== null;
  // One element for good: a change of route alone does not draw the shelf again.
  const [shelf] = useState(() => <LibraryPage />);
  return (
    <>
      <Outlet />
      <Activity mode={onGamePage ? 'hidden' : 'visible'}>{shelf}</Activity>
    </>
  );
}

function ShelfMemory({ remember }: { remember: (shelf: RememberedShelf) => void }) {
  const { source, account } = useLibrary();
  const { query, filter, sort } = useShelf();
  const libraryKey = shelfLibraryKey(source, account);
  useEffect(() => {
    if (libraryKey !== null) remember({ libraryKey, query, filter, sort });
  }, [remember, libraryKey, query, filter, sort]);
  return null;
}

function SkipLink() {
  const skip = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    focusMainContent();
  };
  return (
    <a className="skip-link" href="#main-content" onClick={skip}>
      Aller au contenu
    </a>
  );
}
