#!/usr/bin/env python3
"""The local store through trelm-headless: opening on first use, the schema it leaves, the
refusals a page sees when the store cannot be used, and the library read and favourites."""
import hashlib
import json
import os
import sqlite3
import subprocess
import tempfile
import unittest
import harness

HEADLESS = None
STEAM_ID = "76561197960265729"
OTHER_ID = "76561197960265730"
STORAGE = {"kind": "storage", "message": "Trelm n’arrive pas à lire ou à enregistrer ses données locales. "
           "Réessayez dans un instant ; si le problème continue, redémarrez Trelm."}
NEWER = {"kind": "storage", "message": "Ces données locales viennent d’une version plus récente de Trelm. "
         "Mettez Trelm à jour pour les ouvrir."}
NOT_CONFIGURED = {"kind": "steamNotConfigured",
                  "message": "Aucun compte Steam n’est connecté. Connectez-en un pour voir vos jeux."}
CHANGED = {"kind": "accountChanged", "message": "Le compte a changé. Réessayez pour le compte actuel."}
NOT_SYNCED = {"kind": "notSynced", "message": "Le compte est connecté, mais sa bibliothèque n’a pas encore "
              "été chargée. Utilisez « Charger mes jeux »."}


def run(home, lines, env_extra=None, env=None):
    """Sends the lines; returns (answers by id, raw stdout lines, stderr)."""
    if env is None:
        env = {"HOME": home, "PATH": os.environ.get("PATH", "")}
    env.update(env_extra or {})
    text = "".join(json.dumps(l, ensure_ascii=False) + "\n" for l in lines)
    proc = subprocess.run([HEADLESS], input=text.encode(), capture_output=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    raw = proc.stdout.decode().splitlines()
    by_id = {}
    for line in raw:
        answer = json.loads(line)
        by_id[answer["id"]] = answer
    return by_id, raw, proc.stderr.decode()


def db_path(home):
    return os.path.join(home, ".local", "share", "trelm", "trelm.db")


def library(source="steam", expected=STEAM_ID):
    args = {"source": source}
    if expected is not None:
        args["expectedSteamId"] = expected
    return {"cmd": "get_library", "args": args}


def favorite(app_id, on=True, expected=STEAM_ID, source="steam"):
    return {"cmd": "set_favorite",
            "args": {"source": source, "appId": app_id, "favorite": on, "expectedSteamId": expected}}


def favorites(app_ids, on=True, expected=STEAM_ID, source="steam"):
    return {"cmd": "set_favorites",
            "args": {"source": source, "appIds": app_ids, "favorite": on, "expectedSteamId": expected}}


def numbered(requests):
    return [dict(r, id=i) for i, r in enumerate(requests)]


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# The schema as the migrations must leave it: per table its columns in physical order as
# (name, declared type, NOT NULL, default, primary-key position), whether it is WITHOUT ROWID,
# and its foreign keys (column, table, column, on delete).
CASCADE = "CASCADE"
NONE = "NO ACTION"
I, T = "INTEGER", "TEXT"


def acc(column="account_id"):
    return (column, "account", "id", CASCADE)


SCHEMA = {
    "account": ([("id", I, 0, None, 1), ("source", T, 1, None, 0), ("steam_id", T, 0, None, 0),
                 ("active", I, 1, "0", 0), ("last_success_at", T, 0, None, 0),
                 ("last_attempt_at", T, 0, None, 0), ("last_error_kind", T, 0, None, 0)], False, []),
    "game": ([("account_id", I, 1, None, 1), ("app_id", I, 1, None, 2), ("title", T, 1, None, 0),
              ("genre", T, 0, None, 0), ("description", T, 0, None, 0), ("cover", T, 0, None, 0),
              ("hero", T, 0, None, 0), ("screenshots_json", T, 1, "'[]'", 0), ("in_account", I, 0, None, 0),
              ("meta_source", T, 1, None, 0), ("meta_synced_at", T, 1, None, 0)], True, [acc()]),
    "installation": ([("account_id", I, 1, None, 1), ("app_id", I, 1, None, 2), ("installed", I, 0, None, 0),
                      ("size_bytes", I, 0, None, 0), ("path", T, 0, None, 0), ("source", T, 1, None, 0),
                      ("checked_at", T, 1, None, 0)], True, [acc()]),
    "player_game": ([("account_id", I, 1, None, 1), ("app_id", I, 1, None, 2),
                     ("playtime_minutes", I, 0, None, 0), ("last_played", T, 0, None, 0),
                     ("achievements_json", T, 0, None, 0), ("source", T, 1, None, 0), ("synced_at", T, 1, None, 0),
                     ("recent_playtime_minutes", I, 0, None, 0)], True, [acc()]),
    "favorite": ([("account_id", I, 1, None, 1), ("app_id", I, 1, None, 2)], True, [acc()]),
    "preference": ([("id", I, 0, None, 1), ("launch_source", T, 0, None, 0),
                    ("app_update_auto_check", I, 0, None, 0), ("app_update_postponed_version", T, 0, None, 0),
                    ("app_update_pending_version", T, 0, None, 0)], False, []),
    "steam_local_root": ([("id", I, 0, None, 1), ("path", T, 1, None, 0), ("identity", T, 0, None, 0)], False, []),
    "steam_local_config": ([("id", I, 0, None, 1), ("path", T, 0, None, 0), ("root_id", I, 0, None, 0),
                            ("choice_generation", I, 1, "0", 0)], False,
                           [("root_id", "steam_local_root", "id", NONE)]),
    "steam_local_library": ([("id", I, 0, None, 1), ("root_id", I, 1, None, 0), ("path", T, 1, None, 0),
                             ("identity", T, 0, None, 0)], False, [("root_id", "steam_local_root", "id", NONE)]),
    "steam_local_origin": ([("account_id", I, 1, None, 1), ("app_id", I, 1, None, 2), ("root_id", I, 1, None, 0),
                            ("library_id", I, 0, None, 0)], True,
                           [acc(), ("root_id", "steam_local_root", "id", NONE),
                            ("library_id", "steam_local_library", "id", NONE)]),
    "steam_local_status": ([("account_id", I, 0, None, 1), ("status", T, 1, None, 0),
                            ("checked_at", T, 1, None, 0)], False, [acc()]),
    "achievement_cache": ([("account_id", I, 1, None, 1), ("app_id", I, 1, None, 2)]
                          + [(c, T, 0, None, 0) for c in (
                              "schema_json", "schema_at", "progress_json", "progress_at", "partial_schema_json",
                              "partial_progress_json", "legacy_json", "attempted_at", "outcome", "schema_outcome",
                              "progress_outcome", "schema_attempted_at", "progress_attempted_at")]
                          + [("has_positive", I, 1, "0", 0), ("request_seq", I, 1, "0", 0),
                             ("accessed_at", T, 0, None, 0), ("icon_revision", I, 1, "0", 0)], True, [acc()]),
    "steam_request_state": ([("id", I, 0, None, 1), ("account_generation", I, 1, "0", 0),
                             ("retry_after", T, 0, None, 0)], False, []),
    "collection": ([("id", I, 0, None, 1), ("account_id", I, 1, None, 0), ("name", T, 1, None, 0),
                    ("origin", T, 1, None, 0), ("kind", T, 1, None, 0), ("steam_id", T, 0, None, 0),
                    ("filter_spec", T, 0, None, 0), ("steam_version", T, 0, None, 0),
                    ("steam_added_json", T, 0, None, 0), ("steam_removed_json", T, 0, None, 0),
                    ("evaluated_at", T, 0, None, 0), ("evaluated_rule", T, 0, None, 0),
                    ("evaluated_games", T, 0, None, 0), ("evaluated_stale", I, 1, "0", 0)], False, [acc()]),
    "collection_member": ([("collection_id", I, 1, None, 1), ("app_id", I, 1, None, 2)], True,
                          [("collection_id", "collection", "id", CASCADE)]),
    "steam_collection_sync": ([("account_id", I, 0, None, 1), ("last_success_at", T, 0, None, 0),
                               ("last_attempt_at", T, 0, None, 0), ("last_error_kind", T, 0, None, 0),
                               ("request_seq", I, 1, "0", 0)], False, [acc()]),
    "steam_collection_history": ([("account_id", I, 1, None, 1), ("steam_id", T, 1, None, 2),
                                  ("version", T, 1, None, 0), ("deleted", I, 1, None, 0)], True, [acc()]),
    "steam_game_tags": ([("account_id", I, 1, None, 1), ("app_id", I, 1, None, 2), ("tags_json", T, 0, None, 0),
                         ("observed_at", T, 0, None, 0), ("attempted_at", T, 0, None, 0),
                         ("error_kind", T, 0, None, 0), ("request_seq", I, 1, "0", 0)], True, [acc()]),
    "steam_tag_catalog": ([("account_id", I, 0, None, 1), ("tags_json", T, 0, None, 0),
                           ("observed_at", T, 0, None, 0), ("attempted_at", T, 0, None, 0),
                           ("error_kind", T, 0, None, 0), ("request_seq", I, 1, "0", 0)], False, [acc()]),
    "collection_unknown": ([("collection_id", I, 1, None, 1), ("app_id", I, 1, None, 2)], True,
                           [("collection_id", "collection", "id", CASCADE)]),
    "playtime_tracking": ([("account_id", I, 0, None, 1), ("enabled_at", T, 1, None, 0)], False, [acc()]),
    "playtime_reading": ([("id", I, 0, None, 1), ("account_id", I, 1, None, 0), ("started_at", T, 0, None, 0),
                          ("read_at", T, 1, None, 0), ("outcome", T, 1, None, 0), ("source", T, 1, None, 0)],
                         False, [acc()]),
    "playtime_baseline": ([("account_id", I, 1, None, 1), ("app_id", I, 1, None, 2),
                           ("playtime_minutes", I, 1, None, 0), ("reading_id", I, 1, None, 0),
                           ("missed", I, 1, "0", 0)], True,
                          [acc(), ("reading_id", "playtime_reading", "id", CASCADE)]),
    "playtime_interval": ([("account_id", I, 1, None, 1), ("app_id", I, 1, None, 2),
                           ("start_reading_id", I, 1, None, 0), ("end_reading_id", I, 1, None, 3),
                           ("started_at", T, 1, None, 0), ("ended_at", T, 1, None, 0), ("minutes", I, 0, None, 0),
                           ("source", T, 1, None, 0), ("quality", T, 1, None, 0), ("reason", T, 0, None, 0)], True,
                          [acc(), ("start_reading_id", "playtime_reading", "id", CASCADE),
                           ("end_reading_id", "playtime_reading", "id", CASCADE)]),
    "backup_generation": ([("account_id", I, 0, None, 1), ("generation", I, 1, "0", 0),
                           ("restore_generation", I, 1, "0", 0)], False, [acc()]),
    "playtime_resume_floor": ([("account_id", I, 1, None, 1), ("app_id", I, 1, None, 2),
                               ("playtime_minutes", I, 1, None, 0)], True, [acc()]),
    "playtime_unresolved_floor": ([("account_id", I, 1, None, 1), ("app_id", I, 1, None, 2)], True, [acc()]),
}

NAMED_INDEXES = {
    "account_single_demo": ("account", ["source"], 1, "source = 'demo'"),
    "account_single_active": ("account", ["active"], 1, "active = 1"),
    "collection_account": ("collection", ["account_id"], 0, None),
    "playtime_reading_account": ("playtime_reading", ["account_id", "read_at"], 0, None),
    "playtime_baseline_reading": ("playtime_baseline", ["reading_id"], 0, None),
    "playtime_interval_start": ("playtime_interval", ["start_reading_id"], 0, None),
    "playtime_interval_end": ("playtime_interval", ["end_reading_id"], 0, None),
}

UNIQUES = {  # the unique constraints beyond the primary keys
    "account": [["source", "steam_id"]],
    "steam_local_root": [["path"]],
    "steam_local_library": [["root_id", "path"]],
    "collection": [["account_id", "origin", "steam_id"]],
}


def describe_schema(path):
    db = sqlite3.connect(path)
    try:
        tables = {}
        names = [r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")]
        for name in names:
            columns = [(r[1], r[2], r[3], r[4], r[5]) for r in db.execute(f"PRAGMA table_xinfo({name})")
                       if r[6] == 0]
            without_rowid = "WITHOUT ROWID" in db.execute(
                "SELECT sql FROM sqlite_master WHERE name = ?", (name,)).fetchone()[0].upper()
            keys = sorted((r[3], r[2], r[4], r[6]) for r in db.execute(f"PRAGMA foreign_key_list({name})"))
            tables[name] = (columns, without_rowid, keys)
        indexes = {}
        uniques = {}
        for name in names:
            for _, index, unique, origin, partial in db.execute(f"PRAGMA index_list({name})"):
                cols = [r[2] for r in db.execute(f"PRAGMA index_info({index})")]
                if origin == "c":
                    sql = db.execute("SELECT sql FROM sqlite_master WHERE name = ?", (index,)).fetchone()[0]
                    where = sql.split(" WHERE ", 1)[1].strip() if partial else None
                    indexes[index] = (name, cols, unique, where)
                elif origin == "u":
                    uniques.setdefault(name, []).append(cols)
        triggers = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'trigger'")]
        return tables, indexes, {k: sorted(v) for k, v in uniques.items()}, triggers
    finally:
        db.close()


def seed(path, statements):
    db = sqlite3.connect(path)
    try:
        db.execute("PRAGMA foreign_keys = ON")
        for statement in statements:
            db.execute(*statement) if isinstance(statement, tuple) else db.execute(statement)
        db.commit()
    finally:
        db.close()


ACTIVE = [f"INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '{STEAM_ID}', 1)"]


class Opening(unittest.TestCase):
    def test_first_store_command_creates_the_database_at_13_in_wal_with_the_schema(self):
        with tempfile.TemporaryDirectory() as home:
            by_id, _, err = run(home, numbered([library()]))
            self.assertEqual(by_id[0]["error"], NOT_CONFIGURED)
            self.assertEqual(err, "")
            path = db_path(home)
            for folder in (os.path.dirname(path), os.path.dirname(os.path.dirname(path))):
                self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700, folder)
            db = sqlite3.connect(path)
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 13)
            self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "wal")
            seeds = [db.execute(q).fetchall() for q in (
                "SELECT id, source, steam_id, active FROM account",
                "SELECT account_id, app_id FROM favorite ORDER BY app_id",
                "SELECT id, launch_source FROM preference",
                "SELECT id, path, root_id, choice_generation FROM steam_local_config",
                "SELECT id, account_generation, retry_after FROM steam_request_state")]
            db.close()
            self.assertEqual(seeds, [[(1, "demo", None, 0)], [(1, 900001), (1, 900003)], [(1, None)],
                                     [(1, None, None, 0)], [(1, 0, None)]])
            tables, indexes, uniques, triggers = describe_schema(path)
            self.assertEqual(sorted(tables), sorted(SCHEMA))
            for name, expected in SCHEMA.items():
                with self.subTest(table=name):
                    columns, without_rowid, keys = expected
                    self.assertEqual(tables[name][0], columns)
                    self.assertEqual(tables[name][1], without_rowid)
                    self.assertEqual(tables[name][2], sorted(keys))
            self.assertEqual(indexes, NAMED_INDEXES)
            self.assertEqual(uniques, UNIQUES)
            self.assertEqual(triggers, ["achievement_icon_revision"])

    def test_commands_that_need_no_store_create_nothing(self):
        with tempfile.TemporaryDirectory() as home:
            by_id, _, _ = run(home, numbered([
                library(source="demo"), favorite(0, source="demo"), favorites([0], source="demo"),
                {"cmd": "set_favorite", "args": {"source": "steam", "appId": -1, "favorite": True}},
                {"cmd": "get_demo_availability"}]))
            self.assertEqual([by_id[i]["error"]["kind"] for i in range(3)], ["demoUnavailable"] * 3)
            self.assertIsInstance(by_id[3]["error"], str)
            self.assertEqual(os.listdir(home), [])

    def test_an_unusable_data_folder_answers_storage_to_every_store_command(self):
        requests = numbered([library(), favorite(10), favorites([]), favorite(0)])
        with tempfile.TemporaryDirectory() as home:
            blocker = os.path.join(home, "not-a-folder")
            open(blocker, "w").close()
            cases = [
                ("data folder is a file", {"HOME": home, "XDG_DATA_HOME": blocker}, None),
                ("no data folder", {"PATH": "/usr/bin"}, "dossier de données introuvable"),
            ]
            for reason, env, detail in cases:
                with self.subTest(reason):
                    by_id, _, err = run(home, requests, env=dict(env))
                    # App id 0 is only checked once the store is taken.
                    self.assertEqual([by_id[i]["error"] for i in range(4)], [STORAGE] * 4)
                    lines = [l for l in err.splitlines() if l.startswith("trelm : base locale : ")]
                    self.assertEqual(len(lines), 4, err)
                    if detail:
                        self.assertEqual(set(lines), {"trelm : base locale : " + detail})
            self.assertEqual(sorted(os.listdir(home)), ["not-a-folder"])

    def test_a_newer_database_is_refused_unchanged_every_time(self):
        for version in (14, -1):
            with self.subTest(version=version), tempfile.TemporaryDirectory() as home:
                path = db_path(home)
                os.makedirs(os.path.dirname(path))
                db = sqlite3.connect(path)
                db.execute("CREATE TABLE future (x)")
                db.execute(f"PRAGMA user_version = {version}")
                db.commit()
                db.close()
                before = file_digest(path)
                for _ in range(2):
                    by_id, _, err = run(home, numbered([library(), favorite(5)]))
                    self.assertEqual([by_id[0]["error"], by_id[1]["error"]], [NEWER, NEWER])
                    self.assertEqual(err, "")
                    self.assertEqual(file_digest(path), before)
                    self.assertEqual(sorted(os.listdir(os.path.dirname(path))), ["trelm.db"])


class Library(unittest.TestCase):
    def prepared_home(self, home, statements):
        run(home, numbered([library()]))
        seed(db_path(home), statements)

    def test_the_library_answer_is_exactly_the_page_contract(self):
        summary = json.dumps({"total": 3, "kind": "available", "unlocked": 2, "highlights": [
            {"name": "Début", "description": "Premier pas", "unlockedAt": "2024-03-01T10:00:00+02:00"},
            {"unlockedAt": "2999-01-01T00:00:00Z", "name": "Futur"}]})
        statements = ACTIVE + [
            "UPDATE account SET last_success_at = '2024-05-01T12:00:00Z', last_attempt_at = '2024-05-01T12:00:00Z' "
            "WHERE id = 2",
            "INSERT INTO game (account_id, app_id, title, cover, hero, in_account, meta_source, meta_synced_at) "
            "VALUES (2, 440, 'Team \"Fortress\" 2', 'old-cover', 'old-hero', 1, 'steam-web-api', '2024-05-01T12:00:00Z')",
            "INSERT INTO game (account_id, app_id, title, screenshots_json, meta_source, meta_synced_at) "
            "VALUES (2, 10, 'Counter-Strike', ' [\"a.jpg\", \"b.jpg\"] ', 'steam-web-api', '2024-05-01T12:00:00Z')",
            "INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) "
            "VALUES (2, 0, 'Sans numéro', 'steam-web-api', '2024-05-01T12:00:00Z')",
            "INSERT INTO installation VALUES (2, 440, 1, 0, '/games/tf2', 'steam-local', '2024-05-01T12:00:00Z')",
            "INSERT INTO installation VALUES (2, 10, 0, 9223372036854775807, NULL, 'steam-local', 'x')",
            ("INSERT INTO player_game VALUES (2, 440, 125, '2024-04-30T20:00:00Z', ?, 'steam-web-api', "
             "'2024-05-01T12:00:00Z', 7)", (summary,)),
            "INSERT INTO player_game VALUES (2, 10, 0, NULL, '{\"kind\":\"none\"}', 'steam-web-api', 'y', NULL)",
            "INSERT INTO favorite VALUES (2, 440)",
            "INSERT INTO favorite VALUES (2, 77)",
        ]
        with tempfile.TemporaryDirectory() as home:
            self.prepared_home(home, statements)
            _, raw, err = run(home, numbered([library()]))
        self.assertEqual(err, "")
        expected = (
            '{"id":0,"ok":{"source":"steam","updatedAt":"2024-05-01T12:00:00Z","offline":false,'
            '"lastAttemptAt":"2024-05-01T12:00:00Z","lastErrorKind":null,"games":['
            '{"appId":0,"title":"Sans numéro","genre":null,"description":null,'
            '"images":{"cover":null,"hero":null,"logo":null,"screenshots":[]},"inAccount":null,"installed":null,'
            '"installSizeBytes":null,"playtimeMinutes":null,"recentPlaytimeMinutes":null,'
            '"playerDataUpdatedAt":null,"lastPlayed":null,"favorite":false,"achievements":null},'
            '{"appId":10,"title":"Counter-Strike","genre":null,"description":null,'
            '"images":{"cover":"http://trelm-media.localhost/10/cover","hero":"http://trelm-media.localhost/10/hero",'
            '"logo":"http://trelm-media.localhost/10/logo","screenshots":["a.jpg","b.jpg"]},"inAccount":null,'
            '"installed":false,"installSizeBytes":"9223372036854775807","playtimeMinutes":0,'
            '"recentPlaytimeMinutes":null,"playerDataUpdatedAt":"y","lastPlayed":null,"favorite":false,'
            '"achievements":{"kind":"none"}},'
            '{"appId":440,"title":"Team \\"Fortress\\" 2","genre":null,"description":null,'
            '"images":{"cover":"http://trelm-media.localhost/440/cover","hero":"http://trelm-media.localhost/440/hero",'
            '"logo":"http://trelm-media.localhost/440/logo","screenshots":[]},"inAccount":true,"installed":true,'
            '"installSizeBytes":"0","playtimeMinutes":125,"recentPlaytimeMinutes":7,'
            '"playerDataUpdatedAt":"2024-05-01T12:00:00Z","lastPlayed":"2024-04-30T20:00:00Z","favorite":true,'
            '"achievements":{"kind":"available","unlocked":2,"total":3,"highlights":['
            '{"name":"Début","description":"Premier pas","unlockedAt":"2024-03-01T10:00:00+02:00"},'
            '{"name":"Détails indisponibles","description":null,"unlockedAt":null}]}}]}}')
        self.assertEqual(raw, [expected])

    def test_refusals_before_a_library_exists(self):
        cases = [
            # (seed, request, expected error)
            ([], library(), NOT_CONFIGURED),
            ([], library(expected=None), NOT_CONFIGURED),
            (ACTIVE, library(expected=None), CHANGED),
            (ACTIVE, library(expected=" " + STEAM_ID), CHANGED),
            (ACTIVE, library(expected=OTHER_ID), CHANGED),
            (ACTIVE, library(), NOT_SYNCED),
            (ACTIVE, favorites([], expected=OTHER_ID), CHANGED),
            ([], favorites([]), NOT_CONFIGURED),
        ]
        for statements, request, error in cases:
            with self.subTest(request=request, seeded=bool(statements)), tempfile.TemporaryDirectory() as home:
                self.prepared_home(home, statements)
                by_id, _, err = run(home, numbered([request]))
                self.assertEqual(by_id[0], {"id": 0, "error": error})
                self.assertEqual(err, "")

    def test_many_calls_at_once_are_all_answered_without_storage_errors(self):
        requests = []
        for i in range(20):
            requests += [library(), favorite(100 + i, on=i % 2 == 0)]
        statements = ACTIVE + [
            "UPDATE account SET last_success_at = '2024-05-01T12:00:00Z' WHERE id = 2",
            "INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) "
            "VALUES (2, 1, 'Un', 'steam-web-api', 'x')",
        ]
        with tempfile.TemporaryDirectory() as home:
            # Fresh folders: one of the 40 opens the database while the others wait for it.
            by_id, raw, err = run(home, numbered(requests))
            self.assertEqual(len(raw), 40)
            self.assertEqual(err, "")
            self.assertEqual({json.dumps(by_id[i]["error"]) for i in range(40)}, {json.dumps(NOT_CONFIGURED)})

            seed(db_path(home), statements)
            by_id, raw, err = run(home, numbered(requests))
            self.assertEqual(len(raw), 40)
            self.assertEqual(err, "")
            for i, request in enumerate(requests):
                if request["cmd"] == "get_library":
                    self.assertEqual([g["appId"] for g in by_id[i]["ok"]["games"]], [1])
                else:
                    self.assertEqual(by_id[i], {"id": i, "ok": None})
            db = sqlite3.connect(db_path(home))
            stored = [r[0] for r in db.execute("SELECT app_id FROM favorite WHERE account_id = 2 ORDER BY app_id")]
            db.close()
            self.assertEqual(stored, [100 + i for i in range(0, 20, 2)])


class Favourites(unittest.TestCase):
    def test_favourite_edits(self):
        invalid_one = {"kind": "invalidAppId",
                       "message": "Ce jeu n’a pas de numéro Steam valide. Actualisez la bibliothèque et réessayez."}
        invalid_many = {"kind": "invalidAppId",
                        "message": "La sélection de jeux est invalide. Actualisez la bibliothèque et réessayez."}
        steps = [
            # (request, expected answer, favourites of account 2 afterwards)
            (favorite(10), None, [10]),
            (favorite(10), None, [10]),                        # already a favourite
            (favorite(99999, on=False), None, [10]),           # not one: nothing to remove
            (favorites([30, 20, 30, 20]), None, [10, 20, 30]),  # duplicates counted once
            (favorites([40, 0, 50]), invalid_many, [10, 20, 30]),
            (favorite(0), invalid_one, [10, 20, 30]),
            (favorite(0, on=False), invalid_one, [10, 20, 30]),
            (favorites([]), None, [10, 20, 30]),
            (favorites([10, 30, 30], on=False), None, [20]),
            (favorite(20, expected=None), CHANGED, [20]),
            (favorites([], expected=None), CHANGED, [20]),
            (favorite(0, source="demo"), {"kind": "demoUnavailable",
                                          "message": "Le mode démo n’est disponible qu’en développement."}, [20]),
        ]
        with tempfile.TemporaryDirectory() as home:
            run(home, numbered([library()]))
            seed(db_path(home), ACTIVE)
            for request, expected, after in steps:
                with self.subTest(request=request):
                    by_id, _, err = run(home, numbered([request]))
                    self.assertEqual(by_id[0], {"id": 0, "ok": None} if expected is None
                                     else {"id": 0, "error": expected})
                    db = sqlite3.connect(db_path(home))
                    stored = [r[0] for r in db.execute(
                        "SELECT app_id FROM favorite WHERE account_id = 2 ORDER BY app_id")]
                    demo = [r[0] for r in db.execute("SELECT app_id FROM favorite WHERE account_id = 1")]
                    db.close()
                    self.assertEqual(stored, after)
                    self.assertEqual(sorted(demo), [900001, 900003])
                    self.assertEqual(err, "")


if __name__ == "__main__":
    harness.main()
