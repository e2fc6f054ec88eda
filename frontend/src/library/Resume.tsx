// "Reprendre": the most recently played games, the first one large with its launch and page buttons.

import type { LibraryGame } from '../ipc/commands';
import { formatRelativeDay, playtimeText } from '../formats';
import { Icon } from '../components/Icon';
import { ArtBlock } from '../media/ArtBlock';
import { InstallStatus } from './GameCard';
import type { GameNavigation } from '../game/navigation';

export function primaryAction(game: LibraryGame): { label: string; icon: 'play' | 'external' } {
  return game.installed === true ? { label: 'Jouer', icon: 'play' } : { label: 'Ouvrir dans Steam', icon: 'external' };
}

export function Resume({ games, navigation, now }: { games: readonly LibraryGame[]; navigation: GameNavigation; now: number }) {
  if (games.length === 0) return null;
  const [first, ...others] = games;
  const action = primaryAction(first);
  const open = (game: LibraryGame, launch = false) => navigation.openGame(game.appId, null, null, launch);
  return (
    <section className="resume" aria-labelledby="resume-title">
      <h2 id="resume-title" className="h2">
        Reprendre
      </h2>
      <div className="resume-grid">
        <div className="resume-main">
          <button type="button" className="resume-main-hit" aria-label={`Voir la fiche de ${first.title}`} onClick={() => open(first)}>
            <ArtBlock title={first.title} appId={first.appId} kind="wide" url={first.images.hero} />
          </button>
          <div className="resume-main-copy">
            <h3 className="resume-title">{first.title}</h3>
            <p className="resume-meta">
              <InstallStatus game={first} />
              {first.lastPlayed ? <span>Dernière partie {formatRelativeDay(first.lastPlayed, now)}</span> : null}
              <span className="num">{playtimeText(first)}</span>
            </p>
            <div className="actions">
              <button type="button" className="btn btn-primary" onClick={() => open(first, true)}>
                <Icon name={action.icon} />
                {action.label}
              </button>
              <button type="button" className="btn btn-ghost" onClick={() => open(first)}>
                Voir la fiche
              </button>
            </div>
          </div>
        </div>
        {others.length > 0 ? (
          <ul className="resume-list">
            {others.map((game) => {
              const other = primaryAction(game);
              return (
                <li key={game.appId} className="resume-item">
                  <button type="button" className="resume-item-hit" aria-label={`Voir la fiche de ${game.title}`} onClick={() => open(game)}>
                    <ArtBlock title={game.title} appId={game.appId} kind="wide" url={game.images.hero} />
                  </button>
                  <div>
                    <h3 className="resume-item-title">{game.title}</h3>
                    <p className="resume-item-meta">
                      {game.lastPlayed ? formatRelativeDay(game.lastPlayed, now) : ''} · <span className="num">{playtimeText(game)}</span>
                    </p>
                    <button type="button" className="btn btn-soft btn-sm" onClick={() => open(game, true)}>
                      <Icon name={other.icon} />
                      {other.label}
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
        ) : null}
      </div>
    </section>
  );
}
