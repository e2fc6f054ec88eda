// The "Dossiers Steam" and "Bibliothèque Steam" groups: which Steam folder is read and what its last
// scan found, and the update of the games list on request. Both act through the library state.

import { useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import { Icon } from '../components/Icon';
import { errorReason, formatCount, formatDateTime, lastAttemptFailed } from '../formats';
import type { LocalSteamStatus } from '../ipc/commands';
import { useLibrary } from '../state/library';
import { SteamFolderChooser } from '../screens/SteamFolderChooser';
import { SettingsGroup } from './SettingsPage';

const SCAN_TEXTS: Record<NonNullable<LocalSteamStatus['state']> | 'none', string> = {
  complete: 'Installations analysées.',
  partial: 'Analyse incomplète : l’état d’installation de certains jeux peut être ancien.',
  notFound: 'Steam est introuvable : l’état d’installation des jeux peut être ancien.',
  unavailable: 'Analyse impossible : l’état d’installation des jeux peut être ancien.',
  none: 'Les installations n’ont pas encore été analysées pour ce compte.',
};

function installedText(count: number): string {
  if (count === 0) return 'Aucun jeu installé connu pour ce compte.';
  if (count === 1) return '1 jeu installé connu pour ce compte.';
  return `${formatCount(count)} jeux installés connus pour ce compte.`;
}

export function SteamFoldersGroup() {
  const library = useLibrary();
  const { localStatus, localStatusState, localBusy, syncing, localError, source, state } = library;
  const [chooserOpen, setChooserOpen] = useState(false);
  const steamId = library.account.status === 'ready' ? library.account.value.steamId : null;
  const steamShown = source === 'steam' && state.status === 'ready' && state.library.source === 'steam';

  let folder;
  if (localStatusState === 'loading') folder = <p className="muted">Vérification du dossier Steam…</p>;
  else if (localStatusState === 'error' || !localStatus) folder = <p className="muted">Trelm ne peut pas vérifier le dossier Steam.</p>;
  else {
    const scan = SCAN_TEXTS[localStatus.state ?? 'none'];
    const installed =
      steamShown && state.status === 'ready' ? state.library.games.filter((game) => game.installed === true).length : 0;
    folder = (
      <>
        <p className="muted">{localStatus.manual ? 'Dossier choisi manuellement.' : 'Détection automatique.'}</p>
        <p className="muted" role="status">
          {scan}
          {localStatus.checkedAt && ` · ${formatDateTime(localStatus.checkedAt)}`}
        </p>
        {steamShown ? (
          localStatus.state !== null && <p className="muted">{installedText(installed)}</p>
        ) : (
          <p className="muted">Ouvrez votre bibliothèque Steam pour analyser les installations.</p>
        )}
      </>
    );
  }

  const blocked = localBusy || syncing;
  // "Revenir à la détection automatique" goes away once it has worked: the focus it held goes to
  // the scan button beside it rather than to the page.
  const scanButton = useRef<HTMLButtonElement>(null);
  const automaticHadFocus = useRef(false);
  useLayoutEffect(() => {
    if (!automaticHadFocus.current || localStatus?.manual) return;
    automaticHadFocus.current = false;
    scanButton.current?.focus();
  });
  const backToAutomatic = (event: MouseEvent<HTMLButtonElement>) => {
    if (blocked) return;
    automaticHadFocus.current = document.activeElement === event.currentTarget;
    library.chooseSteamDirectory(null).catch(() => {
      automaticHadFocus.current = false;
    });
  };
  return (
    <SettingsGroup id="group-steam-folders" title="Dossiers Steam">
      <p className="muted">Trelm lit les dossiers Steam sans les modifier.</p>
      <div className="set-row">
        <div>
          <p className="set-label">Dossier principal</p>
          {folder}
        </div>
        <SteamFolderChooser onOpenChange={setChooserOpen} />
      </div>
      <div className="actions">
        {localStatusState === 'error' && (
          <button type="button" className="btn btn-ghost btn-sm" onClick={library.retryLocalStatus}>
            Réessayer
          </button>
        )}
        {localStatus?.manual && (
          <button
            type="button"
            className="btn btn-ghost btn-sm"
            aria-disabled={blocked || undefined}
            onClick={backToAutomatic}
          >
            Revenir à la détection automatique
          </button>
        )}
        <button
          ref={scanButton}
          type="button"
          className="btn btn-ghost btn-sm"
          disabled={source !== 'steam' || !steamId}
          aria-disabled={blocked || undefined}
          onClick={() => {
            if (!blocked) library.scanInstallations().catch(() => {});
          }}
        >
          {localBusy ? 'Analyse en cours…' : 'Analyser les installations'}
        </button>
      </div>
      {!chooserOpen && localError && (
        <p className="steam-folder-error" role="alert">
          {localError}
        </p>
      )}
    </SettingsGroup>
  );
}

export function SteamLibraryGroup() {
  const library = useLibrary();
  const { source, state, syncing, localBusy } = library;
  const steamId = library.account.status === 'ready' ? library.account.value.steamId : null;
  if (!steamId) return null;
  const shown = source === 'steam' && state.status === 'ready' && state.library.source === 'steam' ? state.library : null;

  return (
    <SettingsGroup id="group-steam-library" title="Bibliothèque Steam">
      <div className="set-row">
        <div>
          <p className="set-label">Dernière mise à jour</p>
          {!shown ? (
            <p className="muted">Ouvrez votre bibliothèque Steam pour la mettre à jour.</p>
          ) : shown.updatedAt ? (
            <p className="muted">
              {formatDateTime(shown.updatedAt)}. Trelm met à jour la liste de vos jeux à chaque ouverture.
            </p>
          ) : (
            <p className="muted">La liste de vos jeux n’a pas encore été chargée.</p>
          )}
          {shown && lastAttemptFailed(shown) && (
            <p className="set-note">
              Dernière tentative le {formatDateTime(shown.lastAttemptAt as string)} : {errorReason(shown.lastErrorKind)}.
            </p>
          )}
        </div>
        <button
          type="button"
          className="btn btn-ghost btn-sm"
          disabled={!shown}
          aria-disabled={syncing || localBusy || undefined}
          onClick={() => {
            if (!syncing && !localBusy) void library.synchronize();
          }}
        >
          <Icon name="sync" />
          {syncing ? 'Mise à jour…' : 'Mettre à jour maintenant'}
        </button>
      </div>
    </SettingsGroup>
  );
}
