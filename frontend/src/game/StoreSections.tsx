// What the Steam store says about a game on its page: the genre line, the description, the review
// summary and the screenshots with their viewer. Every store text is drawn as text: the back end has
// already decoded its entities, so markup in it shows as the characters it is.

import { useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode, type RefObject } from 'react';
import {
  getScreenshots,
  getStoreDetails,
  getStoreReviews,
  refreshScreenshots,
  refreshStoreDetails,
  refreshStoreReviews,
  type DetailsState,
  type LibraryGame,
  type ReviewsState,
  type ScreenshotsState,
} from '../ipc/commands';
import { formatCount, formatDateTime, formatPercent } from '../formats';
import { Icon } from '../components/Icon';
import { MediaImage } from '../media/MediaImage';
import { storeNote, useStoreView, waitingText, type StoreViewHolder, type StoreViewLike } from './storeView';

export const DETAILS_TEXTS = {
  read: 'La description n’a pas pu être lue. Réessayez.',
  refresh: 'La description n’a pas pu être demandée. Réessayez.',
};
export const REVIEWS_TEXTS = {
  read: 'Les avis n’ont pas pu être lus. Réessayez.',
  refresh: 'Les avis n’ont pas pu être demandés. Réessayez.',
};
export const SCREENSHOTS_TEXTS = {
  read: 'Les captures n’ont pas pu être lues. Réessayez.',
  refresh: 'Les captures n’ont pas pu être demandées. Réessayez.',
};

export function detailsSettled(view: DetailsState | null): boolean {
  return view !== null && (view.kind === 'available' || view.kind === 'none' || view.kind === 'unusable');
}

export function reviewsSettled(view: ReviewsState | null): boolean {
  return view !== null && (view.kind === 'available' || view.kind === 'none');
}

export function screenshotsSettled(view: ScreenshotsState | null): boolean {
  return view !== null && (view.items.length > 0 || view.kind === 'none' || view.kind === 'unusable');
}

export const useStoreDetails = (appId: number, enabled: boolean) =>
  useStoreView(appId, enabled, getStoreDetails, refreshStoreDetails, DETAILS_TEXTS);

export const useStoreReviews = (appId: number, enabled: boolean) =>
  useStoreView(appId, enabled, getStoreReviews, refreshStoreReviews, REVIEWS_TEXTS);

// ---------------------------------------------------------------------------------------------
// The live region under each block

interface StatusTexts {
  loading: string;
  stale: string;
  unavailable: string;
  missing: string;
  noteClass: string;
}

function RetryButton({
  holder,
  describedBy,
  buttonRef,
  onPress,
}: {
  holder: StoreViewHolder<StoreViewLike>;
  describedBy?: string;
  buttonRef: RefObject<HTMLButtonElement | null>;
  onPress: () => void;
}) {
  return (
    <button
      ref={buttonRef}
      type="button"
      className="btn btn-ghost btn-sm"
      aria-disabled={holder.loading || undefined}
      aria-busy={holder.loading || undefined}
      aria-describedby={describedBy}
      onClick={onPress}
    >
      Réessayer
    </button>
  );
}

// A retry pressed from the keyboard keeps the focus in its block: the button itself gives way to
// the loading text, so the block holds the focus meanwhile and gives it back to the button if
// the answer brings the button back.
function useRetryFocus(holder: StoreViewHolder<StoreViewLike>, block: RefObject<HTMLElement | null>) {
  const button = useRef<HTMLButtonElement>(null);
  const held = useRef(false);
  useLayoutEffect(() => {
    if (!held.current) return;
    const focused = document.activeElement;
    if (button.current) {
      if (focused !== button.current && (focused === null || focused === document.body || focused === block.current)) {
        button.current.focus();
      }
    } else if (focused === null || focused === document.body) {
      block.current?.focus();
    }
    if (!holder.loading) held.current = false;
  });
  const press = () => {
    if (holder.loading) return;
    held.current = document.activeElement === button.current;
    holder.retry();
  };
  return { button, press };
}

// `boxed`: how a block that has nothing to show says so, an error box or (the reviews) a note.
// `block`: the block around, which holds the focus while its retry button is away.
function StoreStatus({
  holder,
  settled,
  texts,
  now,
  boxed,
  block,
}: {
  holder: StoreViewHolder<StoreViewLike>;
  settled: boolean;
  texts: StatusTexts;
  now: number;
  boxed: boolean;
  block: RefObject<HTMLElement | null>;
}) {
  const noteId = useId();
  const retry = useRetryFocus(holder, block);
  const retryButton = <RetryButton holder={holder} describedBy={noteId} buttonRef={retry.button} onPress={retry.press} />;
  const note = storeNote(holder, texts.stale);
  const waiting = waitingText(holder.view, now);
  let content: ReactNode = null;
  if (holder.loading && !settled) {
    content = <p className="muted">{texts.loading}</p>;
  } else if (settled && note) {
    const fetchedAt = holder.view?.fetchedAt;
    content = (
      <div className={texts.noteClass}>
        <p className="muted" id={noteId}>
          {fetchedAt ? `Dernière réponse de Steam : ${formatDateTime(fetchedAt, now)}. ` : ''}
          {note}
          {waiting ? ` ${waiting}` : ''}
        </p>
        {retryButton}
      </div>
    );
  } else if (!settled && !holder.loading) {
    const body = (
      <>
        <strong>{texts.unavailable}</strong>{' '}
        {boxed ? (
          <>
            {note ?? texts.missing}
            {waiting ? ` ${waiting}` : ''}
          </>
        ) : (
          <span className="muted">
            {note ?? texts.missing}
            {waiting ? ` ${waiting}` : ''}
          </span>
        )}
      </>
    );
    content = boxed ? (
      <div className="feedback feedback-error">
        <Icon name="alert" />
        <p className="feedback-body" id={noteId}>
          {body}
        </p>
        {retryButton}
      </div>
    ) : (
      <div className={texts.noteClass}>
        <Icon name="alert" />
        <p id={noteId}>{body}</p>
        {retryButton}
      </div>
    );
  }
  return <div aria-live="polite">{content}</div>;
}

// ---------------------------------------------------------------------------------------------
// Genre line and description

export function GenreLine({ game, demo, details }: { game: LibraryGame; demo: boolean; details: StoreViewHolder<DetailsState> }) {
  if (demo) return game.genre ? <p className="d-genre">{game.genre}</p> : null;
  const genres = details.view?.genres ?? [];
  if (genres.length > 0) return <p className="d-genre">{genres.join(' · ')}</p>;
  return (
    <p className="d-genre d-genre-pending" aria-hidden="true">
      {'\u00a0'}
    </p>
  );
}

const DESCRIPTION_STATUS: StatusTexts = {
  loading: 'Chargement de la description…',
  stale: 'Cette description n’a pas pu être actualisée.',
  unavailable: 'Description non disponible pour l’instant.',
  missing: 'Trelm n’a pas encore reçu la description de ce jeu.',
  noteClass: 'about-note',
};

export function Description({
  game,
  demo,
  details,
  now,
}: {
  game: LibraryGame;
  demo: boolean;
  details: StoreViewHolder<DetailsState>;
  now: number;
}) {
  const block = useRef<HTMLDivElement>(null);
  if (demo) {
    return game.description ? (
      <p className="lede">{game.description}</p>
    ) : (
      <p className="muted">Trelm n’a pas de description pour ce jeu.</p>
    );
  }
  const view = details.view;
  const settled = detailsSettled(view);
  let text: ReactNode = null;
  if (view?.description) text = <p className="lede">{view.description}</p>;
  else if (view?.kind === 'unusable') text = <p className="muted">Steam fournit des informations que Trelm ne peut pas vérifier pour ce jeu.</p>;
  else if (settled) text = <p className="muted">Steam ne fournit pas de description pour ce jeu.</p>;
  return (
    <div className="about-description" ref={block} tabIndex={-1}>
      {text}
      <StoreStatus holder={details} settled={settled} texts={DESCRIPTION_STATUS} now={now} boxed block={block} />
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Reviews

const REVIEWS_STATUS: StatusTexts = {
  loading: 'Chargement des avis Steam…',
  stale: 'Ces avis n’ont pas pu être actualisés.',
  unavailable: 'Avis non disponibles pour l’instant.',
  missing: 'Trelm n’a pas encore reçu les avis de ce jeu.',
  noteClass: 'about-note',
};

const REVIEWS_SOURCE = 'Avis Steam : toutes langues et tous types d’achat, depuis la sortie, sans les avis hors sujet.';

export function Reviews({ reviews, now }: { reviews: StoreViewHolder<ReviewsState>; now: number }) {
  const block = useRef<HTMLDivElement>(null);
  const view = reviews.view;
  let content: ReactNode = null;
  if (view?.kind === 'available') {
    const label = view.label ? `Évaluations ${view.label}` : null;
    const percent = view.positivePercent;
    const total = view.total;
    if (percent !== null && total !== null) {
      const percentText = formatPercent(percent);
      const totalText = formatCount(total);
      content = (
        <>
          <p className="reviews-count">
            <span className="big-num num">{percentText}</span> d’avis positifs sur <span className="num">{totalText}</span>
            {label ? (
              <>
                {' '}
                <span className="reviews-label">{label}</span>
              </>
            ) : null}
          </p>
          <div
            className="meter meter-neutral"
            role="meter"
            aria-label="Avis positifs"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
            aria-valuetext={`${percentText} d’avis positifs sur ${totalText}`}
          >
            <span style={{ '--p': `${Math.min(100, Math.max(0, percent))}%` } as CSSProperties} />
          </div>
        </>
      );
    } else {
      content = (
        <>
          {label ? <p className="reviews-label reviews-label-only">{label}</p> : null}
          <p className="muted">Steam ne fournit pas de nombres d’avis exploitables.</p>
        </>
      );
    }
    content = (
      <>
        {content}
        <p className="source">{REVIEWS_SOURCE}</p>
      </>
    );
  } else if (view?.kind === 'none') {
    content = <p className="muted">Steam ne fournit pas d’avis pour ce jeu.</p>;
  }
  return (
    <div className="about-reviews" ref={block} tabIndex={-1}>
      {content}
      <StoreStatus holder={reviews} settled={reviewsSettled(view)} texts={REVIEWS_STATUS} now={now} boxed={false} block={block} />
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Screenshots

const SCREENSHOTS_STATUS: StatusTexts = {
  loading: 'Chargement des captures…',
  stale: 'Cette liste n’a pas pu être actualisée.',
  unavailable: 'Captures non disponibles pour l’instant.',
  missing: 'Trelm n’a pas encore reçu la liste des captures de ce jeu.',
  noteClass: 'shots-note',
};

export interface Shot {
  thumbnail: string;
  full: string;
}

// Made afresh by the game page for each source, Steam ID and app id.
export function Screenshots({ game, demo, now }: { game: LibraryGame; demo: boolean; now: number }) {
  const holder = useStoreView(game.appId, !demo, getScreenshots, refreshScreenshots, SCREENSHOTS_TEXTS);
  const block = useRef<HTMLDivElement>(null);
  const items: Shot[] = demo
    ? game.images.screenshots.map((url) => ({ thumbnail: url, full: url }))
    : (holder.view?.items ?? []);
  let empty: ReactNode = null;
  if (items.length === 0) {
    if (demo) empty = <p className="muted">Trelm n’a pas d’images pour ce jeu.</p>;
    else if (holder.view?.kind === 'none') empty = <p className="muted">Steam ne fournit pas de captures pour ce jeu.</p>;
    else if (holder.view?.kind === 'unusable') {
      empty = <p className="muted">Steam fournit des captures que Trelm ne peut pas vérifier pour ce jeu.</p>;
    }
  }
  return (
    <div className="shots" ref={block} tabIndex={-1}>
      {demo ? null : (
        <StoreStatus holder={holder} settled={screenshotsSettled(holder.view)} texts={SCREENSHOTS_STATUS} now={now} boxed block={block} />
      )}
      {items.length > 0 ? <Gallery items={items} title={game.title} /> : empty}
    </div>
  );
}

export function Gallery({ items, title }: { items: readonly Shot[]; title: string }) {
  const [open, setOpen] = useState<string | null>(null);
  const buttons = useRef(new Map<string, HTMLButtonElement>());
  const index = open === null ? -1 : items.findIndex((item) => item.full === open);

  // The open picture left the list: nothing is left to show.
  useEffect(() => {
    if (open !== null && index < 0) setOpen(null);
  }, [open, index]);

  // The focus goes back once the viewer is gone: closing a modal dialog puts the focus back where
  // it was when the dialog opened, which is the first thumbnail after a move.
  const returnFocus = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    if (open !== null || !returnFocus.current) return;
    returnFocus.current.focus();
    returnFocus.current = null;
  }, [open]);

  const close = () => {
    returnFocus.current = open === null ? null : (buttons.current.get(open) ?? null);
    setOpen(null);
  };

  return (
    <>
      <ul className="media">
        {items.map((item, rank) => (
          <li key={item.full}>
            <button
              type="button"
              className="media-shot"
              aria-label={`Agrandir la capture ${rank + 1} sur ${items.length}`}
              ref={(element) => {
                if (element) buttons.current.set(item.full, element);
                else buttons.current.delete(item.full);
              }}
              onClick={() => setOpen(item.full)}
            >
              <MediaImage
                key={item.thumbnail}
                url={item.thumbnail}
                loading="lazy"
                fallback={<span className="media-failed muted">Image indisponible</span>}
              />
            </button>
          </li>
        ))}
      </ul>
      {index >= 0 ? (
        <ScreenshotViewer
          items={items}
          index={index}
          title={title}
          onMove={(next) => setOpen(items[next].full)}
          onClose={close}
        />
      ) : null}
    </>
  );
}

type FrameState = 'loading' | 'loaded' | 'failed';

function ViewerFrame({ url, alt }: { url: string; alt: string }) {
  const [state, setState] = useState<FrameState>('loading');
  return (
    <div className="viewer-frame" aria-live="polite">
      {state === 'failed' ? null : (
        <img
          src={url}
          alt={alt}
          className={state === 'loaded' ? 'viewer-image is-loaded' : 'viewer-image'}
          decoding="async"
          onLoad={() => setState('loaded')}
          onError={() => setState('failed')}
        />
      )}
      {state === 'loading' ? <p className="muted viewer-state">Chargement de l’image…</p> : null}
      {state === 'failed' ? <p className="muted viewer-state">Cette image n’a pas pu être chargée.</p> : null}
    </div>
  );
}

export function ScreenshotViewer({
  items,
  index,
  title,
  onMove,
  onClose,
}: {
  items: readonly Shot[];
  index: number;
  title: string;
  onMove: (index: number) => void;
  onClose: () => void;
}) {
  const dialog = useRef<HTMLDialogElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const count = items.length;
  const actions = useRef({ onMove, onClose, index, count });
  actions.current = { onMove, onClose, index, count };

  useEffect(() => {
    const element = dialog.current;
    if (element && !element.open) {
      try {
        element.showModal();
      } catch {
        element.setAttribute('open', '');
      }
    }
    closeButton.current?.focus();
    return () => {
      if (element?.open) element.close?.();
    };
  }, []);

  // Caught on the document before any other handler, and marked handled, so that Escape closes the
  // viewer without also leaving the game page.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const { onMove: move, onClose: close, index: at, count: total } = actions.current;
      if (event.key === 'Escape') close();
      else if (total > 1 && (event.key === 'ArrowLeft' || event.key === 'ArrowRight')) {
        move(event.key === 'ArrowLeft' ? (at - 1 + total) % total : (at + 1) % total);
      } else return;
      event.preventDefault();
      event.stopPropagation();
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, []);

  const item = items[index];
  return (
    <dialog
      ref={dialog}
      className="viewer"
      aria-label={`Captures de ${title}`}
      onCancel={(event) => {
        event.preventDefault();
        onClose();
      }}
    >
      <div className="viewer-bar">
        <p className="viewer-count num">
          Capture {index + 1} sur {count}
        </p>
        <div className="viewer-actions">
          {count > 1 ? (
            <>
              <button type="button" className="btn btn-ghost btn-sm" onClick={() => onMove((index - 1 + count) % count)}>
                Précédente
              </button>
              <button type="button" className="btn btn-ghost btn-sm" onClick={() => onMove((index + 1) % count)}>
                Suivante
              </button>
            </>
          ) : null}
          <button ref={closeButton} type="button" className="btn btn-ghost btn-sm" onClick={onClose}>
            <Icon name="close" />
            Fermer
          </button>
        </div>
      </div>
      <ViewerFrame key={item.full} url={item.full} alt={`Capture ${index + 1} sur ${count} de ${title}`} />
    </dialog>
  );
}
