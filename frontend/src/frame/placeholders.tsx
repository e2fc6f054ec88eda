// Stand-ins for the game page and the toast stack, until they are built. Each
// keeps the name and place its real counterpart will take in the frame.

import { Link, useParams } from 'react-router';
import { Icon } from '../components/Icon';
import { useGameNavigation } from '../game/navigation';

export function GamePagePlaceholder() {
  const { appId } = useParams();
  const { backToLibrary } = useGameNavigation();
  return (
    <section className="page" data-placeholder="game-page">
      <Link
        to="/"
        className="back"
        onClick={(event) => {
          event.preventDefault();
          backToLibrary(Number(appId), event);
        }}
      >
        <Icon name="back" />
        <span>Bibliothèque</span>
      </Link>
      <h1 className="page-title">Jeu {appId}</h1>
    </section>
  );
}

export function ToastStack() {
  return null;
}
