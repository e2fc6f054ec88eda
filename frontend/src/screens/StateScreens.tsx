// The full-page screens the library route shows instead of the library: first start, loading, the
// error screens by kind with their diagnostic list, and the empty account.

import { useId, type FormEvent, type ReactNode } from 'react';
import { Link } from 'react-router';
import type { CommandError, Library } from '../ipc/commands';
import { Icon } from '../components/Icon';
import { formatCount } from '../formats';
import { useLibrary } from '../state/library';
import { ApiKeyInput, FormError, SecureStorePrompt, SteamIdInput, useKeyForm } from './keyForm';
import { SteamFolderChooser } from './SteamFolderChooser';

export function StateScreen({
  title,
  lede,
  role,
  details,
  actions,
}: {
  title: string;
  lede: ReactNode;
  role?: 'alert' | 'status';
  details?: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <section className="state-screen" aria-labelledby="state-title">
      <h1 id="state-title" className="state-title">
        {title}
      </h1>
      <p className="lede" role={role}>
        {lede}
      </p>
      {details}
      {actions && <div className="actions">{actions}</div>}
    </section>
  );
}

// ---------------------------------------------------------------------------------------------
// Buttons of these screens

export function DemoButton({ primary = false }: { primary?: boolean }) {
  const { demoAvailable, openDemo } = useLibrary();
  if (!demoAvailable) return null;
  return (
    <button type="button" className={primary ? 'btn btn-primary' : 'btn btn-ghost'} onClick={openDemo}>
      Ouvrir la démo
    </button>
  );
}

function RetryButton({ primary = true }: { primary?: boolean }) {
  const { retry } = useLibrary();
  return (
    <button type="button" className={primary ? 'btn btn-primary' : 'btn btn-ghost'} onClick={retry}>
      Réessayer
    </button>
  );
}

function ShowInstalledButton({ count }: { count: number }) {
  const { showInstalled } = useLibrary();
  return (
    <button type="button" className="btn btn-primary" onClick={showInstalled}>
      {count === 1 ? 'Voir le jeu installé' : `Voir les ${formatCount(count)} jeux installés`}
    </button>
  );
}

function LoadButton() {
  const { synchronize, syncing } = useLibrary();
  return (
    <button type="button" className="btn btn-primary" disabled={syncing} onClick={() => void synchronize()}>
      Charger mes jeux
    </button>
  );
}

// ---------------------------------------------------------------------------------------------
// Setup

export const WEB_API_KEY_ADDRESS = 'https://steamcommunity.com/dev/apikey';

export function SetupScreen() {
  const { demoAvailable } = useLibrary();
  return (
    <StateScreen
      title="Bienvenue dans Trelm"
      lede="Trelm affiche les jeux que Steam lui donne pour votre compte et demande à Steam de les ouvrir."
      details={
        <div className={demoAvailable ? 'setup' : 'setup setup-single'}>
          <div className="setup-main">
            <h2 className="h2">Connecter votre compte Steam</h2>
            <SetupForm />
          </div>
          {demoAvailable && (
            <div className="setup-alt">
              <h2 className="h2">Essayer sans compte</h2>
              <p className="muted">La démo montre des jeux inventés. Elle n’utilise aucun compte.</p>
              <DemoButton />
              <p className="setup-note muted small">
                Si les détails de jeu de votre profil Steam sont privés, Trelm verra moins de jeux et moins de données,
                comme le temps de jeu ou les succès. Vous n’avez pas besoin de rendre ces détails publics.
              </p>
            </div>
          )}
        </div>
      }
    />
  );
}

function SetupForm() {
  const { accountConnected } = useLibrary();
  const form = useKeyForm('connect', accountConnected);
  const id = useId();
  const prompt = form.vaultPrompt;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void form.submit();
  };
  return (
    <form noValidate onSubmit={submit} aria-busy={form.busy || undefined}>
      <fieldset disabled={prompt !== null}>
        <ol className="setup-steps">
          <li>
            <span className="step-n" aria-hidden="true">
              1
            </span>
            <div>
              <p>
                <strong>Dossier Steam</strong>
              </p>
              <p className="muted">Trelm cherchera Steam aux emplacements habituels.</p>
            </div>
          </li>
          <li>
            <span className="step-n" aria-hidden="true">
              2
            </span>
            <div>
              <label htmlFor={`${id}-id`}>Identifiant Steam</label>
              <p className="muted" id={`${id}-id-help`}>
                Le numéro à 17 chiffres de votre profil, ou l’adresse de la page de profil.
              </p>
              <SteamIdInput form={form} id={`${id}-id`} helpId={`${id}-id-help`} />
            </div>
          </li>
          <li>
            <span className="step-n" aria-hidden="true">
              3
            </span>
            <div>
              <label htmlFor={`${id}-key`}>Clé Web API</label>
              <p className="muted" id={`${id}-key-help`}>
                Trelm la range dans le coffre sécurisé du système et ne l’utilise que pour interroger Steam. Gardez-la
                secrète. Trelm ne demande jamais votre mot de passe Steam.
              </p>
              <ApiKeyInput form={form} id={`${id}-key`} helpId={`${id}-key-help`} />
              <p className="muted">
                Pour en obtenir une, ouvrez <code>{WEB_API_KEY_ADDRESS}</code> dans votre navigateur.
              </p>
            </div>
          </li>
        </ol>
        {form.error?.field === 'form' && <FormError message={form.error.message} />}
        {prompt === null && (
          <div className="actions">
            <button type="submit" className="btn btn-primary">
              Connecter
            </button>
          </div>
        )}
      </fieldset>
      {prompt && (
        <SecureStorePrompt
          steamId={prompt.steamId}
          busy={form.busy}
          onKeep={() => void form.keepInMemory()}
          onCancel={form.cancel}
        />
      )}
    </form>
  );
}

// ---------------------------------------------------------------------------------------------
// Loading

export function LoadingScreen() {
  return (
    <section className="loading" aria-busy="true">
      <div role="status">
        <h1 className="h2">
          <span className="spin" aria-hidden="true" />
          Chargement de votre bibliothèque
        </h1>
      </div>
      <div className="grid sk-grid" aria-hidden="true">
        {Array.from({ length: 14 }, (_, index) => (
          <div key={index} className="sk" />
        ))}
      </div>
    </section>
  );
}

// ---------------------------------------------------------------------------------------------
// Errors

function installedCount(library: Library | undefined): number {
  return library ? library.games.filter((game) => game.installed === true).length : 0;
}

type Check = { ok: boolean; text: string };

export function diagnosticChecks(kind: string | null, localState: string | null | undefined, installed: number): Check[] {
  const checks: Check[] = [];
  if ((localState === 'complete' || localState === 'partial') && installed > 0) {
    checks.push({
      ok: true,
      text:
        installed === 1
          ? 'Steam est installé : 1 jeu trouvé sur cet ordinateur'
          : `Steam est installé : ${formatCount(installed)} jeux trouvés sur cet ordinateur`,
    });
  } else if (localState === 'notFound') {
    checks.push({ ok: false, text: 'Steam n’a pas été trouvé sur cet ordinateur' });
  } else if (localState === 'unavailable') {
    checks.push({ ok: false, text: 'Les fichiers Steam n’ont pas pu être analysés' });
  }
  if (kind === 'gamesNotVisible') {
    checks.push({ ok: true, text: 'Steam a accepté la clé Web API' });
    checks.push({ ok: false, text: 'Steam n’a fourni aucun jeu pour ce compte' });
  } else if (kind === 'steamAccessDenied') {
    checks.push({ ok: false, text: 'Steam a refusé l’accès aux jeux de ce compte' });
  }
  return checks;
}

export function DiagnosticList({ checks }: { checks: Check[] }) {
  if (checks.length === 0) return null;
  return (
    <ul className="diagnostic" aria-label="Diagnostic">
      {checks.map((check) => (
        <li key={check.text} className={check.ok ? 'is-ok' : 'is-warn'}>
          <Icon name={check.ok ? 'check' : 'alert'} />
          <span>
            <span className="sr-only">{check.ok ? 'Constaté : ' : 'Problème : '}</span>
            {check.text}
          </span>
        </li>
      ))}
    </ul>
  );
}

const NOT_VISIBLE = {
  gamesNotVisible: {
    lede: 'Steam a répondu, mais sans liste de jeux. Cela arrive si la bibliothèque est vide, si les détails de jeu du profil sont privés ou si l’identifiant n’est pas le bon. Steam ne permet pas de savoir lequel de ces cas s’applique.',
    link: 'Changer d’identifiant',
  },
  steamAccessDenied: {
    lede: 'Steam a refusé l’accès aux jeux de ce compte sans en donner la raison. Vérifiez l’identifiant et la clé Web API dans les réglages de Trelm, et la visibilité du profil dans Steam.',
    link: 'Vérifier le compte',
  },
};

export function LibraryErrorScreen({ error, fallback }: { error: CommandError | null; fallback?: Library }) {
  const { demoAvailable, localStatus, retry } = useLibrary();
  const installed = installedCount(fallback);
  const kind = error?.kind ?? null;

  if (kind === 'gamesNotVisible' || kind === 'steamAccessDenied') {
    const texts = NOT_VISIBLE[kind];
    return (
      <StateScreen
        title="Trelm ne voit pas vos jeux"
        lede={texts.lede}
        role="alert"
        details={<DiagnosticList checks={diagnosticChecks(kind, localStatus?.state, installed)} />}
        actions={
          <>
            {installed > 0 && <ShowInstalledButton count={installed} />}
            <RetryButton primary={installed === 0} />
            <Link className="btn btn-ghost" to="/reglages">
              {texts.link}
            </Link>
            <DemoButton />
          </>
        }
      />
    );
  }

  if (kind === 'notSynced') {
    return (
      <StateScreen
        title="Compte Steam connecté"
        lede="Chargez vos jeux. Trelm ne reçoit que ceux que Steam lui donne : certains peuvent manquer."
        role="status"
        actions={
          <>
            <LoadButton />
            <DemoButton />
            <Link className="btn btn-ghost" to="/reglages">
              Réglages
            </Link>
          </>
        }
      />
    );
  }

  if (kind === 'steamNotFound') {
    return (
      <StateScreen
        title="Steam introuvable"
        lede="Trelm n’a pas trouvé Steam aux emplacements habituels. Sans Steam, il ne peut ni voir vos jeux installés, ni les lancer."
        role="alert"
        actions={
          <>
            <SteamFolderChooser showErrorWhileClosed onSaved={retry} />
            <DemoButton />
          </>
        }
      />
    );
  }

  const lede =
    error?.message ??
    (demoAvailable
      ? 'Une erreur inattendue s’est produite. Réessayez, ou ouvrez la démo.'
      : 'Une erreur inattendue s’est produite. Réessayez.');
  return (
    <StateScreen
      title="Impossible d’afficher la bibliothèque"
      lede={lede}
      role="alert"
      actions={
        <>
          {installed > 0 && <ShowInstalledButton count={installed} />}
          <RetryButton primary={installed === 0} />
          <DemoButton />
        </>
      }
    />
  );
}

// ---------------------------------------------------------------------------------------------
// Empty account

export function EmptyAccountScreen() {
  const { demoAvailable } = useLibrary();
  return (
    <StateScreen
      title="Aucun jeu dans ce compte"
      lede="Steam a répondu avec une liste vide. Il ne permet pas toujours de distinguer un compte sans jeu d’un compte dont les jeux sont inaccessibles."
      actions={
        demoAvailable ? (
          <DemoButton primary />
        ) : (
          <Link className="btn btn-ghost" to="/reglages">
            Vérifier le compte
          </Link>
        )
      }
    />
  );
}
