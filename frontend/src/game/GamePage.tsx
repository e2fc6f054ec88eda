// One game of the library at "/jeux/:appId": its head, the launch, Steam and store actions with
// their messages, the favourite, then its playtime, achievements, collections and what the store
// says. Links are built and opened by the back end; the page only names the target.

import { useCallback, useDeferredValue, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useLocation, useNavigate, useParams, Link } from 'react-router';
import { isCommandError, openSteamLink, type Library, type LibraryGame, type SteamLinkTarget } from '../ipc/commands';
import { formatClock, formatDateTime, formatSize, installSizeValue, lastPlayedText, shelfTitles } from '../formats';
import { Icon } from '../components/Icon';
import { ArtBlock } from '../media/ArtBlock';
import { MediaImage } from '../media/MediaImage';
import { titleHue } from '../media/art';
import { InstallStatus } from '../library/GameCard';
import { LibraryNotice } from '../library/LibraryPage';
import { primaryAction } from '../library/Resume';
import { hasSearchToken } from '../library/derived';
import { PlaytimeSection } from '../playtime/PlaytimeSection';
import { GameCollections } from '../collections/GameCollections';
import { collectionLabel } from '../collections/names';
import { isTextField } from '../frame/AppHeader';
import { useLibrary, useLoadedLibrary } from '../state/library';
import { useShelf } from '../state/shelf';
import { useCollections } from '../state/collections';
import { useGameNavigation } from './navigation';
import { AchievementsSection } from './Achievements';
import { Description, GenreLine, Reviews, Screenshots, useStoreDetails, useStoreReviews } from './StoreSections';

export function GameRoute() {
  const { appId } = useParams();
  const library = useLoadedLibrary();
  // The route's text itself: "/jeux/0570" is not the game 570.
  const game = library.games.find((item) => String(item.appId) === appId);
  if (!game) {
    return (
      <section className="page">
        <Link to="/" className="back">
          <Icon name="back" />
          <span>Bibliothèque</span>
        </Link>
        <h1 className="page-title">Ce jeu n’est pas dans la bibliothèque</h1>
      </section>
    );
  }
  return <GamePage key={game.appId} game={game} library={library} />;
}

// ---------------------------------------------------------------------------------------------
// Requests

export type RequestState =
  | { kind: 'idle' }
  | { kind: 'demo'; target: SteamLinkTarget; number: number }
  | { kind: 'sent'; target: SteamLinkTarget; number: number; title: string; detail: string }
  | { kind: 'failed'; target: SteamLinkTarget; number: number; title: string; detail: string; retry: boolean };

const OPEN_KINDS = new Set(['steamOpenFailed', 'steamLinkUnhandled', 'browserOpenFailed']);

export function failureOf(target: SteamLinkTarget, failure: unknown): { title: string; detail: string; retry: boolean } {
  if (isCommandError(failure)) {
    if (OPEN_KINDS.has(failure.kind)) {
      const title = target === 'store' ? 'Impossible d’ouvrir la page du magasin Steam.' : 'Impossible de contacter Steam.';
      return { title, detail: failure.message, retry: true };
    }
    return { title: 'Demande non envoyée.', detail: failure.message, retry: false };
  }
  return {
    title: 'Demande non envoyée.',
    detail: 'Trelm n’a pas pu transmettre la demande. Réessayez dans un instant.',
    retry: true,
  };
}

function sentDetail(target: SteamLinkTarget, game: LibraryGame): string {
  if (target === 'run') return 'Le jeu devrait s’ouvrir. Trelm ne peut pas vérifier qu’il a bien démarré.';
  return game.installed === false
    ? 'Steam devrait afficher la page du jeu, d’où vous pouvez l’installer.'
    : 'Steam devrait afficher la page du jeu.';
}

export function gameHint(game: LibraryGame, library: Pick<Library, 'source' | 'updatedAt'>, now: number): string | null {
  const steam = library.source === 'steam';
  if (game.inAccount === false) {
    return steam
      ? 'Ce jeu est installé sur cet ordinateur, mais Steam ne l’a pas listé parmi les jeux visibles de ce compte. Trelm ne sait pas s’il vous appartient.'
      : 'Ce jeu est installé sur cet ordinateur, mais il n’apparaît pas dans votre compte Steam.';
  }
  if (game.inAccount === null && steam) {
    return library.updatedAt
      ? `Ce jeu est installé sur cet ordinateur. Il a été trouvé après la dernière liste reçue de Steam (${formatDateTime(library.updatedAt, now)}) : Trelm ne sait pas si ce jeu appartient à ce compte.`
      : 'Ce jeu est installé sur cet ordinateur. La liste de vos jeux Steam n’a pas encore été chargée : Trelm ne sait pas si ce jeu appartient à ce compte.';
  }
  if (game.installed === false) return 'Ce jeu n’est pas installé sur cet ordinateur. Vous pouvez l’installer depuis Steam.';
  if (game.installed === null) return 'Trelm ne connaît pas encore l’état d’installation de ce jeu. Vérifiez-le dans Steam.';
  return null;
}

const FAVORITE_FAILED = 'Le favori n’a pas pu être enregistré. Réessayez dans un instant.';

function GamePage({ game, library }: { game: LibraryGame; library: Library }) {
  const value = useLibrary();
  const shelf = useShelf();
  const collections = useCollections();
  const navigation = useGameNavigation();
  const location = useLocation();
  const navigate = useNavigate();
  const steamId = value.account.status === 'ready' ? value.account.value.steamId : null;
  const demo = library.source === 'demo';
  const steam = library.source === 'steam';
  const now = Date.now();

  const [request, setRequest] = useState<RequestState>({ kind: 'idle' });
  const [inFlight, setInFlight] = useState<SteamLinkTarget | null>(null);
  const [savingFavorite, setSavingFavorite] = useState(false);
  const [favoriteError, setFavoriteError] = useState<string | null>(null);
  const [justOn, setJustOn] = useState(false);
  const inFlightRef = useRef<SteamLinkTarget | null>(null);
  const requestNumber = useRef(0);
  const backButton = useRef<HTMLButtonElement>(null);
  const primaryButton = useRef<HTMLButtonElement>(null);
  const storeButton = useRef<HTMLButtonElement>(null);
  const coverRef = useRef<HTMLSpanElement>(null);
  const messageRef = useRef<HTMLDivElement>(null);
  const returnTarget = useRef<'back' | 'primary' | 'store'>('back');
  const launched = useRef(false);

  // The head and the actions are drawn first; the sections under them follow in a second pass.
  const sectionsDrawn = useDeferredValue(true, false);

  const details = useStoreDetails(game.appId, steam);
  const reviews = useStoreReviews(game.appId, steam);
  const primary = primaryAction(game);
  const primaryTarget: SteamLinkTarget = game.installed === true ? 'run' : 'details';

  const send = useCallback(
    async (target: SteamLinkTarget) => {
      if (inFlightRef.current !== null) return;
      const number = ++requestNumber.current;
      if (demo) {
        setRequest({ kind: 'demo', target, number });
        return;
      }
      inFlightRef.current = target;
      setInFlight(target);
      try {
        if (!steamId) throw new Error('Aucun compte Steam actif');
        await openSteamLink(steamId, game.appId, target);
        if (target === 'store') {
          returnTarget.current = 'store';
          setRequest((current) => (current.kind !== 'idle' && current.target === 'store' ? { kind: 'idle' } : current));
        } else {
          setRequest({
            kind: 'sent',
            target,
            number,
            title: `Demande envoyée à Steam à ${formatClock(Date.now())}.`,
            detail: sentDetail(target, game),
          });
        }
      } catch (failure) {
        setRequest({ kind: 'failed', target, number, ...failureOf(target, failure) });
      } finally {
        inFlightRef.current = null;
        setInFlight(null);
      }
    },
    [demo, steamId, game],
  );

  // Launch on arrival, once: the history entry loses its state, so Back and Forward never launch again.
  useEffect(() => {
    if (launched.current) return;
    launched.current = true;
    const state = location.state as { launch?: unknown } | null;
    if (state?.launch !== true) return;
    navigate(location.pathname, { replace: true, state: null });
    void send(primaryTarget);
    // Only the arrival counts.
  }, []);

  // Every change of the request state puts the focus on its message, or back where it belongs.
  useLayoutEffect(() => {
    if (request.kind !== 'idle' && messageRef.current) {
      messageRef.current.focus({ preventScroll: true });
      return;
    }
    const target =
      returnTarget.current === 'store' ? storeButton : returnTarget.current === 'primary' ? primaryButton : backButton;
    target.current?.focus({ preventScroll: true });
  }, [request]);

  const closeMessage = useCallback(() => {
    setRequest((current) => {
      if (current.kind !== 'idle') returnTarget.current = current.target === 'store' ? 'store' : 'primary';
      return { kind: 'idle' };
    });
  }, []);

  const back = useCallback(
    (event?: { detail?: number }) => navigation.backToLibrary(game.appId, event, event ? coverRef.current : null),
    [navigation, game.appId],
  );

  // Escape goes back to the shelf, or closes the message that holds the focus.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return;
      if (isTextField(event.target) || isTextField(document.activeElement)) return;
      event.preventDefault();
      if (messageRef.current && messageRef.current.contains(document.activeElement)) closeMessage();
      else back();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [closeMessage, back]);

  const toggleFavorite = async () => {
    if (savingFavorite) return;
    setFavoriteError(null);
    const next = !game.favorite;
    setSavingFavorite(true);
    try {
      await value.setFavorite(game.appId, next);
      setJustOn(next);
    } catch (failure) {
      setFavoriteError(isCommandError(failure) ? failure.message : FAVORITE_FAILED);
    } finally {
      setSavingFavorite(false);
    }
  };

  // The back label names the collection the shelf shows, else the shelf's own title.
  const list = collections.state.status === 'ready' ? collections.state.collections : [];
  const shown = shelf.collectionId === null ? undefined : list.find((item) => item.id === shelf.collectionId);
  const searching = hasSearchToken(shelf.query);
  const backLabel =
    shown && !searching && shelf.filter === 'all' ? collectionLabel(shown, list) : shelfTitles(shelf.query, shelf.filter).back;
  const hint = gameHint(game, library, now);
  const sizeValue = installSizeValue(game);
  const size = sizeValue === null ? null : formatSize(sizeValue);

  let message: ReactNode = null;
  if (request.kind !== 'idle') {
    const closeButton = (
      <button type="button" className="icon-btn icon-btn-sm" aria-label="Fermer ce message" onClick={closeMessage}>
        <Icon name="close" />
      </button>
    );
    if (request.kind === 'demo' || request.kind === 'sent') {
      const demoMessage = request.kind === 'demo';
      message = (
        <div
          key={request.number}
          ref={messageRef}
          tabIndex={-1}
          role="status"
          className={demoMessage ? 'feedback feedback-neutral' : 'feedback feedback-ok'}
        >
          <Icon name={demoMessage ? 'info' : 'check'} />
          <p className="feedback-body">
            {demoMessage ? (
              <>
                <strong>Mode démo. </strong>Rien n’est envoyé à Steam : les jeux de la démo sont inventés.
              </>
            ) : (
              <>
                <strong>{request.title}</strong> {request.detail}
              </>
            )}
          </p>
          {closeButton}
        </div>
      );
    } else {
      const target = request.target;
      message = (
        <div key={request.number} ref={messageRef} tabIndex={-1} role="alert" className="feedback feedback-error">
          <Icon name="alert" />
          <p className="feedback-body">
            <strong>{request.title}</strong> {request.detail}
          </p>
          {request.retry ? (
            <button
              type="button"
              className="btn btn-ghost btn-sm"
              aria-busy={inFlight !== null || undefined}
              onClick={() => void send(target)}
            >
              Réessayer
            </button>
          ) : (
            closeButton
          )}
        </div>
      );
    }
  }

  return (
    <article className="detail" aria-labelledby="game-title">
      <div className="d-backdrop d-backdrop-fallback" style={{ '--h': titleHue(game.title) } as CSSProperties} aria-hidden="true">
        {game.images.hero ? <MediaImage key={game.images.hero} url={game.images.hero} /> : null}
      </div>
      <div className="d-top">
        <button
          ref={backButton}
          type="button"
          className="back"
          title={searching ? backLabel : undefined}
          onClick={(event) => back(event)}
        >
          <Icon name="back" />
          <span>{backLabel}</span>
        </button>
      </div>
      <div className="d-grid">
        <div className="d-cover">
          <ArtBlock title={game.title} appId={game.appId} kind="capsule" url={game.images.cover} artRef={coverRef} />
        </div>
        <div className="d-main">
          <header className="d-head">
            <GenreLine game={game} demo={demo} details={details} />
            {game.images.logo ? <MediaImage key={game.images.logo} url={game.images.logo} className="d-logo" /> : null}
            <h1 id="game-title" className="d-title">
              {game.title}
            </h1>
            <p className="d-meta">
              <InstallStatus game={game} />
              {size ? <span className="num"> · {size}</span> : null}
              <span>{lastPlayedText(game, now)}</span>
            </p>
          </header>
          <div className="actions">
            <button
              ref={primaryButton}
              type="button"
              className="btn btn-primary btn-lg"
              aria-busy={inFlight === primaryTarget || undefined}
              onClick={() => void send(primaryTarget)}
            >
              <Icon name={primary.icon} />
              {primary.label}
            </button>
            <button
              type="button"
              className={['btn btn-ghost btn-lg-h fav', game.favorite ? 'is-fav' : null, justOn ? 'just-on' : null]
                .filter(Boolean)
                .join(' ')}
              aria-pressed={game.favorite}
              aria-busy={savingFavorite || undefined}
              title="Le favori est enregistré dans Trelm, pas dans Steam"
              onClick={() => void toggleFavorite()}
              onAnimationEnd={() => setJustOn(false)}
            >
              <Icon name="heart" />
              {game.favorite ? 'Dans vos favoris' : 'Ajouter aux favoris'}
            </button>
            <button
              ref={storeButton}
              type="button"
              className="btn btn-ghost btn-lg-h"
              title="S’ouvre dans votre navigateur"
              aria-busy={inFlight === 'store' || undefined}
              onClick={() => void send('store')}
            >
              <Icon name="external" />
              Page du magasin Steam
            </button>
          </div>
          {favoriteError ? (
            <div role="alert" className="feedback feedback-error">
              <p className="feedback-body">
                <strong>Favori non enregistré.</strong> {favoriteError}
              </p>
              <button
                type="button"
                className="icon-btn icon-btn-sm"
                aria-label="Fermer ce message"
                onClick={() => setFavoriteError(null)}
              >
                <Icon name="close" />
              </button>
            </div>
          ) : null}
          {request.kind === 'idle' ? (hint ? <p className="hint">{hint}</p> : null) : message}
          <LibraryNotice library={library} value={value} now={now} />
          {sectionsDrawn ? (
            <>
              <div className="d-cols">
                <PlaytimeSection game={game} library={library} />
                {game.inAccount === true ? (
                  <AchievementsSection
                    key={`${library.source}:${steamId ?? ''}:${game.appId}`}
                    source={library.source}
                    steamId={steam ? steamId : null}
                    appId={game.appId}
                    summary={game.achievements}
                  />
                ) : (
                  <section aria-labelledby="achievements-title">
                    <h2 id="achievements-title" className="h2">
                      Succès
                    </h2>
                    <div className="empty-box">
                      <Icon name="lock" />
                      <p className="muted">
                        <strong>Succès non disponibles</strong>{' '}
                        {game.inAccount === false
                          ? 'Steam ne liste pas ce jeu dans votre compte : Trelm ne demande pas ses succès.'
                          : 'Trelm ne sait pas si ce jeu appartient à ce compte : il ne demande pas ses succès.'}
                      </p>
                    </div>
                  </section>
                )}
              </div>
              <GameCollections appId={game.appId} />
              <section className="d-about" aria-labelledby="about-title">
                <h2 id="about-title" className="h2">
                  À propos
                </h2>
                {steam ? <Reviews reviews={reviews} now={now} /> : null}
                <Description game={game} demo={demo} details={details} now={now} />
                <Screenshots key={`${library.source}:${steamId ?? ''}:${game.appId}`} game={game} demo={demo} now={now} />
              </section>
            </>
          ) : null}
        </div>
      </div>
    </article>
  );
}
