// The "Application Trelm" group: status texts, the manual check, the offered version with its
// confirmation and install, and the automatic-check switch.

import { fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { deferred, fail, refuse, sendChannel, settle, type Script } from '../test/fakeBridge';
import { UPDATE_STATUS, renderPage, setUpPageTests, steamScript } from '../test/renderPage';

setUpPageTests();

const AVAILABLE = { kind: 'available', version: '0.5.0', date: '2026-12-01T09:00:00Z', notes: 'Corrections.\nNouvelles jaquettes.' };

const updates = () => screen.getByRole('region', { name: 'Application Trelm' });

async function renderUpdates(extra: Script = {}) {
  return renderPage('/reglages', steamScript(extra));
}

describe('installed version row', () => {
  it.each<[string, unknown, string[], boolean]>([
    ['a status read failure', refuse(), ['Trelm n’a pas pu lire l’état de la mise à jour. Redémarrez Trelm pour réessayer.'], false],
    ['a supported status', UPDATE_STATUS, ['Trelm 0.4.0'], true],
    [
      'a system without search',
      { ...UPDATE_STATUS, searchSupported: false },
      ['Trelm 0.4.0', 'La mise à jour depuis Trelm n’est disponible que pour le paquet Debian de Trelm. Sur ce système, installez les nouvelles versions à la main.'],
      false,
    ],
    [
      'a failed last install',
      { ...UPDATE_STATUS, lastInstall: { kind: 'notInstalled', version: '0.4.1', current: '0.4.0' } },
      ['Trelm 0.4.0', 'La mise à jour vers la version 0.4.1 n’a pas été installée. La version 0.4.0 est toujours installée : vous pouvez réessayer depuis les réglages.'],
      true,
    ],
  ])('%s', async (_what, status, texts, button) => {
    await renderUpdates({ get_app_update_status: status });
    const row = updates().querySelector('.set-row > div')!;
    expect([...row.querySelectorAll('p:not(.set-label)')].map((p) => p.textContent).filter(Boolean)).toEqual(texts);
    expect(within(updates()).queryByRole('button', { name: 'Rechercher une mise à jour' }) !== null).toBe(button);
    expect(within(updates()).queryByRole('switch') !== null).toBe(button);
  });

  it('reads "Lecture de la version…" while the status loads', async () => {
    await renderUpdates({ get_app_update_status: () => new Promise(() => {}) });
    expect(updates().textContent).toContain('Lecture de la version…');
  });
});

describe('manual check', () => {
  it.each<[string, unknown, string, string]>([
    ['up to date', { kind: 'upToDate' }, 'Trelm est à jour.', 'Rechercher une mise à jour'],
    ['a new version', AVAILABLE, 'La version 0.5.0 est disponible.', 'Rechercher une mise à jour'],
    ['a failure', fail('updateNetwork', 'Le site de Trelm ne répond pas.'), '', 'Réessayer'],
  ])('%s', async (_what, answer, live, button) => {
    const check = deferred();
    const { bridge } = await renderUpdates({ check_app_update: () => check.promise });
    const search = within(updates()).getByRole('button', { name: 'Rechercher une mise à jour' });
    fireEvent.click(search);
    fireEvent.click(search);
    await settle();
    expect(bridge.count('check_app_update')).toBe(1);
    expect(search.getAttribute('aria-busy')).toBe('true');
    const region = updates().querySelector('[aria-live="polite"]')!;
    expect(region.textContent).toBe('Recherche d’une mise à jour…');
    check.resolve(answer);
    await settle();
    expect(region.textContent).toBe(live);
    expect(within(updates()).getByRole('button', { name: button })).toBeTruthy();
    if (button === 'Réessayer') expect(within(updates()).getByRole('alert').textContent).toBe('Le site de Trelm ne répond pas.');
  });
});

describe('offered version', () => {
  async function offer(extra: Script = {}) {
    const rendered = await renderUpdates({ check_app_update: AVAILABLE, ...extra });
    fireEvent.click(within(updates()).getByRole('button', { name: 'Rechercher une mise à jour' }));
    await settle();
    return rendered;
  }

  it('shows the version, its date, notes and the postponed note', async () => {
    await offer({ get_app_update_status: { ...UPDATE_STATUS, postponedVersion: '0.5.0' } });
    const group = updates();
    expect(group.textContent).toContain('Version 0.5.0');
    expect(group.textContent).toContain('Publiée le 1 déc.');
    expect(group.querySelector('.app-update-notes')!.textContent).toBe('Corrections.\nNouvelles jaquettes.');
    expect(group.textContent).toContain('Vous avez reporté cette version : elle n’est plus signalée automatiquement.');
  });

  it('without a date and without install support says so and offers no install', async () => {
    await offer({
      check_app_update: { ...AVAILABLE, date: null, notes: null },
      get_app_update_status: { ...UPDATE_STATUS, installSupported: false },
    });
    expect(updates().textContent).toContain('Date de publication non indiquée.');
    expect(updates().textContent).toContain('L’installation depuis Trelm n’est possible qu’avec le paquet Debian de Trelm.');
    expect(within(updates()).queryByRole('button', { name: 'Installer la version 0.5.0' })).toBeNull();
  });

  it('the confirmation opens on its primary button and Annuler returns to the install button', async () => {
    const { bridge } = await offer();
    const install = within(updates()).getByRole('button', { name: 'Installer la version 0.5.0' });
    fireEvent.click(install);
    await settle();
    const confirm = within(updates()).getByRole('alert');
    expect(confirm.textContent).toContain('Installer la version 0.5.0 ?');
    expect(confirm.textContent).toContain('le gestionnaire de paquets l’installer : votre mot de passe d’administrateur');
    expect(confirm.textContent).toContain('Trelm redémarre à la fin.');
    expect(document.activeElement?.textContent).toBe('Fermer Trelm et installer');
    fireEvent.click(within(confirm).getByRole('button', { name: 'Annuler' }));
    await settle();
    expect(within(updates()).queryByRole('alert')).toBeNull();
    expect(document.activeElement).toBe(install);
    expect(bridge.count('install_app_update')).toBe(0);
  });

  it('installs with progress, then shows the failure and that the current version stays', async () => {
    const call = deferred();
    const { bridge } = await offer({ install_app_update: () => call.promise });
    fireEvent.click(within(updates()).getByRole('button', { name: 'Installer la version 0.5.0' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Fermer Trelm et installer' }));
    await settle();
    const args = bridge.last('install_app_update')!;
    expect(args.version).toBe('0.5.0');
    expect(String(args.onEvent)).toMatch(/^__CHANNEL__:\d+$/);
    const install = within(updates()).getByRole('button', { name: 'Installer la version 0.5.0' }) as HTMLButtonElement;
    expect(install.disabled).toBe(true);
    expect(updates().textContent).toContain('Téléchargement de la version 0.5.0 en cours.');

    sendChannel(args.onEvent, { index: 0, message: { kind: 'progress', downloaded: 2_500_000, total: null } });
    await settle();
    expect(updates().textContent).toContain('Téléchargement de la version 0.5.0 : 2,5 Mo reçus.');
    sendChannel(args.onEvent, { index: 1, message: { kind: 'progress', downloaded: 5_000_000, total: 10_000_000 } });
    await settle();
    expect(updates().textContent).toContain('Téléchargement de la version 0.5.0 : 50\u00a0%.');
    sendChannel(args.onEvent, { index: 2, message: { kind: 'installing' } });
    await settle();
    expect(updates().textContent).toContain('Signature vérifiée. Ouverture de l’installateur : Trelm va se fermer.');

    call.resolve(fail('updateSignature', 'La signature de la mise à jour ne correspond pas.'));
    await settle();
    expect(within(updates()).getByRole('alert').textContent).toBe(
      'La signature de la mise à jour ne correspond pas. La version 0.4.0 reste installée.',
    );
    expect(install.disabled).toBe(false);
  });
});

describe('automatic checks switch', () => {
  it.each<[string, boolean | null, boolean, boolean]>([
    ['off', false, false, true],
    ['on', true, true, false],
    ['unreadable', null, false, true],
  ])('%s: checked = %s, a click asks %s', async (_what, autoCheck, checked, asked) => {
    const { bridge } = await renderUpdates({
      get_app_update_status: { ...UPDATE_STATUS, autoCheck },
      check_app_update: { kind: 'upToDate' },
      set_app_update_auto_check: asked,
    });
    const toggle = within(updates()).getByRole('switch', { name: 'Rechercher les mises à jour automatiquement' });
    expect(toggle.getAttribute('aria-checked')).toBe(String(checked));
    expect(updates().textContent.includes('Trelm n’a pas pu lire ce réglage : aucune recherche automatique n’est faite.')).toBe(
      autoCheck === null,
    );
    fireEvent.click(toggle);
    await settle();
    expect(bridge.last('set_app_update_auto_check')).toEqual({ enabled: asked });
    expect(toggle.getAttribute('aria-checked')).toBe(String(asked));
  });

  it('ignores clicks while saving and shows a failure', async () => {
    const save = deferred();
    const { bridge } = await renderUpdates({ set_app_update_auto_check: () => save.promise });
    const toggle = within(updates()).getByRole('switch');
    fireEvent.click(toggle);
    await settle();
    expect(toggle.getAttribute('aria-busy')).toBe('true');
    fireEvent.click(toggle);
    await settle();
    expect(bridge.count('set_app_update_auto_check')).toBe(1);
    save.resolve(fail('storage', 'Données illisibles.'));
    await settle();
    expect(within(updates()).getByRole('alert').textContent).toBe('Réglage non enregistré. Données illisibles.');
  });
});
