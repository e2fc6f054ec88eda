// Stand-ins for the library page, the game page and the toast stack, until they are built. Each
// keeps the name and place its real counterpart will take in the frame.

import { Link, useParams } from 'react-router';
import { Icon } from '../components/Icon';
import { formatCount, pluralize } from '../formats';
import { useLoadedLibrary } from '../state/library';

export function LibraryPagePlaceholder() {
  const library = useLoadedLibrary();
  const count = library.games.length;
  return (
    <section className="library" aria-labelledby="library-title" data-placeholder="library-page">
      <h1 id="library-title" className="h2">
        Bibliothèque
        <span className="count">
          {formatCount(count)} {pluralize(count, 'jeu', 'jeux')}
        </span>
      </h1>
    </section>
  );
}

export function GamePagePlaceholder() {
  const { appId } = useParams();
  return (
    <section className="page" data-placeholder="game-page">
      <Link to="/" className="back">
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
