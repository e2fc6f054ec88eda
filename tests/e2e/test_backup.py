#!/usr/bin/env python3
"""The personal backup in the real window: with a library already in the store, "Exporter"
writes the file (the save dialog answered with --save-in), "Choisir un fichier" shows the preview
of another file, previews whose call is long are answered beside short calls, and "Restaurer ces
données" restores it; the page reloads and shows its success
box. Then, without a scripted answer, "Exporter" opens the window's own save dialog, titled and
attached to the main window. Exit status 1 on any failure.
"""

import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "headless"))

import backup_library  # noqa: E402
from test_scenario import build_home  # noqa: E402
from webdriver import WebDriverError, driven_window  # noqa: E402
from window_walk import STEAM_ID, Page, StepFailed, expect, walk_options  # noqa: E402


def seed(headless, env):
    """The store as a synchronised account leaves it: two games, a favourite, one collection."""
    subprocess.run([headless], input=json.dumps({"id": 1, "cmd": "get_personal_restore_revision",
                                                 "args": {"expectedSteamId": STEAM_ID}}).encode(),
                   env=env, capture_output=True, check=True, timeout=60)
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    db = sqlite3.connect(os.path.join(env["XDG_DATA_HOME"], "trelm", "trelm.db"))
    db.execute("INSERT INTO account (id, source, steam_id, active, last_success_at, last_attempt_at) "
               "VALUES (2, 'steam', ?, 1, ?, ?)", (STEAM_ID, now, now))
    db.execute("INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at) VALUES "
               "(2, 10, 'Portal', 1, 'steam-web-api', ?), (2, 20, 'Celeste', 1, 'steam-web-api', ?)", (now, now))
    db.execute("INSERT INTO player_game (account_id, app_id, playtime_minutes, source, synced_at) VALUES "
               "(2, 10, 60, 'steam-web-api', ?), (2, 20, 30, 'steam-web-api', ?)", (now, now))
    db.execute("UPDATE preference SET launch_source = 'steam' WHERE id = 1")
    db.execute("INSERT INTO favorite VALUES (2, 10)")
    db.execute("INSERT INTO collection (account_id, name, origin, kind) VALUES (2, 'Avant', 'trelm', 'classic')")
    db.commit()
    db.close()


def restored_file(path):
    backup = {"format": "trelm-personal-backup", "version": 1, "steam_id": STEAM_ID,
              "tracking_enabled_since": None, "favorites": [20, 10],
              "collections": [{"name": "Restaurée", "app_ids": [20]}], "readings": [], "baselines": [],
              "intervals": [], "resume_floors": []}
    with open(path, "w", encoding="utf-8") as f:
        f.write(backup_library.backup_text(backup))


# Calls the window reads on a worker (their message is long) mixed with short ones read at once:
# each gets its own answer.
LONG_AND_SHORT = """
const [steamId, contents] = arguments;
const done = arguments[arguments.length - 1];
const invoke = window.__TRELM_INVOKE__;
const padded = contents + ' '.repeat(100000);
const outcome = (promise) => promise.then((value) => ({value}),
    (error) => ({error: typeof error === 'string' ? error : error && error.kind}));
Promise.all([
    outcome(invoke('preview_personal_backup', {expectedSteamId: steamId, contents: padded})),
    outcome(invoke('validate_steam_id', {input: steamId})),
    outcome(invoke('preview_personal_backup', {expectedSteamId: steamId, contents: 'x'.repeat(100000)})),
    outcome(invoke('preview_personal_backup', {expectedSteamId: steamId, contents})),
    outcome(invoke('preview_personal_backup', {expectedSteamId: steamId, contents: padded + '\\u0000'})),
    outcome(invoke('preview_personal_backup', {expectedSteamId: steamId, contents: padded + '\\ud800'})),
]).then(done, (failure) => done(String(failure)));
"""


class Walk:
    def __init__(self, session, home, out, log, chosen):
        self.s = session
        self.chosen = chosen
        self.page = Page(session)
        self.home = home
        self.out = out
        self.log = log

    def row_text(self, label):
        return self.page.row_text(label) or ""

    def group_text(self):
        return self.s.execute("const h = [...document.querySelectorAll('h2')]"
                              "  .find((e) => e.textContent.trim() === 'Sauvegarde des données');"
                              "const g = h && h.closest('section');"
                              "return g ? g.innerText.replace(/\\s+/g, ' ').trim() : '';")

    def settings_show_the_backup_group(self):
        link = self.s.wait_until("the settings link", lambda: self.page.link("Réglages"), seconds=40)
        self.page.click(link)
        self.page.wait_heading("Réglages")
        self.s.wait_until("the backup group", lambda: self.page.button("Exporter"))

    def export_writes_the_file(self):
        self.page.click(self.page.button("Exporter"))
        saved = f"Sauvegarde du compte {STEAM_ID} enregistrée."
        self.s.wait_until("the export message", lambda: saved in self.group_text(), seconds=30)
        files = os.listdir(self.out)
        expect(len(files) == 1 and files[0].startswith("trelm-sauvegarde-"), f"the folder holds {files!r}")
        with open(os.path.join(self.out, files[0]), encoding="utf-8") as f:
            written = json.load(f)
        expect(written["favorites"] == [10] and written["collections"] == [{"name": "Avant", "app_ids": []}],
               f"the file holds {written!r}")
        with open(self.log, encoding="utf-8") as f:
            dialogs = [json.loads(line) for line in f]
        expect(len(dialogs) == 1 and dialogs[0]["window"] == "main" and dialogs[0]["title"] == "Enregistrer la sauvegarde",
               f"the dialogs were {dialogs!r}")

    def choosing_a_file_shows_its_preview(self):
        # Under WebDriver, WebKit hands the page's file choosers to the automation session, not to
        # the window's run-file-chooser answer: the file goes in as WebDriver gives files.
        self.s.send_keys(self.s.find("input[type=file]"), self.chosen)
        self.s.wait_until("the preview", lambda: self.page.button("Restaurer ces données"), seconds=30)
        text = self.group_text()
        expect(f"Remplacer les données du compte {STEAM_ID} ?" in text, f"the group reads {text!r}")
        expect("2 favoris, 1 collection Trelm, 0 relevé et 0 intervalle" in text, f"the group reads {text!r}")

    def long_calls_answered_beside_short_ones(self):
        with open(self.chosen, encoding="utf-8") as f:
            contents = f.read()
        preview = {"steamId": STEAM_ID, "favorites": 2, "collections": 1, "readings": 0, "intervals": 0,
                   "trackingWasEnabled": False}
        seen = self.s.execute_async(LONG_AND_SHORT, STEAM_ID, contents)
        # A NUL is kept (the file is then no backup); a lone surrogate has no UTF-8 form.
        expect(seen == [{"value": preview}, {"value": STEAM_ID}, {"error": "invalidBackup"}, {"value": preview},
                        {"error": "invalidBackup"}, {"error": "message illisible : {cmd, args} attendu"}],
               f"the calls brought {seen!r}")

    def restoring_reloads_the_page_with_its_success_box(self):
        self.page.click(self.page.button("Restaurer ces données"))
        done = f"Données restaurées pour le compte {STEAM_ID}. Le suivi a été désactivé lors de la restauration."
        self.s.wait_until("the success box", lambda: done in self.group_text(), seconds=40)
        db = sqlite3.connect(os.path.join(self.home, ".local", "share", "trelm", "trelm.db"))
        try:
            favorites = db.execute("SELECT app_id FROM favorite WHERE account_id=2 ORDER BY app_id").fetchall()
            names = db.execute("SELECT name FROM collection WHERE account_id=2").fetchall()
            revision = db.execute("SELECT restore_generation FROM backup_generation WHERE account_id=2").fetchall()
        finally:
            db.close()
        expect(favorites == [(10,), (20,)] and names == [("Restaurée",)] and revision == [(1,)],
               f"the store holds {favorites!r}, {names!r}, {revision!r}")

    STEPS = [settings_show_the_backup_group, export_writes_the_file, choosing_a_file_shows_its_preview,
             long_calls_answered_beside_short_ones, restoring_reloads_the_page_with_its_success_box]


def toplevels(env):
    """The X windows by title: {title: id}."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, env=env, check=True).stdout
    return {m.group(2): m.group(1) for m in re.finditer(r'(0x[0-9a-f]+) "([^"]*)"', tree)}


def native_dialog_opens(session, env):
    page = Page(session)
    page.click(session.wait_until("the settings link", lambda: page.link("Réglages"), seconds=40))
    page.click(session.wait_until("the export button", lambda: page.button("Exporter")))
    windows = session.wait_until("the save dialog", lambda: toplevels(env),
                                 until=lambda w: "Enregistrer la sauvegarde" in w, seconds=60)
    transient = subprocess.run(["xprop", "-id", windows["Enregistrer la sauvegarde"], "WM_TRANSIENT_FOR"],
                               capture_output=True, text=True, env=env).stdout
    owner = transient.rsplit("#", 1)[-1].strip()
    expect(int(owner, 16) == int(windows["Trelm"], 16), f"the dialog belongs to {transient!r}, not {windows['Trelm']}")


def main():
    options = walk_options(__doc__, required=("--headless",))
    failures = []
    with tempfile.TemporaryDirectory(prefix="trelm-e2e-backup-", ignore_cleanup_errors=True) as tmp:
        home = os.path.realpath(tmp)
        env = build_home(home)
        seed(options.headless, env)
        out = os.path.join(home, "sauvegardes")
        os.makedirs(out)
        log = os.path.join(home, "dialogues.log")
        chosen = os.path.join(home, "a-restaurer.json")
        restored_file(chosen)
        try:
            with driven_window(options.driver, os.path.join(options.artifacts, "webdriver-backup.log"),
                               options.window, env=env,
                               args=("--automation", "--vault", "unavailable", "--save-in", out,
                                     "--dialog-log", log, "--open-answer", chosen)) as session:
                session.set_script_timeout(30_000)
                walk = Walk(session, home, out, log, chosen)
                for step in Walk.STEPS:
                    try:
                        step(walk)
                        print(f"ok    {step.__name__}")
                    except (StepFailed, WebDriverError) as failure:
                        failures.append(step.__name__)
                        print(f"FAIL  {step.__name__}: {failure}")
                        print("      the page reads: " + (session.execute(
                            "return document.body.innerText.replace(/\\s+/g, ' ').slice(0, 1500);") or ""))
                        session.screenshot(os.path.join(options.artifacts, "backup-failure.png"))
                        break
                else:
                    session.screenshot(os.path.join(options.artifacts, "backup-restored.png"))
            if not failures:
                with driven_window(options.driver, os.path.join(options.artifacts, "webdriver-backup-dialog.log"),
                                   options.window, env=env, args=("--automation", "--vault", "unavailable")) as session:
                    try:
                        native_dialog_opens(session, env)
                        print("ok    native_dialog_opens")
                    except (StepFailed, WebDriverError) as failure:
                        failures.append("native_dialog_opens")
                        print(f"FAIL  native_dialog_opens: {failure}")
        except WebDriverError as failure:
            failures.append("session")
            print(f"FAIL  the window could not be driven: {failure}")
    if failures:
        print(f"failed: {', '.join(failures)}")
        return 1
    print("the backup walk passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
