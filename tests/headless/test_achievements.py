#!/usr/bin/env python3
"""Achievements through trelm-headless against a loopback Steam Web API: synchronise, refresh,
read the view back; the key only in its header; the library answer left as it was; the icon
scope's token sequence."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_steam import FakeSteam, owned  # noqa: E402
from test_sync import Shell  # noqa: E402
import harness  # noqa: E402
import test_sync  # noqa: E402

STEAM_A = "76561197960265729"
KEY = "0123456789abcdef0123456789abcdef"
HEX = "fedcba9876543210fedcba9876543210fedcba98"
CDN = "https://steamcdn-a.akamaihd.net/steamcommunity/public/images/apps/440/"  # as Steam writes it
SCHEMA = json.dumps({"game": {"gameName": "g", "availableGameStats": {"achievements": [
    {"name": "A", "displayName": "Premier", "hidden": 0, "description": "d", "icon": CDN + HEX + ".jpg",
     "icongray": CDN + HEX + ".png"},
    {"name": "B", "displayName": "Secret", "hidden": 1, "description": "spoiler", "icon": CDN + HEX + ".jpg",
     "icongray": CDN + HEX + ".png"}]}}})
PROGRESS = json.dumps({"playerstats": {"steamID": STEAM_A, "success": True, "achievements": [
    {"apiname": "A", "achieved": 1, "unlocktime": 1700000000}, {"apiname": "B", "achieved": 0, "unlocktime": 0}]}})


class Connected:
    """A shell on a loopback Web API with account A connected and its library synchronised."""

    def connect(self, fake, shell=Shell, games=({"appid": 440, "name": "Jeu", "playtime_forever": 3},)):
        self.home_dir = tempfile.TemporaryDirectory()
        self.home = self.home_dir.name
        self.fake = fake
        self.shell = shell(self.home, fake)
        self.assertIn("ok", self.shell.call("connect_steam_account", {"steamId": STEAM_A, "apiKey": KEY}))
        self.fake.script = [{"body": owned(*games)}]
        self.assertEqual(self.shell.sync()["ok"], None)

    def disconnect(self):
        err = self.shell.close()
        self.assertNotIn(KEY, err)
        self.fake.close()
        self.home_dir.cleanup()


class AchievementsRoad(Connected, unittest.TestCase):
    def setUp(self):
        self.connect(FakeSteam())

    def tearDown(self):
        self.disconnect()

    def test_refresh_then_read_the_view_back(self):
        library = self.shell.call("get_library", {"source": "steam", "expectedSteamId": STEAM_A})
        self.fake.script = [{"body": SCHEMA}, {"body": PROGRESS}]
        view = self.shell.call("refresh_achievements", {"expectedSteamId": STEAM_A, "appId": 440, "force": False})["ok"]
        self.assertEqual(view["kind"], "available")
        self.assertEqual((view["total"], view["unlocked"]), (2, 1))
        self.assertEqual(view["items"][0]["name"], "Premier")
        self.assertEqual(view["items"][0]["unlockedAt"], "2023-11-14T22:13:20Z")
        self.assertEqual(view["items"][0]["icon"], "http://trelm-media.localhost/440/ach-" + HEX + "-jpg")
        self.assertEqual(view["items"][1], {"id": 1, "name": "Succès caché", "description": None, "status": "locked",
                                            "unlockedAt": None, "hidden": True, "icon": None})
        paths = [seen["path"] for seen in self.fake.seen[1:]]
        self.assertEqual(paths, ["/ISteamUserStats/GetSchemaForGame/v2/?appid=440&l=french",
                                 "/ISteamUserStats/GetPlayerAchievements/v1/?appid=440&l=french&steamid=" + STEAM_A])
        self.assertTrue(all(seen["key"] == KEY for seen in self.fake.seen))
        again = self.shell.call("get_achievements", {"source": "steam", "appId": 440, "expectedSteamId": STEAM_A})
        self.assertEqual(again["ok"], view)
        self.assertEqual(len(self.fake.seen), 3)
        self.assertEqual(self.shell.call("get_library", {"source": "steam", "expectedSteamId": STEAM_A}), {**library, "id": library["id"] + 3})

    def test_refusals_and_the_scope_tokens(self):
        cases = [
            ("get_achievements", {"source": "demo", "appId": 440}, "demoUnavailable"),
            ("get_achievements", {"source": "steam", "appId": 440, "expectedSteamId": "x"}, "accountChanged"),
            ("refresh_achievements", {"expectedSteamId": STEAM_A, "appId": 99, "force": True}, "steamResponseInvalid"),
        ]
        for cmd, args, kind in cases:
            self.assertEqual(self.shell.call(cmd, args)["error"]["kind"], kind, cmd)
        for token in (-1, 1.5, 18446744073709551616):
            got = self.shell.call("set_achievement_icon_scope",
                                  {"expectedSteamId": STEAM_A, "appId": 440, "token": token, "active": True})
            self.assertIsInstance(got["error"], str)
        scope = [(5, True, True), (5, True, False), (5, False, True), (4, False, False), (6, True, True)]
        for token, active, accepted in scope:
            got = self.shell.call("set_achievement_icon_scope",
                                  {"expectedSteamId": STEAM_A, "appId": 440, "token": token, "active": active})
            self.assertEqual(got["ok"], accepted, token)


if __name__ == "__main__":
    harness.main(test_sync)
