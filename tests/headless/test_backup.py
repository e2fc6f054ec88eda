#!/usr/bin/env python3
"""The personal backup through trelm-headless, on stores seeded with sqlite3: the preview, what
a restore replaces and what it leaves, the revisions, every refusal leaving the store as it was,
the export's names and dialog, and a round trip of a large library."""
import datetime
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_library  # noqa: E402
from test_store import db_path, seed  # noqa: E402
import harness  # noqa: E402

HEADLESS = None
STEAM_ID = "76561197960265729"
OTHER_ID = "76561197960265730"
ME, OTHER = 2, 3

NOT_CONFIGURED = {"kind": "steamNotConfigured",
                  "message": "Aucun compte Steam n’est connecté. Connectez-en un pour voir vos jeux."}
CHANGED = {"kind": "accountChanged", "message": "Le compte a changé. Réessayez pour le compte actuel."}
STORAGE = {"kind": "storage", "message": "Trelm n’arrive pas à lire ou à enregistrer ses données locales. "
           "Réessayez dans un instant ; si le problème continue, redémarrez Trelm."}
INVALID = {"kind": "invalidBackup", "message": "Ce fichier de sauvegarde est incomplet ou invalide. "
           "Choisissez une sauvegarde Trelm valide."}
VERSION = {"kind": "invalidBackup", "message": "Cette version de sauvegarde n’est pas prise en charge. "
           "Mettez Trelm à jour ou choisissez un autre fichier."}
OTHER_ACCOUNT = {"kind": "invalidBackup", "message": "Cette sauvegarde appartient à un autre compte Steam. "
                 "Ouvrez ce compte avant de la restaurer."}
FUTURE = {"kind": "invalidBackup", "message": "Cette sauvegarde contient des relevés datés de plus de 24 heures "
          "dans le futur : l’horloge de l’ordinateur qui l’a créée était sans doute en avance. Vérifiez la date "
          "et l’heure de cet ordinateur ; si elles sont justes, ce fichier ne peut pas être restauré."}
NOT_SAVED = {"kind": "backupWrite", "message": "La sauvegarde n’a pas pu être enregistrée. Vérifiez le dossier et "
             "choisissez un nouveau nom de fichier .json. Si nécessaire, enregistrez-la dans un dossier local puis "
             "copiez-la sur votre support."}
EXISTS = {"kind": "backupWrite", "message": "Un fichier porte déjà ce nom à cet emplacement, et Trelm ne remplace "
          "jamais un fichier existant. Exportez à nouveau et choisissez un autre nom."}
CANNOT = {"kind": "backupWrite", "message": "Trelm ne peut pas sauvegarder ces données locales, car elles sont trop "
          "volumineuses ou incohérentes. Redémarrez Trelm et réessayez ; si le problème continue, signalez-le."}

PERSONAL = ["favorite", "collection", "collection_member", "playtime_tracking", "playtime_reading",
            "playtime_baseline", "playtime_interval", "playtime_resume_floor", "playtime_unresolved_floor",
            "backup_generation"]
ALL_TABLES = PERSONAL + ["account", "game"]


def run(home, requests, *options, env_extra=None):
    """Sends the requests one after the other, each once the one before is answered; answers in
    order, and standard error."""
    env = {"HOME": home, "PATH": os.environ.get("PATH", ""), "TZ": "UTC"}
    env.update(env_extra or {})
    proc = subprocess.Popen([HEADLESS, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    answers = []
    for i, request in enumerate(requests):
        proc.stdin.write((json.dumps(dict(request, id=i), ensure_ascii=False) + "\n").encode())
        proc.stdin.flush()
        answers.append(json.loads(proc.stdout.readline()))
    _, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    return answers, err.decode()


def one(home, request, *options, env_extra=None):
    answers, err = run(home, [request], *options, env_extra=env_extra)
    return answers[0], err


def revision(expected=STEAM_ID):
    return {"cmd": "get_personal_restore_revision", "args": {"expectedSteamId": expected}}


def preview(contents, expected=STEAM_ID):
    return {"cmd": "preview_personal_backup", "args": {"expectedSteamId": expected, "contents": contents}}


def restore(contents, expected=STEAM_ID):
    return {"cmd": "restore_personal_backup", "args": {"expectedSteamId": expected, "contents": contents}}


def export(expected=STEAM_ID):
    return {"cmd": "export_personal_backup", "args": {"expectedSteamId": expected}}


def new_store(home, *statements):
    """Opens the store once (migrations), then runs the statements on it."""
    one(home, revision())
    seed(db_path(home), statements)


def dump(home, tables=ALL_TABLES):
    db = sqlite3.connect(db_path(home))
    try:
        return {t: sorted(db.execute(f"SELECT * FROM {t}").fetchall(), key=repr) for t in tables}
    finally:
        db.close()


def query(home, sql, *params):
    db = sqlite3.connect(db_path(home))
    try:
        return db.execute(sql, params).fetchall()
    finally:
        db.close()


def account(id_, steam_id, active):
    return (f"INSERT INTO account (id, source, steam_id, active) VALUES (?, 'steam', ?, ?)", (id_, steam_id, active))


# Both accounts with personal rows of every kind; ours also has a Steam collection and games.
SEEDED = [
    account(ME, STEAM_ID, 1), account(OTHER, OTHER_ID, 0),
    "INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at) VALUES "
    "(2, 440, 'Team Fortress 2', 1, 'steam-web-api', 'x'), (2, 570, 'Dota 2', 1, 'steam-web-api', 'x')",
    "INSERT INTO favorite VALUES (2, 440), (2, 570), (3, 440)",
    "INSERT INTO collection (id, account_id, name, origin, kind) VALUES (1, 2, 'Anciens', 'trelm', 'classic'), "
    "(2, 3, 'Autres', 'trelm', 'classic')",
    "INSERT INTO collection (id, account_id, name, origin, kind, steam_id) VALUES (3, 2, 'Steam', 'steam', 'classic', 'uc-1')",
    "INSERT INTO collection_member VALUES (1, 440), (2, 440), (3, 570)",
    "INSERT INTO playtime_tracking VALUES (2, '2023-01-01T00:00:00Z'), (3, '2023-01-01T00:00:00Z')",
    "INSERT INTO playtime_reading (id, account_id, started_at, read_at, outcome, source) VALUES "
    "(1, 2, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z', 'reference', 'steam-web-api'), "
    "(2, 2, '2023-01-01T01:00:00Z', '2023-01-01T01:00:00Z', 'measured', 'steam-web-api'), "
    "(3, 3, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z', 'reference', 'steam-web-api')",
    "INSERT INTO playtime_baseline VALUES (2, 440, 90, 2, 0), (3, 440, 5, 3, 0)",
    "INSERT INTO playtime_interval VALUES (2, 440, 1, 2, '2023-01-01T00:00:00Z', '2023-01-01T01:00:00Z', 60, "
    "'steam-web-api', 'continuous', NULL), (2, 570, 1, 2, '2023-01-01T00:00:00Z', '2023-01-01T01:00:00Z', 5, "
    "'steam-web-api', 'interrupted', 'gap')",
    "INSERT INTO playtime_resume_floor VALUES (2, 570, 10), (3, 570, 10)",
    "INSERT INTO playtime_unresolved_floor VALUES (2, 730), (3, 730)",
]


def backup(**changes):
    """A valid file of ours: readings reference, measured, failed, measured; two games."""
    b = {
        "format": "trelm-personal-backup", "version": 1, "steam_id": STEAM_ID,
        "tracking_enabled_since": "2024-05-01T09:00:00Z",
        "favorites": [730, 10],
        "collections": [{"name": "Soirée", "app_ids": [10, 730]}, {"name": "Soirée", "app_ids": []}],
        "readings": [
            {"started_at": "2024-05-01T10:00:00Z", "read_at": "2024-05-01T10:00:00Z", "outcome": "reference",
             "source": "steam-web-api"},
            {"started_at": "2024-05-01T11:00:00Z", "read_at": "2024-05-01T11:00:00Z", "outcome": "measured",
             "source": "steam-web-api"},
            {"started_at": "2024-05-01T12:00:00Z", "read_at": "2024-05-01T12:00:00Z", "outcome": "failed",
             "source": "steam-web-api"},
            {"started_at": "2024-05-01T12:30:00Z", "read_at": "2024-05-01T13:00:00Z", "outcome": "measured",
             "source": "steam-web-api"},
            {"started_at": None, "read_at": "2024-05-01T14:00:00Z", "outcome": "account_left", "source": "trelm"},
        ],
        # 10 has intervals: its baseline becomes a floor; 20 has none: its baseline goes.
        "baselines": [{"app_id": 10, "playtime_minutes": 100, "reading": 3, "missed": False},
                      {"app_id": 20, "playtime_minutes": 7, "reading": 1, "missed": True}],
        "intervals": [
            {"app_id": 10, "start": 0, "end": 1, "started_at": "2024-05-01T10:00:00Z",
             "ended_at": "2024-05-01T11:00:00Z", "minutes": 30, "source": "steam-web-api", "quality": "continuous",
             "reason": None},
            {"app_id": 30, "start": 1, "end": 3, "started_at": "2024-05-01T11:00:00Z",
             "ended_at": "2024-05-01T13:00:00Z", "minutes": None, "source": "steam-web-api", "quality": "unknown",
             "reason": "counter_decreased"},
        ],
        "resume_floors": [{"app_id": 30, "playtime_minutes": 0}],
    }
    b.update(changes)
    return b


def text(b):
    return backup_library.backup_text(b)


class PreviewAndRevision(unittest.TestCase):
    def test_preview_counts_and_refusals(self):
        with tempfile.TemporaryDirectory() as home:
            # A bad file is refused before the store is looked at, even with no account at all.
            answers, _ = run(home, [preview("{}"), preview(text(backup())), revision()])
            self.assertEqual([a.get("error") for a in answers], [INVALID, NOT_CONFIGURED, NOT_CONFIGURED])
            new_store(home, account(ME, STEAM_ID, 1))
            before = dump(home)
            answers, _ = run(home, [preview(text(backup())),
                                    preview(text(backup(tracking_enabled_since=None, baselines=[]))),
                                    preview(text(backup(steam_id=OTHER_ID)), expected=OTHER_ID),
                                    revision(), revision(OTHER_ID)])
            self.assertEqual(answers[0]["ok"], {"steamId": STEAM_ID, "favorites": 2, "collections": 2, "readings": 5,
                                                "intervals": 2, "trackingWasEnabled": True})
            self.assertEqual(list(answers[0]["ok"]), ["steamId", "favorites", "collections", "readings", "intervals",
                                                      "trackingWasEnabled"])
            self.assertFalse(answers[1]["ok"]["trackingWasEnabled"])
            self.assertEqual(answers[2]["error"], CHANGED)
            self.assertEqual(answers[3]["ok"], "0")
            self.assertEqual(answers[4]["error"], CHANGED)
            self.assertEqual(dump(home), before, "a preview writes nothing")


class Restore(unittest.TestCase):
    def test_replaces_the_accounts_personal_rows_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as home:
            new_store(home, *SEEDED)
            before = dump(home)
            answers, err = run(home, [restore(text(backup())), revision(), restore(text(backup())), revision()])
            self.assertEqual([a["ok"] for a in answers], ["1", "1", "2", "2"], err)
            after = dump(home)
            # Untouched: accounts, games, the Steam collection and its member, the other account.
            self.assertEqual(after["account"], before["account"])
            self.assertEqual(after["game"], before["game"])
            for table in PERSONAL:
                others = [r for r in before[table] if r[0] == OTHER or (table == "collection" and r[1] == OTHER)]
                if table == "collection_member":
                    others = [(2, 440), (3, 570)]
                for row in others:
                    self.assertIn(row, after[table], table)
            self.assertEqual(query(home, "SELECT app_id FROM favorite WHERE account_id=2 ORDER BY app_id"),
                             [(10,), (730,)])
            collections = query(home, "SELECT id, name, origin FROM collection WHERE account_id=2 ORDER BY id")
            self.assertEqual([(n, o) for _, n, o in collections], [("Steam", "steam"), ("Soirée", "trelm"),
                                                                   ("Soirée", "trelm")])
            first_trelm = collections[1][0]
            self.assertGreater(first_trelm, 3, "new ids for every restore")
            self.assertEqual(query(home, "SELECT app_id FROM collection_member WHERE collection_id=? ORDER BY app_id",
                                   first_trelm), [(10,), (730,)])
            self.assertEqual(query(home, "SELECT * FROM playtime_tracking WHERE account_id=2"), [], "tracking off")
            self.assertEqual(query(home, "SELECT * FROM playtime_baseline WHERE account_id=2"), [])
            self.assertEqual(query(home, "SELECT * FROM playtime_unresolved_floor WHERE account_id=2"), [])
            self.assertEqual(query(home, "SELECT app_id, playtime_minutes FROM playtime_resume_floor "
                                         "WHERE account_id=2 ORDER BY app_id"), [(10, 100), (30, 0)])
            readings = query(home, "SELECT id, started_at, read_at, outcome, source FROM playtime_reading "
                                   "WHERE account_id=2 ORDER BY id")
            self.assertEqual([r[1:] for r in readings],
                             [(r["started_at"], r["read_at"], r["outcome"], r["source"]) for r in backup()["readings"]])
            ids = [r[0] for r in readings]
            self.assertEqual(query(home, "SELECT app_id, start_reading_id, end_reading_id, minutes, quality, reason "
                                         "FROM playtime_interval WHERE account_id=2 ORDER BY app_id"),
                             [(10, ids[0], ids[1], 30, "continuous", None),
                              (30, ids[1], ids[3], None, "unknown", "counter_decreased")])
            self.assertEqual(query(home, "SELECT generation, restore_generation FROM backup_generation "
                                         "WHERE account_id=2"), [(2, 2)])

    def test_intervals_keep_their_readings_whatever_ids_the_store_gives(self):
        # Readings are inserted many at a time with consecutive ids; near the end of the id range
        # SQLite picks ids at random, and each interval must still point at its own readings.
        stamp, app = backup_library.stamp, backup_library.app_id
        many = backup(
            tracking_enabled_since=None, favorites=[], collections=[], baselines=[],
            readings=[{"started_at": stamp(r), "read_at": stamp(r), "outcome": "measured" if r else "reference",
                       "source": "steam-web-api"} for r in range(260)],
            intervals=[{"app_id": app(g), "start": g * 8 + j, "end": g * 8 + j + 1, "started_at": stamp(g * 8 + j),
                        "ended_at": stamp(g * 8 + j + 1), "minutes": 1, "source": "steam-web-api",
                        "quality": "continuous", "reason": None} for g in range(30) for j in range(8)],
            resume_floors=[{"app_id": app(g), "playtime_minutes": 8} for g in range(30)])
        for last_id in [None, 2**63 - 3]:
            with tempfile.TemporaryDirectory() as home:
                seed = [account(ME, STEAM_ID, 1), account(OTHER, OTHER_ID, 0)]
                if last_id:
                    seed.append(("INSERT INTO playtime_reading (id, account_id, started_at, read_at, outcome, source) "
                                 "VALUES (?, 3, NULL, '2023-01-01T00:00:00Z', 'account_left', 'trelm')", (last_id,)))
                new_store(home, *seed)
                for b in [backup(), many]:
                    got, err = one(home, restore(text(b)))
                    self.assertIn("ok", got, err)
                    self.assertEqual(query(home, "SELECT read_at FROM playtime_reading WHERE account_id=2 ORDER BY "
                                                 "read_at, id"), [(r["read_at"],) for r in b["readings"]])
                    self.assertEqual(sorted(query(home, "SELECT i.app_id, s.read_at, e.read_at FROM playtime_interval i "
                                                        "JOIN playtime_reading s ON s.id = i.start_reading_id "
                                                        "JOIN playtime_reading e ON e.id = i.end_reading_id "
                                                        "WHERE i.account_id = 2")),
                                     sorted((i["app_id"], i["started_at"], i["ended_at"]) for i in b["intervals"]),
                                     last_id)

    def test_an_empty_file_empties_the_account(self):
        with tempfile.TemporaryDirectory() as home:
            new_store(home, *SEEDED)
            empty = backup(tracking_enabled_since=None, favorites=[], collections=[], readings=[], baselines=[],
                           intervals=[], resume_floors=[])
            got, _ = one(home, restore(text(empty)))
            self.assertEqual(got["ok"], "1")
            for table in PERSONAL[:-1]:
                mine = query(home, f"SELECT * FROM {table} WHERE " +
                             ("collection_id IN (SELECT id FROM collection WHERE account_id=2 AND origin='trelm')"
                              if table == "collection_member" else
                              "account_id=2" + (" AND origin='trelm'" if table == "collection" else "")))
                self.assertEqual(mine, [], table)

    def test_every_refusal_leaves_the_store_as_it_was(self):
        with tempfile.TemporaryDirectory() as home:
            new_store(home, *SEEDED)
            before = dump(home)
            far = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=3)).strftime(
                "%Y-%m-%dT%H:%M:%SZ")
            future = backup()
            future["readings"][4]["read_at"] = far
            cases = [
                ("not json", "sauvegarde", INVALID),
                ("byte-order mark", "\ufeff" + text(backup()), INVALID),
                ("version 2", text(backup(version=2)), VERSION),
                ("other account", text(backup(steam_id=OTHER_ID)), OTHER_ACCOUNT),
                ("future", text(future), FUTURE),
                ("too large", " " * 33_554_433, {"kind": "invalidBackup", "message": "Cette sauvegarde dépasse la "
                 "limite de 32 Mo ou contient trop de données. Choisissez un fichier plus petit."}),
            ]
            answers, _ = run(home, [restore(contents) for _, contents, _ in cases] +
                             [restore(text(backup()), expected=OTHER_ID)])
            for (name, _, expected), got in zip(cases, answers):
                self.assertEqual(got.get("error"), expected, name)
            self.assertEqual(answers[-1]["error"], OTHER_ACCOUNT, "the file is judged against the expected account")
            self.assertEqual(dump(home), before)
            # The last insert fails: everything, the revision included, is rolled back.
            db = sqlite3.connect(db_path(home))
            db.execute("CREATE TRIGGER refuse_floor BEFORE INSERT ON playtime_resume_floor WHEN NEW.app_id = 30 "
                       "BEGIN SELECT RAISE(ABORT, 'refusé'); END")
            db.commit()
            db.close()
            got, err = one(home, restore(text(backup())))
            self.assertEqual(got["error"], STORAGE)
            self.assertIn("trelm : base locale : ", err)
            self.assertEqual(dump(home), before)


class Export(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.home = self.folder.name
        self.out = os.path.join(self.home, "out")
        os.makedirs(self.out)
        self.log = os.path.join(self.home, "dialog.log")
        new_store(self.home, *SEEDED)

    def tearDown(self):
        self.folder.cleanup()

    def export_to(self, *options, env_extra=None):
        return one(self.home, export(), "--dialog-log", self.log, *options, env_extra=env_extra)

    def dialogs(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_names_typed_in_the_dialog(self):
        typed = os.path.join(self.out, "sauvegarde")
        got, err = self.export_to("--save-answer", typed)
        self.assertEqual(got, {"id": 0, "ok": True}, err)
        with open(typed + ".json", encoding="utf-8") as f:
            written = f.read()
        self.assertEqual(json.loads(written)["favorites"], [440, 570])
        self.assertFalse(written.endswith("\n"))
        got, _ = self.export_to("--save-answer", os.path.join(self.out, "Sauvegarde.JSON"))
        self.assertTrue(got["ok"])
        for name, expected in [("sauvegarde.txt", NOT_SAVED), ("sauvegarde.json", EXISTS),
                               ("Sauvegarde.JSON", EXISTS)]:
            got, _ = self.export_to("--save-answer", os.path.join(self.out, name))
            self.assertEqual(got["error"], expected, name)
        got, _ = self.export_to("--save-answer", "relatif.json")
        self.assertEqual(got["error"], NOT_SAVED)
        got, _ = self.export_to("--save-answer", "cancel")
        self.assertEqual(got["ok"], False)
        self.assertEqual(sorted(os.listdir(self.out)), ["Sauvegarde.JSON", "sauvegarde.json"],
                         "nothing else, and no temporary file")
        with open(typed + ".json", encoding="utf-8") as f:
            self.assertEqual(f.read(), written, "an existing file is left alone")
        dialogs = self.dialogs()
        self.assertEqual(len(dialogs), 7)
        self.assertEqual(list(dialogs[0]), ["title", "filter", "extensions", "proposedName", "window"])
        self.assertEqual({k: v for k, v in dialogs[0].items() if k != "proposedName"},
                         {"title": "Enregistrer la sauvegarde", "filter": "Sauvegarde Trelm", "extensions": ["json"],
                          "window": "main"})

    def test_two_exports_at_once_to_one_name(self):
        # Both run together (the shell does not wait between lines): one writes, the other is
        # told the name is taken; no temporary file is left.
        target = os.path.join(self.out, "commun.json")
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", ""), "TZ": "UTC"}
        lines = "".join(json.dumps(dict(export(), id=i)) + "\n" for i in range(2))
        proc = subprocess.run([HEADLESS, "--save-answer", target], input=lines.encode(), capture_output=True,
                              env=env, timeout=120)
        answers = sorted((json.loads(line) for line in proc.stdout.decode().splitlines()), key=lambda a: a["id"])
        outcomes = sorted(json.dumps(a.get("ok", a.get("error")), ensure_ascii=False) for a in answers)
        self.assertEqual(outcomes, sorted([json.dumps(True), json.dumps(EXISTS, ensure_ascii=False)]))
        self.assertEqual(os.listdir(self.out), ["commun.json"])

    def test_the_file_is_what_the_store_holds(self):
        got, err = self.export_to("--save-in", self.out)
        self.assertTrue(got["ok"], err)
        [name] = os.listdir(self.out)
        with open(os.path.join(self.out, name), encoding="utf-8") as f:
            written = f.read()
        self.assertEqual(written, text({
            "format": "trelm-personal-backup", "version": 1, "steam_id": STEAM_ID,
            "tracking_enabled_since": "2023-01-01T00:00:00Z", "favorites": [440, 570],
            "collections": [{"name": "Anciens", "app_ids": [440]}],
            "readings": [{"started_at": "2023-01-01T00:00:00Z", "read_at": "2023-01-01T00:00:00Z",
                          "outcome": "reference", "source": "steam-web-api"},
                         {"started_at": "2023-01-01T01:00:00Z", "read_at": "2023-01-01T01:00:00Z",
                          "outcome": "measured", "source": "steam-web-api"}],
            "baselines": [{"app_id": 440, "playtime_minutes": 90, "reading": 1, "missed": False}],
            "intervals": [{"app_id": 440, "start": 0, "end": 1, "started_at": "2023-01-01T00:00:00Z",
                           "ended_at": "2023-01-01T01:00:00Z", "minutes": 60, "source": "steam-web-api",
                           "quality": "continuous", "reason": None},
                          {"app_id": 570, "start": 0, "end": 1, "started_at": "2023-01-01T00:00:00Z",
                           "ended_at": "2023-01-01T01:00:00Z", "minutes": 5, "source": "steam-web-api",
                           "quality": "interrupted", "reason": "gap"}],
            "resume_floors": [{"app_id": 570, "playtime_minutes": 10}]}))

    def test_a_games_intervals_by_start_time_whatever_their_reading_ids(self):
        # Reading ids need not follow time: the later interval of game 730 ends at the smaller id.
        db = sqlite3.connect(db_path(self.home))
        db.execute("PRAGMA foreign_keys = ON")
        db.execute("INSERT INTO playtime_reading (id, account_id, started_at, read_at, outcome, source) VALUES "
                   "(12, 2, '2023-01-01T02:00:00Z', '2023-01-01T02:00:00Z', 'measured', 'steam-web-api'), "
                   "(11, 2, '2023-01-01T03:00:00Z', '2023-01-01T03:00:00Z', 'measured', 'steam-web-api')")
        db.execute("INSERT INTO playtime_interval VALUES "
                   "(2, 730, 12, 11, '2023-01-01T02:00:00Z', '2023-01-01T03:00:00Z', 4, 'steam-web-api', 'continuous', NULL), "
                   "(2, 730, 2, 12, '2023-01-01T01:00:00Z', '2023-01-01T02:00:00Z', 3, 'steam-web-api', 'continuous', NULL)")
        db.commit()
        db.close()
        got, err = self.export_to("--save-in", self.out)
        self.assertTrue(got["ok"], err)
        [name] = os.listdir(self.out)
        with open(os.path.join(self.out, name), encoding="utf-8") as f:
            intervals = json.load(f)["intervals"]
        self.assertEqual([(i["app_id"], i["start"], i["end"], i["minutes"]) for i in intervals],
                         [(440, 0, 1, 60), (570, 0, 1, 5), (730, 1, 2, 3), (730, 2, 3, 4)])

    def test_proposed_name_in_the_local_date(self):
        # A zone whose date differs from UTC's right now: 14 h ahead late in the UTC day, 12 h
        # behind early in it.
        hour = datetime.datetime.now(datetime.timezone.utc).hour
        tz, offset = ("XYZ-14", 14) if hour >= 10 else ("XYZ+12", -12)

        def local_name():
            now = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=offset)
            return now.strftime("trelm-sauvegarde-%Y-%m-%d.json")

        before = local_name()
        got, _ = self.export_to("--save-in", self.out, env_extra={"TZ": tz})
        after = local_name()
        self.assertTrue(got["ok"])
        name = self.dialogs()[0]["proposedName"]
        self.assertIn(name, {before, after})
        self.assertNotEqual(name, datetime.datetime.now(datetime.timezone.utc).strftime(
            "trelm-sauvegarde-%Y-%m-%d.json"))
        self.assertEqual(os.listdir(self.out), [name])

    def test_refusals_before_the_dialog(self):
        # A baseline whose reading is not the account's: a damaged store, no dialog.
        db = sqlite3.connect(db_path(self.home))
        db.execute("INSERT INTO playtime_baseline VALUES (2, 999, 1, 3, 0)")  # reading 3 is the other account's
        db.commit()
        db.close()
        got, err = self.export_to("--save-in", self.out)
        self.assertEqual(got["error"], STORAGE)
        self.assertIn("trelm : base locale : référence de suivi absente", err)
        self.assertEqual(self.dialogs(), [])
        got, _ = one(self.home, export(OTHER_ID), "--dialog-log", self.log, "--save-in", self.out)
        self.assertEqual(got["error"], CHANGED)
        # Breaking a rule of the file: an interval whose end is a reference reading.
        db = sqlite3.connect(db_path(self.home))
        db.execute("DELETE FROM playtime_baseline WHERE app_id = 999")
        db.execute("UPDATE playtime_reading SET outcome = 'reference' WHERE id = 2")
        db.commit()
        db.close()
        got, _ = self.export_to("--save-in", self.out)
        self.assertEqual(got["error"], CANNOT)
        self.assertEqual(self.dialogs(), [])
        self.assertEqual(os.listdir(self.out), [])


class RoundTrip(unittest.TestCase):
    def test_a_large_library_exported_restored_and_exported_again(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            new_store(first)
            backup_library.seed_library(db_path(first), ME, STEAM_ID)
            out = os.path.join(first, "out")
            os.makedirs(out)
            got, err = one(first, export(), "--save-in", out)
            self.assertTrue(got["ok"], err)
            [name] = os.listdir(out)
            with open(os.path.join(out, name), encoding="utf-8") as f:
                exported = f.read()
            record = json.loads(exported)
            self.assertEqual([len(record[k]) for k in ("favorites", "collections", "readings", "baselines",
                                                      "intervals", "resume_floors")],
                             [2_000, 100, 5_000, 9_000, 49_000, 1_000])
            self.assertEqual(sum(len(c["app_ids"]) for c in record["collections"]), 20_000)
            self.assertGreater(len(exported.encode()), 12_000_000)

            new_store(second, account(ME, STEAM_ID, 1))
            out2 = os.path.join(second, "out")
            os.makedirs(out2)
            answers, err = run(second, [preview(exported), restore(exported), export()], "--save-in", out2)
            self.assertEqual(answers[0]["ok"]["intervals"], 49_000, err)
            self.assertEqual(answers[1]["ok"], "1")
            self.assertTrue(answers[2]["ok"])
            with open(os.path.join(out2, name), encoding="utf-8") as f:
                again = f.read()
            self.assertEqual(again, backup_library.backup_text(backup_library.after_restore(record)))


if __name__ == "__main__":
    harness.main()
