// Stand-ins for the game page and the toast stack, until they are built. Each
// keeps the name and place its real counterpart will take in the frame.

import { Link, useParams } from 'react-router';
import { Icon } from '../components/Icon';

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
