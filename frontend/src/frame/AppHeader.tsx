// The header on every screen: brand, search box, synchronisation chip and button, the live region
// that announces synchronisation, and the warnings under it.

import { useEffect, useRef, type ChangeEvent, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { Link, matchPath, useLocation, useNavigate } from 'react-router';
import { Icon } from '../components/Icon';
import { formatDateTime, syncSummary } from '../formats';
import { useLibrary, type DemoRead, type LibraryValue } from '../state/library';
import { useShelf } from '../state/shelf';

export const SETTINGS_PATH = '/reglages';

export function focusMainContent(): void {
  document.getElementById('main-content')?.focus({ preventScroll: true });
}

function isSettingsPath(pathname: string): boolean {
  return matchPath(SETTINGS_PATH, pathname) !== null;
}

export function AppHeader() {
  const library = useLibrary();
  const shelf = useShelf();
  const { pathname } = useLocation();
  const onSettings = isSettingsPath(pathname);
  const { state, source } = library;
  const shown = state.status === 'ready' ? state.library : null;

  const goHome = () => {
    shelf.reset();
    window.scrollTo(0, 0);
    focusMainContent();
  };

  return (
    <>
      <header className="top">
        <Link to="/" className="brand" aria-label="Trelm, retour à la bibliothèque" onClick={goHome}>
          <span className="brand-mark" aria-hidden="true" />
          <span className="brand-word">trelm</span>
        </Link>
        {shown && shown.games.length > 0 && <SearchBox />}
        <div className="top-end">
          {shown && shown.source === 'steam' && source === 'steam' && <SteamSyncStatus library={library} />}
          {shown && shown.source !== 'steam' && shown.offline && (
            <span className="sync is-offline">
              <Icon name="offline" />
              <span>
                Hors ligne{shown.updatedAt ? ` · données du ${formatDateTime(shown.updatedAt)}` : ''}
              </span>
            </span>
          )}
          {source === 'demo' && !onSettings && (
            <span className="demo-pill" title="Les jeux et les chiffres de la démo sont inventés">
              Mode démo
            </span>
          )}
          <Link
            to={SETTINGS_PATH}
            className={onSettings ? 'icon-btn is-on' : 'icon-btn'}
            aria-label="Réglages"
            title="Réglages"
            aria-current={onSettings ? 'page' : undefined}
          >
            <Icon name="gear" />
          </Link>
        </div>
        <BackendStatus demoRead={library.demoRead} />
      </header>
      {source === 'steam' && (
        <div className="sr-only" role="status" aria-live="polite">
          {library.syncing
            ? 'Mise à jour de la bibliothèque Steam…'
            : library.syncOutcome?.ok
              ? 'Bibliothèque Steam à jour.'
              : ''}
        </div>
      )}
      {library.syncError && (
        <div className="feedback feedback-error sync-error" role="alert">
          <Icon name="alert" />
          <p>{library.syncError}</p>
        </div>
      )}
      {shown?.source === 'steam' && source === 'steam' && !onSettings && <InstallationWarning library={library} />}
    </>
  );
}

const BACKEND_TEXTS: Record<DemoRead, string> = {
  pending: 'Connexion au moteur de Trelm…',
  ok: 'Le moteur de Trelm répond.',
  failed: 'Le moteur de Trelm ne répond pas.',
};

// Whether the back end has answered at all; the window's own checks wait on it.
function BackendStatus({ demoRead }: { demoRead: DemoRead }) {
  return (
    <p id="backend-status" className="sr-only" data-state={demoRead}>
      {BACKEND_TEXTS[demoRead]}
    </p>
  );
}

function SteamSyncStatus({ library }: { library: LibraryValue }) {
  if (library.state.status !== 'ready') return null;
  const summary = syncSummary(library.state.library, {
    syncing: library.syncing,
    outcome: library.syncOutcome,
    localStatus: library.localStatus,
  });
  const classes = ['sync'];
  if (summary.offline) classes.push('is-offline');
  if (library.syncing) classes.push('is-syncing');
  const blocked = library.syncing || library.localBusy;
  return (
    <>
      <span className={classes.join(' ')} title={summary.label}>
        <Icon name={summary.offline ? 'offline' : 'sync'} />
        <span>{summary.label}</span>
      </span>
      <button
        type="button"
        className="btn btn-ghost btn-sm"
        aria-disabled={blocked || undefined}
        onClick={() => {
          if (!blocked) void library.synchronize();
        }}
      >
        {summary.action}
      </button>
    </>
  );
}

export function installationWarning(library: Pick<LibraryValue, 'localError' | 'localStatusState' | 'localStatus'>): string | null {
  if (library.localError) return library.localError;
  if (library.localStatusState === 'error') return 'Trelm ne peut pas vérifier l’état des dossiers Steam.';
  const state = library.localStatus?.state;
  if (state === 'partial')
    return 'L’analyse des installations est incomplète : l’état d’installation de certains jeux peut être ancien.';
  if (state === 'notFound' || state === 'unavailable')
    return 'Les installations n’ont pas pu être vérifiées : l’état d’installation de certains jeux peut être ancien.';
  return null;
}

function InstallationWarning({ library }: { library: LibraryValue }) {
  const warning = installationWarning(library);
  if (!warning) return null;
  return (
    <div className="feedback feedback-error sync-error" role="status">
      <Icon name="alert" />
      <p>
        {warning} <Link to={SETTINGS_PATH}>Dossiers Steam</Link>
      </p>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Search

const NON_TEXT_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'image', 'range', 'color', 'file']);

export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLInputElement) return !NON_TEXT_INPUTS.has(target.type);
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  return target.isContentEditable;
}

// Whether a key press of "/" is ours to take: not already handled, not part of a composition, and no
// shortcut modifier (AltGr, which browsers report as Ctrl+Alt, is how many layouts type "/").
export function isSearchShortcut(event: KeyboardEvent): boolean {
  if (event.key !== '/' || event.defaultPrevented || event.isComposing || event.metaKey) return false;
  if ((event.ctrlKey || event.altKey) && !event.getModifierState('AltGraph')) return false;
  return !isTextField(event.target) && !isTextField(document.activeElement);
}

export function SearchBox() {
  const shelf = useShelf();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const inputRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!isSearchShortcut(event)) return;
      event.preventDefault();
      inputRef.current?.focus();
      inputRef.current?.select();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, []);

  const onChange = (event: ChangeEvent<HTMLInputElement>) => {
    const query = event.target.value;
    if (pathname !== '/') {
      // A game page left by typing is not worth a history entry; any other page is.
      navigate('/', { replace: matchPath('/jeux/:appId', pathname) !== null });
      window.scrollTo(0, 0);
    }
    shelf.setQuery(query);
  };

  const onKeyDown = (event: ReactKeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Escape' || event.nativeEvent.isComposing) return;
    event.preventDefault();
    event.stopPropagation();
    if (shelf.query !== '') shelf.setQuery('');
    else inputRef.current?.blur();
  };

  return (
    <label className="search">
      <Icon name="search" />
      <span className="sr-only">Chercher un jeu</span>
      <input
        ref={inputRef}
        type="search"
        placeholder="Chercher un jeu"
        autoComplete="off"
        spellCheck={false}
        value={shelf.query}
        onChange={onChange}
        onKeyDown={onKeyDown}
      />
      <kbd aria-hidden="true">/</kbd>
    </label>
  );
}
