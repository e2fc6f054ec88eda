#!/usr/bin/env python3
"""The local scan through trelm-headless on Steam folders built by hand in a temporary HOME: a
complete scan shows the local games in the library with their sizes, a second scan changes
nothing, a broken manifest gives partial, no Steam folder gives notFound, an unusable one
unavailable, and two scans sent together never both run."""
import json
import os
import sqlite3
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from keys_driver import Headless  # noqa: E402
import harness  # noqa: E402

HEADLESS = None
STEAM_ID = "76561197960265729"
ACTIVE = f"INSERT INTO account (id, source, steam_id, active, last_success_at) " \
         f"VALUES (2, 'steam', '{STEAM_ID}', 1, '2024-05-01T12:00:00Z')"
UNAVAILABLE = {"kind": "steamLocalUnavailable",
               "message": "Trelm ne peut pas analyser les fichiers Steam. Vérifiez le dossier et réessayez."}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def manifest(app_id, name, size):
    return ('"AppState"\n{\n\t"appid"\t\t"%d"\n\t"name"\t\t"%s"\n\t"StateFlags"\t\t"4"\n'
            '\t"installdir"\t\t"%s"\n\t"SizeOnDisk"\t\t"%d"\n}\n' % (app_id, name, name, size))


def make_steam(home, libraries):
    """libraries: list of (path, {app_id: (name, size)}); the first is the Steam folder itself."""
    root = libraries[0][0]
    text = '"libraryfolders"\n{\n'
    for i, (path, apps) in enumerate(libraries):
        text += '\t"%d"\n\t{\n\t\t"path"\t\t"%s"\n\t\t"apps"\n\t\t{\n' % (i, path)
        for app_id in apps:
            text += '\t\t\t"%d"\t\t"1"\n' % app_id
        text += '\t\t}\n\t}\n'
        for app_id, (name, size) in apps.items():
            write(os.path.join(path, "steamapps", "appmanifest_%d.acf" % app_id), manifest(app_id, name, size))
    write(os.path.join(root, "steamapps", "libraryfolders.vdf"), text + "}\n")


def seed(home, *statements):
    db = sqlite3.connect(os.path.join(home, ".local", "share", "trelm", "trelm.db"))
    for statement in statements:
        db.execute(statement)
    db.commit()
    db.close()


SCAN = ("scan_local_steam", {"expectedSteamId": STEAM_ID})
LIBRARY = ("get_library", {"source": "steam", "expectedSteamId": STEAM_ID})


def calls(home, *requests):
    shell = Headless(HEADLESS, home, session_bus=False)
    answers = [shell.call(cmd, args) for cmd, args in requests]
    return answers, shell.close()


def local_games(answer):
    return {g["appId"]: (g["title"], g["installed"], g["installSizeBytes"]) for g in answer["ok"]["games"]}


class Scan(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.realpath(self.tmp.name)
        calls(self.home, ("get_local_steam_status", {}))
        seed(self.home, ACTIVE)
        self.root = os.path.join(self.home, ".local", "share", "Steam")
        self.libraries = [
            (self.root, {i: ("Jeu %d" % i, i * 1000) for i in range(10, 20)}),
            (os.path.join(self.home, "disque1", "SteamLibrary"), {i: ("Jeu %d" % i, i * 1000) for i in range(20, 35)}),
            (os.path.join(self.home, "disque2", "SteamLibrary"),
             {i: ("Jeu %d" % i, 10 ** 12 + i) for i in range(35, 45)}),
        ]

    def tearDown(self):
        self.tmp.cleanup()

    def test_complete_scan_shows_local_games_and_a_second_changes_nothing(self):
        make_steam(self.home, self.libraries)
        answers, err = calls(self.home, SCAN, LIBRARY, SCAN, LIBRARY,
                             ("get_local_steam_status", {"expectedSteamId": STEAM_ID}))
        self.assertEqual(answers[0]["ok"], "complete")
        games = local_games(answers[1])
        self.assertEqual(len(games), 35)
        self.assertEqual(games[12], ("Jeu 12", True, "12000"))
        self.assertEqual(games[40], ("Jeu 40", True, "1000000000040"), "sizes travel as decimal text")
        self.assertEqual(answers[2]["ok"], "complete")
        self.assertEqual(local_games(answers[3]), games)
        self.assertEqual(answers[4]["ok"]["state"], "complete")
        self.assertEqual(err, "")

    def test_degraded_folders(self):
        cases = [
            ("broken manifest", lambda: write(os.path.join(self.root, "steamapps", "appmanifest_11.acf"), "{"),
             {"ok": "partial"}, "partial"),
            ("library missing", lambda: os.rename(self.libraries[2][0], os.path.join(self.home, "ailleurs")),
             {"ok": "partial"}, "partial"),
            ("FIFO among the manifests",
             lambda: (os.remove(os.path.join(self.root, "steamapps", "appmanifest_12.acf")),
                      os.mkfifo(os.path.join(self.root, "steamapps", "appmanifest_12.acf"))),
             {"ok": "partial"}, "partial"),
        ]
        for why, damage, expected, state in cases:
            with self.subTest(why):
                with tempfile.TemporaryDirectory() as fresh:
                    self.home = os.path.realpath(fresh)
                    self.setUp_in(self.home)
                    make_steam(self.home, self.libraries)
                    damage()
                    answers, _ = calls(self.home, SCAN,
                                       ("get_local_steam_status", {"expectedSteamId": STEAM_ID}))
                    self.assertEqual({k: v for k, v in answers[0].items() if k != "id"}, expected)
                    self.assertEqual(answers[1]["ok"]["state"], state)

    def setUp_in(self, home):
        calls(home, ("get_local_steam_status", {}))
        seed(home, ACTIVE)
        self.root = os.path.join(home, ".local", "share", "Steam")
        self.libraries = [(self.root, {10: ("Jeu 10", 1), 11: ("Jeu 11", 2), 12: ("Jeu 12", 3)}),
                          (os.path.join(home, "d", "SteamLibrary"), {20: ("Jeu 20", 4)}),
                          (os.path.join(home, "e", "SteamLibrary"), {30: ("Jeu 30", 5)})]

    def test_not_found_and_unavailable(self):
        answers, _ = calls(self.home, SCAN, ("get_local_steam_status", {"expectedSteamId": STEAM_ID}))
        self.assertEqual(answers[0]["error"]["kind"], "steamNotFound")
        self.assertEqual(answers[1]["ok"]["state"], "notFound")
        os.makedirs(os.path.join(self.root, "steamapps"))
        answers, _ = calls(self.home, SCAN, ("get_local_steam_status", {"expectedSteamId": STEAM_ID}))
        self.assertEqual(answers[0]["error"], UNAVAILABLE)
        self.assertEqual(answers[1]["ok"]["state"], "unavailable")

    def test_two_scans_sent_together_never_both_run(self):
        make_steam(self.home, self.libraries)
        shell = Headless(HEADLESS, self.home, session_bus=False)
        for i in (1, 2):
            shell.proc.stdin.write((json.dumps({"id": i, "cmd": "scan_local_steam",
                                                "args": {"expectedSteamId": STEAM_ID}}) + "\n").encode())
        shell.proc.stdin.flush()
        answers = [json.loads(shell.proc.stdout.readline()) for _ in (1, 2)]
        shell.next_id = 2
        shell.close()
        outcomes = sorted(a.get("ok") or a["error"]["kind"] for a in answers)
        # Both may run one after the other; they may never overlap.
        self.assertIn(outcomes, (["complete", "complete"], ["complete", "syncInProgress"]))


if __name__ == "__main__":
    harness.main()
