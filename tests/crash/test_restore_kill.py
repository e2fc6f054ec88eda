#!/usr/bin/env python3
"""trelm-headless killed with SIGKILL during restores of a large library (10,000 games, 49,000
intervals; a file of about 15 MB). After every kill the database passes SQLite's checks and the
account's personal rows are all the old ones or all the new ones, with the restore revision that
belongs to them; a fresh trelm-headless then answers that revision.

The kill instants are random; the seed is printed and `--seed N` replays a run."""
import json
import os
import random
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "headless"))
import backup_library  # noqa: E402
import test_kill  # noqa: E402
from test_kill import Shell, Tally, Window, db_path, examined, write_lock_held  # noqa: E402
import harness  # noqa: E402

SEED = None
STEAM_ID = test_kill.STEAM_ID
ACCOUNT = 2
KILLS = 16

# The account's rows, with the columns that do not depend on the ids the store hands out.
PERSONAL = {
    "favorite": "SELECT app_id FROM favorite WHERE account_id=2",
    "collection": "SELECT name, origin FROM collection WHERE account_id=2",
    "collection_member": "SELECT c.name, m.app_id FROM collection_member m JOIN collection c ON c.id=m.collection_id "
                         "WHERE c.account_id=2",
    "playtime_tracking": "SELECT enabled_at FROM playtime_tracking WHERE account_id=2",
    "playtime_reading": "SELECT started_at, read_at, outcome, source FROM playtime_reading WHERE account_id=2",
    "playtime_baseline": "SELECT app_id, playtime_minutes, missed FROM playtime_baseline WHERE account_id=2",
    "playtime_interval": "SELECT i.app_id, s.read_at, e.read_at, i.minutes, i.quality, i.reason FROM playtime_interval i "
                         "JOIN playtime_reading s ON s.id=i.start_reading_id "
                         "JOIN playtime_reading e ON e.id=i.end_reading_id WHERE i.account_id=2",
    "playtime_resume_floor": "SELECT app_id, playtime_minutes FROM playtime_resume_floor WHERE account_id=2",
    "backup_generation": "SELECT generation, restore_generation FROM backup_generation WHERE account_id=2",
}


def personal_state(path):
    import sqlite3
    db = sqlite3.connect(path)
    try:
        return {table: sorted(db.execute(sql).fetchall(), key=repr) for table, sql in PERSONAL.items()}
    finally:
        db.close()


def new_contents(old_file):
    """The file restored: the same history under other favourites and collections."""
    record = json.loads(old_file)
    record["favorites"] = record["favorites"][::2]
    for collection in record["collections"]:
        collection["name"] = collection["name"].replace("Collection", "Nouvelle")
    return backup_library.backup_text(record)


class KilledRestore(unittest.TestCase):
    def test_restores_killed_at_spread_delays(self):
        rng = random.Random(SEED)
        with tempfile.TemporaryDirectory() as work:
            template = os.path.join(work, "template")
            os.makedirs(template)
            shell = Shell(template, "--save-answer", os.path.join(work, "old.json"))
            shell.call("get_personal_restore_revision", {"expectedSteamId": STEAM_ID})  # opens the store
            shell.close()
            backup_library.seed_library(db_path(template), ACCOUNT, STEAM_ID)
            shell = Shell(template, "--save-answer", os.path.join(work, "old.json"))
            self.assertEqual(shell.call("export_personal_backup", {"expectedSteamId": STEAM_ID})["ok"], True)
            shell.close()
            with open(os.path.join(work, "old.json"), encoding="utf-8") as f:
                contents = new_contents(f.read())
            request = {"expectedSteamId": STEAM_ID, "contents": contents}
            old = personal_state(db_path(template))

            def fresh_home(name):
                home = os.path.join(work, name)
                shutil.copytree(template, home)
                return home

            # One restore to its end: the new state, and how long it takes here.
            home = fresh_home("measure")
            shell = Shell(home)
            started = time.monotonic()
            self.assertEqual(shell.call("restore_personal_backup", request), {"id": 1, "ok": "1"})
            measured = time.monotonic() - started
            shell.close()
            new = personal_state(db_path(home))
            self.assertEqual(new["backup_generation"], [(1, 1)])
            self.assertNotEqual(new, old)
            shutil.rmtree(home)

            window = Window(rng, measured)
            tally = Tally("restore")
            for kill in range(KILLS):
                home = fresh_home(f"kill-{kill}")
                shell = Shell(home)
                _, line = shell.line("restore_personal_backup", request)
                shell.send_raw(line)
                time.sleep(window.delay())
                in_write = write_lock_held(home)
                answers = shell.kill()
                answered = bool(answers)
                examined(home, ())  # integrity, foreign keys, schema 13, WAL
                with tempfile.TemporaryDirectory() as copy:
                    for name in os.listdir(test_kill.data_folder(home)):
                        shutil.copy2(os.path.join(test_kill.data_folder(home), name), copy)
                    got = personal_state(os.path.join(copy, "trelm.db"))
                state = "before" if got == old else "after" if got == new else "mixed"
                self.assertNotEqual(state, "mixed", f"kill {kill}: the rows are neither all old nor all new")
                if answered:
                    self.assertEqual(state, "after", "an answered restore is on disk")
                shell = Shell(home)
                revision = shell.call("get_personal_restore_revision", {"expectedSteamId": STEAM_ID})
                shell.close()
                self.assertEqual(revision["ok"], "1" if state == "after" else "0")
                tally.add(answered, state, in_write)
                window.learn(answered, state)
                shutil.rmtree(home)
            tally.report()


if __name__ == "__main__":
    harness.main(test_kill, seed=True)
