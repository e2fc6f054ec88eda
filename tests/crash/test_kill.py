#!/usr/bin/env python3
"""trelm-headless killed with SIGKILL while it writes: during a synchronisation commit, a local
scan and a burst of favourites. After every kill the database must pass SQLite's checks, still be
at schema 13, and hold either the state before or the state after each transaction, never a
mix; trelm-headless must then open it again and answer.

The kill instants are random; the seed is printed and `--seed N` replays a run."""
import json
import os
import random
import shutil
import signal
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "headless"))
from fake_steam import FakeSteam  # noqa: E402
import harness  # noqa: E402

HEADLESS = None
SEED = None
STEAM_ID = "76561197960265729"
KEY = "0123456789abcdef0123456789abcdef"
ACCOUNT = 2
SEEDED_ACCOUNT = (f"INSERT INTO account (id, source, steam_id, active, last_success_at) "
                  f"VALUES ({ACCOUNT}, 'steam', '{STEAM_ID}', 1, '2024-05-01T12:00:00Z')")
SCHEMA_VERSION = 13

SYNC_KILLS = 20
SCAN_KILLS = 16
FAVOURITE_KILLS = 16
OWNED_GAMES = 6000
MANIFESTS = (700, 500, 300)  # per library: the Steam folder itself, then two more disks
FAVOURITE_REQUESTS = 300


def data_folder(home):
    return os.path.join(home, ".local", "share", "trelm")


def db_path(home):
    return os.path.join(data_folder(home), "trelm.db")


def rows(connection, table):
    return sorted(connection.execute(f"SELECT * FROM {table}").fetchall(), key=repr)


def dump(path, tables, read_only=False):
    uri = "file:" + path + ("?mode=ro" if read_only else "")
    connection = sqlite3.connect(uri, uri=True, timeout=10)
    try:
        return {table: rows(connection, table) for table in tables}
    finally:
        connection.close()


def write_sql(home, *statements):
    connection = sqlite3.connect(db_path(home), timeout=10)
    try:
        for statement in statements:
            connection.execute(*statement) if isinstance(statement, tuple) else connection.execute(statement)
        connection.commit()
    finally:
        connection.close()


class Shell(harness.PipedShell):
    def __init__(self, home, *options):
        super().__init__(HEADLESS, home, *options)

    def kill(self):
        """SIGKILL; returns every answer written before it, by id."""
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=60)
        self.proc.stdin.close()
        for line in self.proc.stdout.read().splitlines():
            got = json.loads(line)
            self.pending[got["id"]] = got
        self.proc.stdout.close()
        self.stderr.close()
        answers, self.pending = self.pending, {}
        return answers

    def close(self):
        text = super().close()
        assert self.proc.returncode == 0, (self.proc.returncode, text)
        return text


def examined(home, tables):
    """The killed folder checked on a copy, so trelm-headless itself recovers the original."""
    with tempfile.TemporaryDirectory() as copy:
        for name in os.listdir(data_folder(home)):
            shutil.copy2(os.path.join(data_folder(home), name), copy)
        path = os.path.join(copy, "trelm.db")
        connection = sqlite3.connect(path)
        try:
            checks = (connection.execute("PRAGMA integrity_check").fetchall(),
                      connection.execute("PRAGMA foreign_key_check").fetchall(),
                      connection.execute("PRAGMA user_version").fetchone()[0],
                      connection.execute("PRAGMA journal_mode").fetchone()[0])
            state = {table: rows(connection, table) for table in tables}
        finally:
            connection.close()
    assert checks == ([("ok",)], [], SCHEMA_VERSION, "wal"), checks
    return state


def reopened_library(home, *options):
    """A fresh trelm-headless on the killed folder: the library as it answers it."""
    shell = Shell(home, *options)
    got = shell.call("get_library", {"source": "steam", "expectedSteamId": STEAM_ID})
    err = shell.close()
    assert "ok" in got, got
    assert "base locale" not in err, err
    return {g["appId"]: g for g in got["ok"]["games"]}


def write_lock_held(home):
    """Whether a write transaction is open right now: taken and let go at once if free."""
    connection = sqlite3.connect(db_path(home), timeout=0, isolation_level=None)
    try:
        connection.execute("BEGIN IMMEDIATE")
        connection.execute("ROLLBACK")
        return False
    except sqlite3.OperationalError:
        return True
    finally:
        connection.close()


class Window:
    """How long after the request to kill, as a seeded fraction of a span that follows what the
    kills find: timings swing with the machine's load, so one measurement would leave the kills
    all before the commit or all after the answer."""

    def __init__(self, rng, measured):
        self.rng = rng
        self.span = measured * 1.5

    def delay(self):
        return self.rng.random() * self.span

    def learn(self, answered, state):
        if answered:
            self.span *= 0.8
        elif state == "before":
            self.span *= 1.2


class Tally:
    def __init__(self, name):
        self.name = name
        self.kills = self.unanswered = self.before = self.after = self.unanswered_after = self.in_write = 0
        self.notes = []

    def add(self, answered, state, in_write):
        self.kills += 1
        self.in_write += in_write
        self.unanswered += not answered
        self.before += state == "before"
        self.after += state == "after"
        self.unanswered_after += state == "after" and not answered

    def report(self):
        extra = "".join("; " + n for n in self.notes)
        print(f"\n{self.name}: {self.kills} kills, {self.unanswered} before the answer, "
              f"{self.in_write} inside a write transaction, "
              f"{self.before} left the state before, {self.after} the state after "
              f"({self.unanswered_after} of them before the answer){extra}", file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# Synchronisation
# ---------------------------------------------------------------------------------------------

SYNC_TABLES = ("account", "game", "player_game", "playtime_reading", "playtime_baseline", "playtime_interval")
APP_IDS = [10 * (i + 1) for i in range(OWNED_GAMES)]


def sync_title(app_id, round_):
    return f"Jeu {app_id} · tour {round_}"


def sync_playtime(app_id, round_):
    # Never 0, which reads as unknown; most counters stay put, or each round would add
    # thousands of intervals.
    return 1 + app_id % 7 + (60 * round_ if app_id % 50 == 0 else 0)


def sync_last_played(round_):
    return 1700000000 + round_


def owned_body(round_):
    games = [{"appid": a, "name": sync_title(a, round_), "playtime_forever": sync_playtime(a, round_),
              "playtime_2weeks": round_, "rtime_last_played": sync_last_played(round_)} for a in APP_IDS]
    return json.dumps({"response": {"game_count": len(games), "games": games}}).encode()


def rfc3339(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def sync_state(pre, got, round_):
    """'before', 'after', or what breaks both."""
    if got == pre:
        return "before", None
    faults = []
    account = {r[0]: r for r in got["account"]}
    if {r[0]: r for r in pre["account"]}.keys() != account.keys():
        faults.append("accounts changed")
    mine = account.get(ACCOUNT)
    finished = mine[4] if mine else None
    if not mine or finished is None or mine[5] != finished or mine[6] is not None:
        faults.append(f"account row not written by the commit: {mine}")
    others = [r for r in got["account"] if r[0] != ACCOUNT]
    if others != [r for r in pre["account"] if r[0] != ACCOUNT]:
        faults.append("another account row changed")
    games = {r[1]: r for r in got["game"] if r[0] == ACCOUNT}
    stale = [a for a in APP_IDS if a not in games or games[a][2] != sync_title(a, round_)
             or games[a][8] != 1 or games[a][10] != finished]
    if stale or len(games) != len(APP_IDS):
        faults.append(f"{len(stale)} of {len(APP_IDS)} games not from this commit, {len(games)} game rows")
    player = {r[1]: r for r in got["player_game"] if r[0] == ACCOUNT}
    last_played = rfc3339(sync_last_played(round_))
    stale = [a for a in APP_IDS if a not in player
             or (player[a][2], player[a][3], player[a][6], player[a][7])
             != (sync_playtime(a, round_), last_played, finished, round_)]
    if stale:
        faults.append(f"{len(stale)} player rows not from this commit")
    readings = got["playtime_reading"]
    newest = max(readings, key=lambda r: r[0], default=None)
    if len(readings) != len(pre["playtime_reading"]) + 1 or newest[3] != finished:
        faults.append(f"playtime readings {len(pre['playtime_reading'])} -> {len(readings)}")
    else:
        reading_id = newest[0]
        baselines = {r[1]: r for r in got["playtime_baseline"]}
        stale = [a for a in APP_IDS if a not in baselines or baselines[a][3] != reading_id
                 or baselines[a][2] != sync_playtime(a, round_)]
        if stale:
            faults.append(f"{len(stale)} baselines not from this reading")
        if not set(pre["playtime_interval"]) <= set(got["playtime_interval"]) or any(
                r[3] != reading_id for r in set(got["playtime_interval"]) - set(pre["playtime_interval"])):
            faults.append("intervals not from this reading")
    return ("after", None) if not faults else ("mixed", faults)


class KilledSync(unittest.TestCase):
    def test_a_killed_synchronisation_commit_leaves_the_library_before_or_after(self):
        rng = random.Random(SEED * 3 + 1)
        tally = Tally("synchronisation")
        fake = FakeSteam()
        with tempfile.TemporaryDirectory() as home:
            options = ("--vault", "memory", "--endpoints", fake.endpoints(home))
            shell = Shell(home, *options)
            self.assertIn("ok", shell.call("connect_steam_account", {"steamId": STEAM_ID, "apiKey": KEY}))
            self.assertIn("ok", shell.call("set_playtime_tracking", {"expectedSteamId": STEAM_ID, "enabled": True}))
            # Readings only count from the second after consent.
            write_sql(home, "UPDATE playtime_tracking SET enabled_at = '2000-01-01T00:00:00Z'")
            # The second whole round, an update in a fresh process like the killed ones, gives the
            # window the kills are spread over.
            for round_ in (0, 1):
                if round_:
                    shell = Shell(home, *options)
                    self.assertIn("ok", shell.call("connect_steam_account", {"steamId": STEAM_ID, "apiKey": KEY}))
                fake.script = [{"raw": owned_body(round_)}]
                started = time.monotonic()
                self.assertEqual(shell.call("synchronize_steam", {"expectedSteamId": STEAM_ID})["ok"], None)
                whole = time.monotonic() - started
                commit = time.monotonic() - fake.sent_at
                self.assertEqual(shell.close(), "")
            tally.notes.append(f"a whole round {whole * 1000:.0f} ms, after the answer was sent {commit * 1000:.0f} ms")

            anywhere, in_commit_window = Window(rng, whole), Window(rng, commit)
            for round_ in range(2, SYNC_KILLS + 2):
                fake.script = [{"raw": owned_body(round_)}]
                fake.sent_at = None
                shell = Shell(home, *options)
                self.assertIn("ok", shell.call("connect_steam_account", {"steamId": STEAM_ID, "apiKey": KEY}))
                pre = dump(db_path(home), SYNC_TABLES, read_only=True)
                # Half the kills anywhere from the request to the expected answer, half in the commit.
                in_commit = round_ % 2 == 0
                window = in_commit_window if in_commit else anywhere
                delay = window.delay()
                request_id = shell.send("synchronize_steam", {"expectedSteamId": STEAM_ID})
                sent = time.monotonic()
                if in_commit:
                    while fake.sent_at is None and time.monotonic() - sent < 30:
                        time.sleep(0.0005)
                time.sleep(delay)
                in_write = write_lock_held(home)
                answers = shell.kill()
                answered = request_id in answers
                got = examined(home, SYNC_TABLES)
                state, faults = sync_state(pre, got, round_)
                with self.subTest(round=round_, delay=delay, in_commit=in_commit):
                    self.assertIn(state, ("before", "after"), faults)
                    if answered:
                        self.assertEqual(answers[request_id], {"id": request_id, "ok": None})
                        self.assertEqual(state, "after", "an answered commit is on disk")
                tally.add(answered, state, in_write)
                window.learn(answered, state)
                # trelm-headless recovers the original folder itself and must see what the copy showed.
                library = reopened_library(home, *options)
                self.assertEqual({a: g["title"] for a, g in library.items()},
                                 {r[1]: r[2] for r in got["game"] if r[0] == ACCOUNT})
        fake.close()
        tally.report()
        self.assertGreaterEqual(tally.unanswered, tally.kills // 3)
        self.assertGreater(tally.in_write, 0, "some kills must fall inside the commit")


# ---------------------------------------------------------------------------------------------
# Local scan
# ---------------------------------------------------------------------------------------------

SCAN_TABLES = ("installation", "game", "steam_local_root", "steam_local_library", "steam_local_origin",
               "steam_local_status", "steam_local_config")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def manifest(app_id, name, size):
    return ('"AppState"\n{\n\t"appid"\t\t"%d"\n\t"name"\t\t"%s"\n\t"StateFlags"\t\t"4"\n'
            '\t"installdir"\t\t"dir%d"\n\t"SizeOnDisk"\t\t"%d"\n}\n' % (app_id, name, app_id, size))


class SteamFolder:
    """A Steam folder and two more libraries; round n changes every size and name and leaves a
    few apps out, so each scan rewrites every row it owns."""

    def __init__(self, home):
        self.root = os.path.join(home, ".local", "share", "Steam")
        self.libraries = [self.root] + [os.path.join(home, f"disque{i}", "SteamLibrary") for i in (1, 2)]
        self.apps = []  # (library index, app id)
        first = 1000
        for index, count in enumerate(MANIFESTS):
            self.apps += [(index, first + i) for i in range(count)]
            first += 10000

    @staticmethod
    def present(app_id, round_):
        return round_ == 0 or (app_id + round_) % 13 != 0

    @staticmethod
    def size(app_id, round_):
        return app_id * 1000 + round_

    @staticmethod
    def name(app_id, round_):
        return f"Jeu {app_id} n{round_}"

    def lay_out(self, round_):
        listed = {index: [] for index in range(len(self.libraries))}
        for index, app_id in self.apps:
            path = os.path.join(self.libraries[index], "steamapps", "appmanifest_%d.acf" % app_id)
            if self.present(app_id, round_):
                write(path, manifest(app_id, self.name(app_id, round_), self.size(app_id, round_)))
                listed[index].append(app_id)
            elif os.path.exists(path):
                os.remove(path)
        text = '"libraryfolders"\n{\n'
        for index, path in enumerate(self.libraries):
            text += '\t"%d"\n\t{\n\t\t"path"\t\t"%s"\n\t\t"apps"\n\t\t{\n' % (index, path)
            text += "".join('\t\t\t"%d"\t\t"1"\n' % a for a in listed[index])
            text += "\t\t}\n\t}\n"
        write(os.path.join(self.root, "steamapps", "libraryfolders.vdf"), text + "}\n")


def scan_state(pre, got, folder, round_):
    if got == pre:
        return "before", None
    faults = []
    status = [r for r in got["steam_local_status"] if r[0] == ACCOUNT]
    if len(status) != 1 or status[0][1] != "complete":
        return "mixed", [f"status {status}"]
    checked = status[0][2]
    before = {r[1]: r for r in pre["installation"] if r[0] == ACCOUNT}
    expected = dict(before)
    for index, app_id in folder.apps:
        path = os.path.join(folder.libraries[index], "steamapps", "common", "dir%d" % app_id)
        if folder.present(app_id, round_):
            expected[app_id] = (ACCOUNT, app_id, 1, folder.size(app_id, round_), path, "steam-local", checked)
        elif app_id in before and before[app_id][2] == 1:
            expected[app_id] = (ACCOUNT, app_id, 0, None, before[app_id][4], "steam-local", checked)
    installation = {r[1]: r for r in got["installation"] if r[0] == ACCOUNT}
    wrong = [a for a in set(expected) | set(installation) if expected.get(a) != installation.get(a)]
    if wrong:
        faults.append(f"{len(wrong)} installation rows neither before nor after, e.g. "
                      f"{installation.get(wrong[0])} for {expected.get(wrong[0])}")
    titles = {r[1]: r[2] for r in got["game"] if r[0] == ACCOUNT}
    stale = [a for _, a in folder.apps if folder.present(a, round_) and titles.get(a) != folder.name(a, round_)]
    if stale:
        faults.append(f"{len(stale)} titles not from this scan")
    origins = {r[1]: r for r in got["steam_local_origin"] if r[0] == ACCOUNT}
    if any(a not in origins or origins[a][3] is None for _, a in folder.apps if folder.present(a, round_)):
        faults.append("origins not from this scan")
    if len(got["steam_local_library"]) != len(folder.libraries):
        faults.append(f"libraries {got['steam_local_library']}")
    return ("after", None) if not faults else ("mixed", faults)


class KilledScan(unittest.TestCase):
    def test_a_killed_local_scan_leaves_the_installations_before_or_after(self):
        rng = random.Random(SEED * 3 + 2)
        tally = Tally("local scan")
        with tempfile.TemporaryDirectory() as tmp:
            home = os.path.realpath(tmp)
            shell = Shell(home)
            shell.call("get_local_steam_status", {})
            shell.close()
            write_sql(home, SEEDED_ACCOUNT)
            folder = SteamFolder(home)
            scan = ("scan_local_steam", {"expectedSteamId": STEAM_ID})
            status = ("get_local_steam_status", {"expectedSteamId": STEAM_ID})
            # The second scan, an update in a fresh process like the killed ones, gives the window.
            for round_ in (0, 1):
                folder.lay_out(round_)
                shell = Shell(home)
                self.assertIn("ok", shell.call(*status))
                started = time.monotonic()
                self.assertEqual(shell.call(*scan)["ok"], "complete")
                whole = time.monotonic() - started
                self.assertEqual(shell.close(), "")
            tally.notes.append(f"a whole scan {whole * 1000:.0f} ms")

            window = Window(rng, whole)
            for round_ in range(2, SCAN_KILLS + 2):
                folder.lay_out(round_)
                pre = dump(db_path(home), SCAN_TABLES)
                shell = Shell(home)
                # The store is opened first, so the kill falls in the scan and not in the opening.
                self.assertIn("ok", shell.call(*status))
                delay = window.delay()
                request_id = shell.send(*scan)
                time.sleep(delay)
                in_write = write_lock_held(home)
                answers = shell.kill()
                answered = request_id in answers
                got = examined(home, SCAN_TABLES)
                state, faults = scan_state(pre, got, folder, round_)
                with self.subTest(round=round_, delay=delay):
                    self.assertIn(state, ("before", "after"), faults)
                    if answered:
                        self.assertEqual(answers[request_id]["ok"], "complete")
                        self.assertEqual(state, "after", "an answered scan is on disk")
                tally.add(answered, state, in_write)
                window.learn(answered, state)
                # A local-only game that is gone is left out of the library, so only what it shows is compared.
                library = {a: (g["installed"], g["installSizeBytes"]) for a, g in reopened_library(home).items()}
                stored = {r[1]: (None if r[2] is None else bool(r[2]), None if r[3] is None else str(r[3]))
                          for r in got["installation"] if r[0] == ACCOUNT}
                self.assertEqual(library, {a: v for a, v in stored.items() if a in library})
                self.assertEqual({a for a, v in stored.items() if v[0]} - set(library), set())
        tally.report()
        self.assertGreaterEqual(tally.unanswered, tally.kills // 3)


# ---------------------------------------------------------------------------------------------
# Favourites
# ---------------------------------------------------------------------------------------------

def burst(round_):
    """Requests with disjoint app ids, so each one's share of the favourites can be told apart:
    (command, args, ids, added)."""
    base = 1_000_000 + round_ * 100_000
    requests = []
    for i in range(FAVOURITE_REQUESTS):
        ids = [base + i * 100 + j for j in range(1 if i % 3 == 1 else 25)]
        added = i % 3 != 2
        args = {"source": "steam", "favorite": added, "expectedSteamId": STEAM_ID}
        if len(ids) == 1:
            requests.append(("set_favorite", dict(args, appId=ids[0]), ids, added))
        else:
            requests.append(("set_favorites", dict(args, appIds=ids), ids, added))
    return requests


def favourite_state(pre, got, requests):
    """Which requests are on disk, or what shows one half-written. Added ids are new to the
    round and removed ones were all there before it."""
    now = {a for account, a in got if account == ACCOUNT}
    before = {a for account, a in pre if account == ACCOUNT}
    applied, faults = [], []
    for index, (_, _, ids, added) in enumerate(requests):
        present = sum(a in now for a in ids)
        if present not in (0, len(ids)):
            faults.append(f"request {index} half applied: {present} of {len(ids)} ids")
        elif (present == len(ids)) == added:
            applied.append(index)
    if [r for r in got if r[0] != ACCOUNT] != [r for r in pre if r[0] != ACCOUNT]:
        faults.append("another account's favourites changed")
    sent = {a for _, _, ids, _ in requests for a in ids}
    if now - sent != before - sent:
        faults.append("favourites outside the burst changed")
    return applied, faults


class KilledFavourites(unittest.TestCase):
    def test_a_killed_burst_of_favourites_keeps_whole_requests(self):
        rng = random.Random(SEED * 3 + 3)
        tally = Tally("favourites")
        prefixes = 0
        on_disk = []
        with tempfile.TemporaryDirectory() as home:
            shell = Shell(home)
            shell.call("get_library", {"source": "steam"})
            shell.close()
            write_sql(home, SEEDED_ACCOUNT,
                      "INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) "
                      f"VALUES ({ACCOUNT}, 1, 'Un', 'steam-web-api', 'x')",
                      f"INSERT INTO favorite VALUES ({ACCOUNT}, 7)")

            def prepared(round_):
                requests = burst(round_)
                write_sql(home, *[("INSERT INTO favorite VALUES (?, ?)", (ACCOUNT, a))
                                  for _, _, ids, added in requests if not added for a in ids])
                shell = Shell(home)
                shell.call("get_library", {"source": "steam", "expectedSteamId": STEAM_ID})
                data = b""
                ids = []
                for cmd, args, _, _ in requests:
                    request_id, line = shell.line(cmd, args)
                    ids.append(request_id)
                    data += line
                return requests, shell, data, ids

            requests, shell, data, ids = prepared(0)
            started = time.monotonic()
            shell.send_raw(data)
            answers = [shell.answer(i) for i in ids]
            whole = time.monotonic() - started
            self.assertEqual([a.get("ok", a) for a in answers], [None] * len(ids))
            self.assertEqual(shell.close(), "")
            tally.notes.append(f"a whole burst of {len(ids)} {whole * 1000:.0f} ms")

            window = Window(rng, whole)
            for round_ in range(1, FAVOURITE_KILLS + 1):
                requests, shell, data, ids = prepared(round_)
                pre = dump(db_path(home), ("favorite",), read_only=True)["favorite"]
                delay = window.delay()
                # Written at once, no answer awaited: the pipe holds the whole burst.
                shell.send_raw(data)
                time.sleep(delay)
                in_write = write_lock_held(home)
                answers = shell.kill()
                got = examined(home, ("favorite",))["favorite"]
                applied, faults = favourite_state(pre, got, requests)
                answered = [i for i, request_id in enumerate(ids) if request_id in answers]
                with self.subTest(round=round_, delay=delay):
                    self.assertEqual(faults, [])
                    self.assertEqual([answers[ids[i]] for i in answered],
                                     [{"id": ids[i], "ok": None} for i in answered])
                    self.assertLessEqual(set(answered), set(applied), "an answered request is on disk")
                prefixes += applied == list(range(len(applied)))
                state = "after" if len(applied) == len(requests) else "before" if not applied else "part"
                tally.add(len(answered) == len(requests), state, in_write)
                window.learn(len(answered) == len(requests), state)
                on_disk.append(len(applied))
                reopened_library(home)
                after = dump(db_path(home), ("favorite",))["favorite"]
                self.assertEqual(after, got, "reopening keeps what the kill left")
        # The tasks run on a pool, so the requests on disk need not be the first ones sent.
        tally.notes.append(f"requests on disk per kill {on_disk}, {prefixes} kills left a prefix of the burst")
        tally.report()
        self.assertGreaterEqual(tally.unanswered, tally.kills // 3)
        self.assertGreater(tally.in_write, 0)


if __name__ == "__main__":
    harness.main(seed=True)
