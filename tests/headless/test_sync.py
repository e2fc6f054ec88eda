#!/usr/bin/env python3
"""The synchronisation road through trelm-headless against a loopback stand-in for the Steam
Web API: what arrives in the library, what each bad answer does, the guards, and playtime."""
import os
import sqlite3
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_steam import FakeSteam, owned  # noqa: E402
import harness  # noqa: E402

HEADLESS = None
STEAM_A = "76561197960265729"
STEAM_B = "76561197960265730"
KEY = "0123456789abcdef0123456789abcdef"
OWNED_PATH = "/IPlayerService/GetOwnedGames/v1/"


class Shell(harness.PipedShell):
    """trelm-headless with the fake's address."""

    def __init__(self, home, fake):
        super().__init__(HEADLESS, home, "--vault", "memory", "--endpoints", fake.endpoints(home))

    def sync(self, expected=STEAM_A):
        return self.call("synchronize_steam", {"expectedSteamId": expected})


def db(home):
    return os.path.join(home, ".local", "share", "trelm", "trelm.db")


def query(home, sql):
    with sqlite3.connect(db(home)) as connection:
        return connection.execute(sql).fetchall()


def player_rows(home):
    return query(home, "SELECT g.app_id, g.title, p.playtime_minutes, p.recent_playtime_minutes, p.last_played "
                       "FROM game g JOIN player_game p USING (account_id, app_id) ORDER BY g.app_id")


class SyncRoad(unittest.TestCase):
    def setUp(self):
        self.home_dir = tempfile.TemporaryDirectory()
        self.home = self.home_dir.name
        self.fake = FakeSteam()
        self.shell = Shell(self.home, self.fake)
        self.assertIn("ok", self.shell.call("connect_steam_account", {"steamId": STEAM_A, "apiKey": KEY}))

    def tearDown(self):
        err = self.shell.close()
        self.assertNotIn(KEY, err)
        self.fake.close()
        self.home_dir.cleanup()

    def test_games_arrive_in_the_library_with_their_conversions(self):
        self.fake.script = [{"body": owned(
            {"appid": 10, "name": "  Portal ", "playtime_forever": 0, "rtime_last_played": 1700000000},
            {"appid": 20, "name": "Dota", "playtime_forever": 0, "rtime_last_played": 0, "playtime_2weeks": 0},
            {"appid": 30, "name": "HL", "playtime_forever": 75, "playtime_2weeks": 12})}]
        self.assertEqual(self.shell.sync(), {"id": 2, "ok": None})
        seen = self.fake.seen[0]
        self.assertEqual(seen["path"], OWNED_PATH + "?steamid=" + STEAM_A + "&include_appinfo=1&include_played_free_games=1")
        self.assertEqual(seen["key"], KEY)
        games = {g["appId"]: g for g in self.shell.call("get_library", {"source": "steam", "expectedSteamId": STEAM_A})["ok"]["games"]}
        self.assertEqual(games[10]["title"], "  Portal ")
        self.assertIsNone(games[10]["playtimeMinutes"])
        self.assertEqual(games[10]["lastPlayed"], "2023-11-14T22:13:20Z")
        self.assertEqual(games[20]["playtimeMinutes"], 0)
        self.assertIsNone(games[20]["lastPlayed"])
        self.assertEqual((games[30]["playtimeMinutes"], games[30]["recentPlaytimeMinutes"]), (75, 12))

    def test_statuses_give_their_kind_their_hold_back_and_their_request_count(self):
        cases = [
            ("404", [{"status": 404}], "steamResponseInvalid", 1, False),
            ("302", [{"status": 302, "headers": {"Location": "http://127.0.0.1:1/x"}}], "steamResponseInvalid", 1, False),
            ("500", [{"status": 500}], "steamUnavailable", 1, False),
            ("503 retry 10", [{"status": 503, "headers": {"Retry-After": "10"}}], "steamUnavailable", 1, True),
            ("429 then 200", [{"status": 429, "headers": {"Retry-After": "1"}}, {"body": owned({"appid": 1, "name": "A"})}],
             None, 2, False),
            ("429 twice", [{"status": 429, "headers": {"Retry-After": "0"}}, {"status": 429}], "steamRateLimited", 2, True),
        ]
        for why, script, kind, requests, held in cases:
            with self.subTest(why):
                query_write(self.home, "UPDATE steam_request_state SET retry_after = NULL")
                self.fake.seen.clear()
                self.fake.script = script
                got = self.shell.sync()
                if kind is None:
                    self.assertIn("ok", got)
                else:
                    self.assertEqual(got["error"]["kind"], kind)
                self.assertEqual(len(self.fake.seen), requests)
                stored = query(self.home, "SELECT retry_after FROM steam_request_state")[0][0]
                self.assertEqual(stored is not None, held, stored)
        # The last case left a hold-back: nothing is sent and nothing written.
        before = query(self.home, "SELECT last_attempt_at, last_error_kind FROM account WHERE source = 'steam'")
        self.fake.seen.clear()
        self.assertEqual(self.shell.sync()["error"]["kind"], "steamRateLimited")
        self.assertEqual(self.fake.seen, [])
        self.assertEqual(query(self.home, "SELECT last_attempt_at, last_error_kind FROM account WHERE source = 'steam'"), before)

    def test_bad_answers_lose_nothing(self):
        self.fake.script = [{"body": owned({"appid": 10, "name": "Portal", "playtime_forever": 5})}]
        self.assertIn("ok", self.shell.sync())
        before = player_rows(self.home)
        cases = [
            ("truncated", {"body": owned({"appid": 10, "name": "X"}), "length": 500}, "steamNetwork"),
            ("over 16 MiB", {"body": " " * (16 * 1024 * 1024 + 1)}, "steamResponseInvalid"),
            ("repeated key", {"body": '{"response":{"game_count":1,"games":[{"appid":10,"appid":10,"name":"X"}]}}'},
             "steamResponseInvalid"),
            ("fraction", {"body": '{"response":{"game_count":1,"games":[{"appid":1.0,"name":"X"}]}}'}, "steamResponseInvalid"),
            ("duplicate", {"body": owned({"appid": 10, "name": "X"}, {"appid": 10, "name": "Y"})}, "steamResponseInvalid"),
            ("302", {"status": 302, "headers": {"Location": "/"}}, "steamResponseInvalid"),
        ]
        for why, answer, kind in cases:
            with self.subTest(why):
                self.fake.script = [answer]
                got = self.shell.sync()
                self.assertEqual(got["error"]["kind"], kind)
                self.assertEqual(player_rows(self.home), before)
                self.assertEqual(query(self.home, "SELECT last_error_kind FROM account WHERE source='steam'"), [(kind,)])

    def test_invalid_utf8_is_refused(self):
        self.fake.script = [{"raw": b'{"response":{"game_count":1,"games":[{"appid":10,"name":"\x80"}]}}'}]
        self.assertEqual(self.shell.sync()["error"]["kind"], "steamResponseInvalid")

    def test_a_second_call_while_one_runs_is_refused(self):
        release = threading.Event()
        entered = threading.Event()

        def hold():
            entered.set()
            release.wait(10)
        self.fake.script = [{"body": owned({"appid": 1, "name": "A"}), "during": hold}]
        first = self.shell.send("synchronize_steam", {"expectedSteamId": STEAM_A})
        entered.wait(10)
        self.assertEqual(self.shell.sync()["error"],
                         {"kind": "syncInProgress", "message": "Une mise à jour est déjà en cours."})
        release.set()
        self.assertIn("ok", self.shell.answer(first))

    def test_an_account_switch_during_the_request_writes_nothing(self):
        # The switch goes through the same shell, sent from the fake's thread while the sync waits.
        answers = {}

        def during():
            rid = self.shell.send("connect_steam_account", {"steamId": STEAM_B, "apiKey": KEY})
            answers["switch"] = rid
            deadline = 0
            while query(self.home, "SELECT steam_id FROM account WHERE active = 1") != [(STEAM_B,)] and deadline < 200:
                threading.Event().wait(0.05)
                deadline += 1
        self.fake.script = [{"body": owned({"appid": 1, "name": "A"}), "during": during}]
        got = self.shell.sync()
        self.assertEqual(got["error"]["kind"], "accountChanged")
        self.assertIn("ok", self.shell.answer(answers["switch"]))
        self.assertEqual(query(self.home, "SELECT COUNT(*) FROM game"), [(0,)])
        self.assertEqual(query(self.home, "SELECT last_attempt_at FROM account WHERE source='steam'"), [(None,), (None,)])

    def test_a_restore_during_the_request_supersedes_it(self):
        def restore():
            query_write(self.home, "INSERT INTO backup_generation (account_id, generation, restore_generation) "
                                   "SELECT id, 1, 1 FROM account WHERE active = 1")
        self.fake.script = [{"body": owned({"appid": 1, "name": "A"}), "during": restore}]
        self.assertEqual(self.shell.sync()["error"],
                         {"kind": "syncSuperseded",
                          "message": "Cette mise à jour a été interrompue par une restauration ou un changement de "
                                     "compte. Relancez-la si nécessaire."})
        self.assertEqual(query(self.home, "SELECT COUNT(*) FROM game"), [(0,)])

    def test_playtime_readings_and_the_summary(self):
        def tracking(enabled):
            return self.shell.call("set_playtime_tracking", {"expectedSteamId": STEAM_A, "enabled": enabled})["ok"]
        state = tracking(True)
        self.assertIsNotNone(state["enabledSince"])
        self.assertEqual(state["periods"], [])
        # Readings must start after the consent's second: move the consent back a little.
        query_write(self.home, "UPDATE playtime_tracking SET enabled_at = '2000-01-01T00:00:00Z'")
        self.fake.script = [{"body": owned({"appid": 1, "name": "A", "playtime_forever": 100})}]
        self.assertIn("ok", self.shell.sync())
        query_write(self.home, "UPDATE playtime_reading SET read_at = '2001-01-01T00:00:00Z', started_at = '2001-01-01T00:00:00Z'")
        self.fake.script = [{"body": owned({"appid": 1, "name": "A", "playtime_forever": 130})}]
        self.assertIn("ok", self.shell.sync())
        outcomes = [r[0] for r in query(self.home, "SELECT outcome FROM playtime_reading ORDER BY id")]
        self.assertEqual(outcomes, ["reference", "measured"])
        intervals = query(self.home, "SELECT app_id, minutes, quality, reason FROM playtime_interval")
        self.assertEqual(intervals, [(1, 30, "interrupted", "gap")])
        state = self.shell.call("get_playtime_tracking", {"expectedSteamId": STEAM_A})["ok"]
        self.assertEqual(list(state), ["enabledSince", "lastReadingAt", "historySince", "measuredMinutes",
                                       "unknownIntervals", "months", "games", "hasHistory", "periods", "intervals"])
        self.assertEqual((state["measuredMinutes"], state["games"], state["hasHistory"]), (30, 1, True))
        self.assertEqual(len(state["periods"]), 1)
        self.assertTrue(state["periods"][0]["ongoing"])
        # Tracking switched during a request: the games are written, the reading is not.
        self.fake.script = [{"body": owned({"appid": 1, "name": "A", "playtime_forever": 150}),
                             "during": lambda: query_write(self.home, "UPDATE backup_generation SET generation = generation + 1")}]
        self.assertIn("ok", self.shell.sync())
        self.assertEqual(query(self.home, "SELECT COUNT(*) FROM playtime_reading"), [(2,)])
        self.assertEqual(query(self.home, "SELECT playtime_minutes FROM player_game"), [(150,)])
        state = self.shell.call("delete_playtime_history", {"expectedSteamId": STEAM_A})["ok"]
        self.assertEqual((state["hasHistory"], state["periods"], state["intervals"]), (False, [], []))


def query_write(home, sql):
    connection = sqlite3.connect(db(home), timeout=10)
    try:
        connection.execute(sql)
        connection.commit()
    finally:
        connection.close()


if __name__ == "__main__":
    harness.main()
