// The "Démo" group: back to the Steam library from the demo, or into the demo when it exists.

import { useNavigate } from 'react-router';
import { useLibrary } from '../state/library';
import { SettingsGroup } from './SettingsPage';

export function DemoGroup() {
  const { demoAvailable, source, account, openDemo, openSteam } = useLibrary();
  const navigate = useNavigate();
  const steamId = account.status === 'ready' ? account.value.steamId : null;
  const inDemoWithAccount = source === 'demo' && steamId !== null;
  if (!demoAvailable && !inDemoWithAccount) return null;
  return (
    <SettingsGroup id="group-demo" title="Démo">
      {inDemoWithAccount && (
        <div className="set-row">
          <div>
            <p className="set-label">Votre bibliothèque</p>
            <p className="muted">Vous êtes dans la démo. Votre compte Steam reste connecté.</p>
          </div>
          <button
            type="button"
            className="btn btn-primary btn-sm"
            onClick={() => {
              openSteam();
              navigate('/');
            }}
          >
            Revenir à votre bibliothèque Steam
          </button>
        </div>
      )}
      {demoAvailable && (
        <div className="set-row">
          <div>
            <p className="set-label">Mode démo</p>
            <p className="muted">
              Des jeux inventés, séparés de votre compte. Rien de ce que vous faites dans la démo ne touche vos données.
            </p>
          </div>
          <button
            type="button"
            className="btn btn-ghost btn-sm"
            onClick={() => {
              openDemo();
              navigate('/');
            }}
          >
            Ouvrir la démo
          </button>
        </div>
      )}
    </SettingsGroup>
  );
}
