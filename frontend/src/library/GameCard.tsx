// One game of the shelf's grid: its cover opening the game page (or, in selection mode, a checkbox
// around it), the play button of an installed game, and the title with its status lines. A pure
// function of its game, its selection flags and the size flag: the grid redraws nothing else.

import { memo, useRef, type MouseEvent } from 'react';
import type { LibraryGame } from '../ipc/commands';
import { installStatus, playtimeText, sizeText } from '../formats';
import { Icon } from '../components/Icon';
import { ArtBlock } from '../media/ArtBlock';

export interface CardActions {
  open: (appId: number, event: MouseEvent, art: HTMLElement | null) => void;
  play: (appId: number) => void;
  toggle: (appId: number, selected: boolean) => void;
}

export interface GameCardProps {
  game: LibraryGame;
  selecting: boolean;
  selected: boolean;
  showSize: boolean;
  actions: CardActions;
}

export function InstallStatus({ game }: { game: LibraryGame }) {
  const status = installStatus(game);
  return (
    <span className={`status status-${status.key}`}>
      <i />
      {status.label}
    </span>
  );
}

export const GameCard = memo(function GameCard({ game, selecting, selected, showSize, actions }: GameCardProps) {
  const art = useRef<HTMLSpanElement>(null);
  const status = installStatus(game);
  const playtime = playtimeText(game);
  const size = showSize ? sizeText(game) : null;
  const sizeId = `card-size-${game.appId}`;
  const name = `${game.title}. ${status.label}. ${playtime}.${size ? ` ${size}.` : ''}`;
  // Only the rows near the view are in the document, so a card's cover is asked for as soon as the
  // card is drawn; this WebKit never loads an image marked lazy in the shelf.
  const cover = <ArtBlock title={game.title} appId={game.appId} kind="capsule" url={game.images.cover} artRef={art} />;
  return (
    <article className={`card card-${status.key}`}>
      <div className="card-media">
        {selecting ? (
          <label className={selected ? 'card-select is-selected' : 'card-select'}>
            {cover}
            <span className="card-select-check">
              <input
                type="checkbox"
                className="card-select-input"
                data-app-id={game.appId}
                aria-label={`Sélectionner ${game.title}`}
                aria-describedby={size ? sizeId : undefined}
                checked={selected}
                onChange={(event) => actions.toggle(game.appId, event.target.checked)}
              />
            </span>
          </label>
        ) : (
          <>
            <button
              type="button"
              className="card-hit"
              data-app-id={game.appId}
              aria-label={name}
              onClick={(event) => actions.open(game.appId, event, art.current)}
            >
              {cover}
            </button>
            {game.installed === true ? (
              <button
                type="button"
                className="card-play"
                title="Jouer"
                aria-label={`Jouer à ${game.title}`}
                onClick={() => actions.play(game.appId)}
              >
                <Icon name="play" />
              </button>
            ) : null}
          </>
        )}
      </div>
      <div className="card-body">
        <p className="card-title">
          <span>{game.title}</span>
          {game.favorite ? (
            <span title="Favori">
              <Icon name="heart" className="card-fav" />
              <span className="sr-only">Favori</span>
            </span>
          ) : null}
        </p>
        <p className="card-meta">
          <InstallStatus game={game} />
        </p>
        <p className="card-meta num">{playtime}</p>
        {size ? (
          <p className="card-meta card-size num" id={sizeId} title={size}>
            {size}
          </p>
        ) : null}
      </div>
    </article>
  );
});
