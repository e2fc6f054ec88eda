// The "Suivi du temps de jeu" group: the switch of playtime tracking with what it measures, the
// history's summary and its deletion behind a confirmation. Everything comes from the tracking state.

import { useEffect, useRef, useState } from 'react';
import type { TrackingState } from '../ipc/commands';
import { formatClock, formatDateTime, formatPlaytime, formatRelativeDay, formatShortDate, pluralize } from '../formats';
import { useLibrary } from '../state/library';
import { useTracking } from '../state/tracking';
import { SettingsGroup } from './SettingsPage';
import { AlertNote, ConfirmBox } from './common';

const EXPLANATION =
  'Trelm relève le temps de jeu donné par Steam à l’ouverture, à chaque mise à jour et environ toutes les 30 minutes. Quand Trelm est fermé, rien n’est relevé : le temps joué entre-temps est compté au relevé suivant, sans date précise.';

export function momentText(date: string, now: number): string {
  return formatRelativeDay(date, now) === 'aujourd’hui' ? `aujourd’hui à ${formatClock(date)}` : `le ${formatDateTime(date, now)}`;
}

export function historySummary(value: TrackingState): string {
  if (!value.hasHistory) return 'Aucune mesure pour l’instant.';
  const parts: string[] = [];
  if (value.measuredMinutes > 0) {
    parts.push(
      `${formatPlaytime(value.measuredMinutes)} mesurées sur ${value.months} mois, pour ${value.games} ${pluralize(value.games, 'jeu', 'jeux')}.`,
    );
  }
  if (value.unknownIntervals > 0) {
    parts.push(
      `Temps inconnu pour ${value.unknownIntervals} ${pluralize(value.unknownIntervals, 'période', 'périodes')} : le compteur de Steam a baissé.`,
    );
  }
  parts.push('Ces données restent sur cet ordinateur.');
  return parts.join(' ');
}

export function confirmationText(value: TrackingState, now: number): string {
  const what = value.measuredMinutes > 0 ? `Les ${formatPlaytime(value.measuredMinutes)} mesurées` : 'Les mesures';
  const since = value.historySince ? ` depuis le ${formatShortDate(value.historySince, now)}` : '';
  return `${what}${since} seront effacées de cet ordinateur. Vos favoris, la liste des jeux et les fichiers Steam ne sont pas touchés. Cette action est définitive.`;
}

export function TrackingGroup() {
  const { account } = useLibrary();
  const tracking = useTracking();
  const [confirming, setConfirming] = useState(false);
  const openButton = useRef<HTMLButtonElement>(null);
  const confirmButton = useRef<HTMLButtonElement>(null);
  const switchButton = useRef<HTMLButtonElement>(null);
  const steamId = account.status === 'ready' ? account.value.steamId : null;

  useEffect(() => {
    if (confirming) confirmButton.current?.focus();
  }, [confirming]);

  if (!steamId) return null;
  const state = tracking.tracking;
  const now = Date.now();
  let body;
  if (state.status === 'idle' || state.status === 'loading') {
    body = (
      <p role="status" className="muted">
        Chargement du suivi…
      </p>
    );
  } else if (state.status === 'error') {
    body = (
      <div className="set-row">
        <div>
          <p className="set-label">Mesurer mon temps de jeu</p>
          <AlertNote>{state.error?.message ?? 'Trelm n’a pas pu lire l’état du suivi. Réessayez.'}</AlertNote>
        </div>
        <button type="button" className="btn btn-ghost btn-sm" onClick={tracking.retry}>
          Réessayer
        </button>
      </div>
    );
  } else {
    const value = state.value;
    const on = value.enabledSince !== null;
    const remove = async () => {
      if (await tracking.deleteHistory()) {
        setConfirming(false);
        switchButton.current?.focus();
      }
    };
    body = (
      <>
        <div className="set-row">
          <div>
            <p className="set-label" id="tracking-label">
              Mesurer mon temps de jeu
            </p>
            <p className="muted" id="tracking-text">
              {EXPLANATION}
            </p>
            {!on && value.hasHistory ? (
              <p className="set-note">Le suivi est désactivé. Les mesures déjà faites restent visibles jusqu’à ce que vous les supprimiez.</p>
            ) : null}
            {on ? (
              <p className="set-note">
                Actif depuis {momentText(value.enabledSince!, now)}.{' '}
                {value.lastReadingAt
                  ? `Dernier relevé ${momentText(value.lastReadingAt, now)}.`
                  : 'Le premier relevé aura lieu à la prochaine mise à jour de votre bibliothèque Steam.'}
              </p>
            ) : null}
          </div>
          <button
            ref={switchButton}
            type="button"
            className="switch"
            role="switch"
            aria-checked={on}
            aria-busy={tracking.pending || undefined}
            aria-labelledby="tracking-label"
            aria-describedby="tracking-text"
            onClick={() => void tracking.setEnabled(!on)}
          >
            <span className="switch-thumb" aria-hidden="true" />
          </button>
        </div>
        <div className="set-row">
          <div>
            <p className="set-label">Historique</p>
            <p className="muted">{historySummary(value)}</p>
          </div>
          {value.hasHistory ? (
            <button
              ref={openButton}
              type="button"
              className="btn btn-danger-ghost btn-sm"
              aria-expanded={confirming}
              onClick={() => setConfirming((open) => !open)}
            >
              Supprimer l’historique
            </button>
          ) : null}
        </div>
        {confirming && value.hasHistory ? (
          <ConfirmBox
            tone="danger"
            icon="alert"
            title="Supprimer tout l’historique ?"
            confirm={
              <button
                ref={confirmButton}
                type="button"
                className="btn btn-danger-ghost btn-sm"
                aria-busy={tracking.pending || undefined}
                onClick={() => void remove()}
              >
                Supprimer l’historique
              </button>
            }
            onCancel={() => {
              setConfirming(false);
              openButton.current?.focus();
            }}
          >
            <p className="muted">{confirmationText(value, now)}</p>
          </ConfirmBox>
        ) : null}
      </>
    );
  }
  return (
    <SettingsGroup id="group-tracking" title="Suivi du temps de jeu">
      {body}
    </SettingsGroup>
  );
}
