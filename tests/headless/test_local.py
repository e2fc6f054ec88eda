#!/usr/bin/env python3
"""The local Steam installation through trelm-headless: choosing the Steam folder, the local
status the page reads back, and opening games and their pages, both with --opener-log and with
the desktop's own handler found through GIO in a private XDG desktop. Every Steam folder is a
fixture built by hand in a temporary HOME."""
import json
import os
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from keys_driver import Headless  # noqa: E402
import harness  # noqa: E402

HEADLESS = None
STEAM_ID = "76561197960265729"
INVALID_DIRECTORY = {"kind": "invalidSteamDirectory",
                     "message": "Ce dossier ne convient pas. Choisissez le dossier principal de Steam, celui qui "
                                "contient steamapps et son fichier de bibliothèques."}
UNHANDLED = {"kind": "steamLinkUnhandled",
             "message": "Aucune application n’ouvre les liens Steam sur cet ordinateur. Installez Steam, puis "
                        "réessayez."}
BROWSER = {"kind": "browserOpenFailed",
           "message": "Vérifiez qu’un navigateur par défaut est configuré, puis réessayez."}
LINKS = ["steam://run/440", "steam://nav/games/details/440", "https://store.steampowered.com/app/440/"]


def run(home, requests, *options, env_extra=None):
    """Sends the requests one at a time, each after the previous answer (a folder change and the
    status read after it must not overlap); returns (answers by id from 0, stderr)."""
    shell = Headless(HEADLESS, home, *options, env_extra=env_extra, session_bus=False)
    by_id = {}
    for i, request in enumerate(requests):
        answer = shell.call(request["cmd"], request.get("args"))
        answer["id"] = i
        by_id[i] = answer
    return by_id, shell.close()


def library_list(library):
    return ('"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"%s"\n\t\t"apps"\n\t\t{\n\t\t}\n\t}\n}\n' % library)


def make_steam_folder(root):
    os.makedirs(os.path.join(root, "steamapps"), exist_ok=True)
    with open(os.path.join(root, "steamapps", "libraryfolders.vdf"), "w") as f:
        f.write(library_list(root))


def directory(value):
    return {"cmd": "set_local_steam_directory", "args": {"directory": value}}


def status(expected=STEAM_ID):
    return {"cmd": "get_local_steam_status", "args": {"expectedSteamId": expected}}


def open_link(target, app_id=440):
    return {"cmd": "open_steam_link", "args": {"expectedSteamId": STEAM_ID, "appId": app_id, "target": target}}


def db_path(data_home):
    return os.path.join(data_home, "trelm", "trelm.db")


def seed(data_home, *statements):
    db = sqlite3.connect(db_path(data_home))
    for statement in statements:
        db.execute(statement)
    db.commit()
    db.close()


def stored_choice(data_home):
    db = sqlite3.connect(db_path(data_home))
    row = db.execute("SELECT path, choice_generation FROM steam_local_config").fetchone()
    db.close()
    return row


ACTIVE = f"INSERT INTO account (id, source, steam_id, active, last_success_at) " \
         f"VALUES (2, 'steam', '{STEAM_ID}', 1, '2024-05-01T12:00:00Z')"
GAMES = ["INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at) VALUES "
         "(2, 440, 'Team Fortress 2', 1, 'steam-web-api', 'x'), (2, 570, 'Dota 2', 1, 'steam-web-api', 'x')",
         "INSERT INTO installation (account_id, app_id, installed, source, checked_at) VALUES "
         "(2, 440, 1, 'steam-local', 'x'), (2, 570, 0, 'steam-local', 'x')"]


class SteamFolderChoice(unittest.TestCase):
    def test_a_folder_and_a_link_to_it_are_stored_as_the_final_path(self):
        with tempfile.TemporaryDirectory() as home:
            home = os.path.realpath(home)
            real = os.path.join(home, "Steam")
            make_steam_folder(real)
            os.makedirs(os.path.join(home, ".steam"))
            os.symlink(real, os.path.join(home, ".steam", "steam"))
            data = os.path.join(home, ".local", "share")
            by_id, err = run(home, [directory(os.path.join(home, ".steam", "steam")), status(None),
                                    directory(real + "/"), directory(home + "//Steam/."), status(None)])
            self.assertEqual([by_id[i] for i in range(5)],
                             [{"id": 0, "ok": None},
                              {"id": 1, "ok": {"manual": True, "state": None, "checkedAt": None}},
                              {"id": 2, "ok": None}, {"id": 3, "ok": None},
                              {"id": 4, "ok": {"manual": True, "state": None, "checkedAt": None}}])
            self.assertEqual(err, "")
            self.assertEqual(stored_choice(data), (real, 1), "other spellings of the same folder raise nothing")
            by_id, _ = run(home, [directory(None), status(None), directory(None)])
            self.assertEqual(by_id[1]["ok"], {"manual": False, "state": None, "checkedAt": None})
            self.assertEqual(stored_choice(data), (None, 2))

    def test_each_unusable_folder_is_refused_and_nothing_changes(self):
        with tempfile.TemporaryDirectory() as home:
            home = os.path.realpath(home)
            kept = os.path.join(home, "Kept")
            make_steam_folder(kept)
            os.makedirs(os.path.join(home, "empty"))
            make_steam_folder(os.path.join(home, "real"))
            os.makedirs(os.path.join(home, "linked"))
            os.symlink(os.path.join(home, "real", "steamapps"), os.path.join(home, "linked", "steamapps"))
            with open(os.path.join(home, "a-file"), "w") as f:
                f.write("not a folder")
            cases = [(os.path.join(home, "empty"), "not a Steam folder"),
                     (os.path.join(home, "linked"), "a linked steamapps"),
                     (os.path.join(home, "a-file"), "a file"),
                     ("Kept", "not absolute"),
                     ("", "empty")]
            by_id, _ = run(home, [directory(kept)] + [directory(path) for path, _ in cases])
            self.assertEqual(by_id[0], {"id": 0, "ok": None})
            for i, (_, why) in enumerate(cases, start=1):
                with self.subTest(why):
                    self.assertEqual(by_id[i], {"id": i, "error": INVALID_DIRECTORY})
            self.assertEqual(stored_choice(os.path.join(home, ".local", "share")), (kept, 1))


class LocalStatus(unittest.TestCase):
    def test_the_four_states_and_the_manual_flag(self):
        with tempfile.TemporaryDirectory() as home:
            data = os.path.join(home, ".local", "share")
            by_id, _ = run(home, [status()])
            self.assertEqual(by_id[0]["error"]["kind"], "steamNotConfigured")
            seed(data, ACTIVE)
            by_id, _ = run(home, [status(), status("pas un identifiant")])
            self.assertEqual(by_id[0]["ok"], {"manual": False, "state": None, "checkedAt": None})
            self.assertEqual(by_id[1]["error"], {"kind": "accountChanged",
                                                 "message": "Le compte a changé. Réessayez pour le compte actuel."})
            for state in ("complete", "partial", "notFound", "unavailable"):
                with self.subTest(state):
                    seed(data, f"INSERT OR REPLACE INTO steam_local_status VALUES (2, '{state}', "
                               "'2024-05-01T12:00:00Z')")
                    by_id, _ = run(home, [status()])
                    self.assertEqual(by_id[0]["ok"], {"manual": False, "state": state,
                                                      "checkedAt": "2024-05-01T12:00:00Z"})
            seed(data, "UPDATE steam_local_status SET status = 'complete'")
            steam = os.path.join(home, "Steam")
            make_steam_folder(steam)
            by_id, _ = run(home, [directory(steam), status()])
            self.assertEqual(by_id[1]["ok"], {"manual": True, "state": "partial",
                                              "checkedAt": "2024-05-01T12:00:00Z"})


class OpenWithLog(unittest.TestCase):
    def test_the_log_receives_exactly_the_three_links(self):
        with tempfile.TemporaryDirectory() as home:
            data = os.path.join(home, ".local", "share")
            log = os.path.join(home, "liens.txt")
            run(home, [status(None)])
            seed(data, ACTIVE, *GAMES)
            by_id, err = run(home, [open_link("run"), open_link("details"), open_link("store"),
                                    open_link("run", 570), open_link("details", 12), open_link("run", 0),
                                    open_link("launch")], "--opener-log", log)
            self.assertEqual([by_id[i].get("ok", "absent") for i in range(3)], [None, None, None])
            self.assertEqual([by_id[i]["error"]["kind"] for i in (3, 4, 5)],
                             ["gameNotInstalled", "gameUnavailable", "invalidAppId"])
            self.assertEqual(by_id[6]["error"], "invalid args `target` for command `open_steam_link`: unknown "
                                                "variant `launch`, expected one of `run`, `details`, `store`")
            self.assertEqual(err, "")
            with open(log) as f:
                self.assertEqual(f.read(), "".join(link + "\n" for link in LINKS))


class OpenWithTheDesktop(unittest.TestCase):
    """No --opener-log: the link goes through GIO to whatever this private desktop registers."""

    def desktop(self, home, schemes):
        data = os.path.join(home, "xdg-data")
        config = os.path.join(home, "xdg-config")
        empty = os.path.join(home, "empty")
        for folder in (os.path.join(data, "applications"), config, empty):
            os.makedirs(folder, exist_ok=True)
        handler = os.path.join(home, "handler.sh")
        # Writes the one argument it got, so the test sees exactly what arrived.
        with open(handler, "w") as f:
            f.write('#!/bin/sh\nprintf \'%s\\n\' "$1" >> "' + os.path.join(home, "received") + '"\n')
        os.chmod(handler, 0o700)
        lines = ["[Default Applications]"]
        for scheme in schemes:
            with open(os.path.join(data, "applications", f"trelm-test-{scheme}.desktop"), "w") as f:
                f.write(f"[Desktop Entry]\nType=Application\nName={scheme}\nExec={handler} %u\n"
                        f"MimeType=x-scheme-handler/{scheme};\nNoDisplay=true\n")
            lines.append(f"x-scheme-handler/{scheme}=trelm-test-{scheme}.desktop")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("\n".join(lines) + "\n")
        return data, {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config, "XDG_DATA_DIRS": empty,
                      "XDG_CONFIG_DIRS": empty, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}

    def received(self, home, count):
        """The lines the handler wrote, once there are `count` of them (bounded wait)."""
        path = os.path.join(home, "received")
        lines = []
        for _ in range(1000):
            if os.path.exists(path):
                with open(path) as f:
                    lines = f.read().splitlines()
                if len(lines) >= count:
                    break
            time.sleep(0.01)
        return lines

    def test_a_registered_handler_receives_exactly_the_link(self):
        with tempfile.TemporaryDirectory() as home:
            data, env = self.desktop(home, ["steam", "https"])
            run(home, [status(None)], env_extra=env)
            seed(data, ACTIVE, *GAMES)
            by_id, err = run(home, [open_link(t) for t in ("run", "details", "store")], env_extra=env)
            self.assertEqual([by_id[i] for i in range(3)], [{"id": i, "ok": None} for i in range(3)])
            self.assertEqual(err, "")
            self.assertEqual(sorted(self.received(home, 3)), sorted(LINKS))

    def test_without_a_handler_the_page_is_told_and_the_refusal_logged(self):
        with tempfile.TemporaryDirectory() as home:
            data, env = self.desktop(home, [])
            run(home, [status(None)], env_extra=env)
            seed(data, ACTIVE, *GAMES)
            by_id, err = run(home, [open_link(t) for t in ("run", "details", "store")], env_extra=env)
            self.assertEqual([by_id[i] for i in range(3)],
                             [{"id": 0, "error": UNHANDLED}, {"id": 1, "error": UNHANDLED},
                              {"id": 2, "error": BROWSER}])
            self.assertEqual(err, "trelm : ouverture refusée par le système : HandlerMissing\n" * 3)
            self.assertFalse(os.path.exists(os.path.join(home, "received")))


if __name__ == "__main__":
    harness.main()
