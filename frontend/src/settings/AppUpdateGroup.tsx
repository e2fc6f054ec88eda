// The "Application Trelm" group: the installed version, the manual check, the offered version with
// its install and confirmation, and the automatic-check switch. Everything comes from the update state.

import { useEffect, useRef, useState } from 'react';
import { formatShortDate } from '../formats';
import { outcomeText, progressText, updateErrorText, useAppUpdate } from '../state/appUpdate';
import { SettingsGroup } from './SettingsPage';
import { AlertNote, ConfirmBox } from './common';

export const APP_UPDATE_SECTION = 'group-app-update';

export function AppUpdateGroup() {
  const update = useAppUpdate();
  const { status, check, install } = update;
  const [confirming, setConfirming] = useState(false);
  const checkButton = useRef<HTMLButtonElement>(null);
  const installButton = useRef<HTMLButtonElement>(null);
  const confirmButton = useRef<HTMLButtonElement>(null);
  const value = status.status === 'ready' ? status.value : null;
  const offered = check.kind === 'done' && check.result.kind === 'available' ? check.result : null;
  const working = install.kind === 'downloading' || install.kind === 'installing';

  useEffect(() => {
    if (confirming) confirmButton.current?.focus();
  }, [confirming]);

  // A failed install would otherwise leave the focus on nothing: the install button was disabled.
  useEffect(() => {
    if (install.kind !== 'error') return;
    const active = document.activeElement;
    if (!active || active === document.body) checkButton.current?.focus();
  }, [install.kind]);

  let versionText: string;
  if (status.status === 'loading') versionText = 'Lecture de la version…';
  else if (status.status === 'error')
    versionText = 'Trelm n’a pas pu lire l’état de la mise à jour. Redémarrez Trelm pour réessayer.';
  else versionText = `Trelm ${status.value.currentVersion}`;

  let checkText = '';
  if (check.kind === 'checking') checkText = 'Recherche d’une mise à jour…';
  else if (check.kind === 'done')
    checkText = check.result.kind === 'upToDate' ? 'Trelm est à jour.' : `La version ${check.result.version} est disponible.`;

  const outcome = value ? outcomeText(value.lastInstall) : null;

  return (
    <SettingsGroup id={APP_UPDATE_SECTION} title="Application Trelm" focusable>
      <div className="set-row">
        <div>
          <p className="set-label">Version installée</p>
          <p className="muted">{versionText}</p>
          {value && !value.searchSupported && (
            <p className="set-note">
              La mise à jour depuis Trelm n’est disponible que pour le paquet Debian de Trelm. Sur ce système,
              installez les nouvelles versions à la main.
            </p>
          )}
          {outcome && <p className="set-note">{outcome}</p>}
          <p className="set-note" aria-live="polite">
            {checkText}
          </p>
          {check.kind === 'error' && <AlertNote>{updateErrorText(check.error)}</AlertNote>}
          {install.kind === 'error' && !offered && <AlertNote>{updateErrorText(install.error)}</AlertNote>}
        </div>
        {value?.searchSupported && (
          <button
            ref={checkButton}
            type="button"
            className="btn btn-ghost btn-sm"
            aria-busy={check.kind === 'checking' || undefined}
            disabled={working}
            onClick={() => void update.checkNow()}
          >
            {check.kind === 'error' ? 'Réessayer' : 'Rechercher une mise à jour'}
          </button>
        )}
      </div>

      {offered && value && (
        <>
          <div className="set-row">
            <div>
              <p className="set-label">Version {offered.version}</p>
              <p className="muted">
                {offered.date ? `Publiée le ${formatShortDate(offered.date)}` : 'Date de publication non indiquée.'}
              </p>
              {offered.notes && <p className="set-note app-update-notes">{offered.notes}</p>}
              {offered.version === value.postponedVersion && (
                <p className="set-note">Vous avez reporté cette version : elle n’est plus signalée automatiquement.</p>
              )}
              {!value.installSupported && (
                <p className="set-note">L’installation depuis Trelm n’est possible qu’avec le paquet Debian de Trelm.</p>
              )}
              {install.kind === 'downloading' && (
                <>
                  <p className="set-note">{progressText(install.version, install.downloaded, install.total)}</p>
                  <p className="sr-only" aria-live="polite">
                    Téléchargement de la version {install.version} en cours.
                  </p>
                </>
              )}
              <p className="set-note" aria-live="polite">
                {install.kind === 'installing'
                  ? 'Signature vérifiée. Ouverture de l’installateur : Trelm va se fermer.'
                  : ''}
              </p>
              {install.kind === 'error' && (
                <AlertNote>
                  {updateErrorText(install.error)} La version {value.currentVersion} reste installée.
                </AlertNote>
              )}
            </div>
            {value.installSupported && (
              <button
                ref={installButton}
                type="button"
                className="btn btn-ghost btn-sm"
                aria-busy={working || undefined}
                aria-expanded={confirming}
                disabled={working}
                onClick={() => setConfirming((open) => !open)}
              >
                Installer la version {offered.version}
              </button>
            )}
          </div>
          {confirming && (
            <ConfirmBox
              icon="info"
              title={`Installer la version ${offered.version} ?`}
              confirm={
                <button
                  ref={confirmButton}
                  type="button"
                  className="btn btn-primary btn-sm"
                  onClick={() => {
                    setConfirming(false);
                    installButton.current?.focus();
                    void update.installVersion(offered.version);
                  }}
                >
                  Fermer Trelm et installer
                </button>
              }
              onCancel={() => {
                setConfirming(false);
                installButton.current?.focus();
              }}
            >
              <p className="muted">
                Trelm télécharge la version et vérifie sa signature, puis se ferme pour laisser le gestionnaire de
                paquets l’installer : votre mot de passe d’administrateur vous sera demandé. Trelm redémarre à la fin.
                Vos données et vos clés ne sont pas dans le dossier du programme : l’installation ne les remplace pas.
                Si l’installation n’aboutit pas, Trelm vous le dira à son prochain lancement.
              </p>
            </ConfirmBox>
          )}
        </>
      )}

      {value?.searchSupported && (
        <div className="set-row">
          <div>
            <p className="set-label" id="auto-check-label">
              Rechercher les mises à jour automatiquement
            </p>
            <p className="muted" id="auto-check-text">
              À l’ouverture, puis toutes les 24 heures tant qu’il reste ouvert, Trelm demande au site de Trelm si une
              nouvelle version existe. Rien n’est installé sans votre accord.
            </p>
            {value.autoCheck === null && (
              <p className="set-note">Trelm n’a pas pu lire ce réglage : aucune recherche automatique n’est faite.</p>
            )}
            {update.autoCheckError && <AlertNote>{update.autoCheckError}</AlertNote>}
          </div>
          <button
            type="button"
            className="switch"
            role="switch"
            aria-checked={value.autoCheck === true}
            aria-busy={update.savingAutoCheck || undefined}
            aria-labelledby="auto-check-label"
            aria-describedby="auto-check-text"
            onClick={() => {
              if (update.savingAutoCheck) return;
              void update.setAutoCheck(value.autoCheck !== true);
            }}
          >
            <span className="switch-thumb" aria-hidden="true" />
          </button>
        </div>
      )}
    </SettingsGroup>
  );
}
