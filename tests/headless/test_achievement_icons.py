#!/usr/bin/env python3
"""Achievement icons through trelm-headless: after a refresh against the loopback Web API, an
icon of the view is fetched once from a loopback image host and served on the media road only
while the icon scope is set for its game; a hidden achievement's icon, another game's icon and
every icon after the scope is cleared are neither fetched nor served."""
import hashlib
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_steam import FakeSteam  # noqa: E402
from test_achievements import STEAM_A, Connected  # noqa: E402
from test_picture_fetch import FakeHosts, png  # noqa: E402
from test_sync import Shell  # noqa: E402
import harness  # noqa: E402
import test_sync  # noqa: E402

SHOWN, SHOWN_GRAY, HIDDEN, HIDDEN_GRAY, LATER, OTHER = ("%040x" % (0xabc0 + i) for i in range(6))
PAGE = "http://trelm-media.localhost/"


class SteamWithImages(FakeSteam):
    """The Web API fake, with the achievement icons' host pointed at a second loopback fake."""

    def __init__(self, images):
        super().__init__()
        self.images = images

    def endpoints(self, folder):
        path = super().endpoints(folder)
        with open(path) as f:
            keys = json.load(f)
        keys["steamCommunityImages"] = self.images.base()
        with open(path, "w") as f:
            json.dump(keys, f)
        return path


class MediaShell(Shell):
    def media(self, page_url):
        """The media line for an icon address of the view, as the window's scheme handler sends it."""
        self.next_id += 1
        request = {"id": self.next_id, "media": "trelm-media://localhost/" + page_url[len(PAGE):]}
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()
        return self.answer(self.next_id)


def icon_path(app, name):
    return "/steamcommunity/public/images/apps/%d/%s.png" % (app, name)


def schema(base, app, items):
    """items: (api name, hidden, colour icon, gray icon)."""
    return json.dumps({"game": {"gameName": "g", "availableGameStats": {"achievements": [
        {"name": name, "displayName": "Succès " + name, "hidden": hidden, "description": "d",
         "icon": base + icon_path(app, icon), "icongray": base + icon_path(app, gray)}
        for name, hidden, icon, gray in items]}}})


def progress(unlocked, locked):
    return json.dumps({"playerstats": {"steamID": STEAM_A, "success": True, "achievements": [
        {"apiname": name, "achieved": int(name in unlocked), "unlocktime": 1700000000 if name in unlocked else 0}
        for name in unlocked + locked]}})


class IconScope(Connected, unittest.TestCase):
    def setUp(self):
        self.images = FakeHosts()
        self.picture = png(16, 16)
        for app, name in ((440, SHOWN), (440, SHOWN_GRAY), (440, HIDDEN), (440, HIDDEN_GRAY), (440, LATER),
                          (570, OTHER)):
            self.images.routes[icon_path(app, name)] = (200, {"Content-Type": "image/png"}, self.picture)
        self.connect(SteamWithImages(self.images), shell=MediaShell,
                     games=({"appid": 440, "name": "Jeu", "playtime_forever": 3},
                            {"appid": 570, "name": "Autre", "playtime_forever": 1}))
        self.views = {}
        base = self.images.base()
        for app, items, unlocked, locked in (
                (440, [("A", 0, SHOWN, SHOWN_GRAY), ("B", 1, HIDDEN, HIDDEN_GRAY), ("C", 0, SHOWN, LATER)],
                 ["A"], ["B", "C"]),
                (570, [("Z", 0, OTHER, OTHER)], ["Z"], [])):
            self.fake.script = [{"body": schema(base, app, items)}, {"body": progress(unlocked, locked)}]
            view = self.shell.call("refresh_achievements", {"expectedSteamId": STEAM_A, "appId": app, "force": True})
            self.views[app] = {item["name"]: item["icon"] for item in view["ok"]["items"]}

    def tearDown(self):
        self.disconnect()
        self.images.close()

    def scope(self, token, active, app=440):
        got = self.shell.call("set_achievement_icon_scope",
                              {"expectedSteamId": STEAM_A, "appId": app, "token": token, "active": active})
        self.assertEqual(got, {"id": got["id"], "ok": True})

    def served(self, page_url):
        answer = self.shell.media(page_url)
        if answer["status"] == 200:
            self.assertEqual(answer["bodySha256"], hashlib.sha256(self.picture).hexdigest())
        return answer["status"]

    def fetched(self):
        return sorted(self.images.paths())

    def test_fetched_once_while_the_scope_is_set(self):
        shown, later = self.views[440]["Succès A"], self.views[440]["Succès C"]
        self.assertEqual(shown, PAGE + "440/ach-" + SHOWN + "-png")
        self.assertEqual(later, PAGE + "440/ach-" + LATER + "-png")  # locked: the gray icon
        self.assertIsNone(self.views[440]["Succès caché"])
        other = self.views[570]["Succès Z"]
        hidden_gray = PAGE + "440/ach-" + HIDDEN_GRAY + "-png"

        self.assertEqual(self.served(shown), 404)  # no scope yet
        self.assertEqual(self.fetched(), [])

        self.scope(1, True)
        self.assertEqual(self.served(shown), 200)
        self.assertEqual(self.served(shown), 200)  # from the cache
        self.assertEqual(self.fetched(), [icon_path(440, SHOWN)])
        for refused in (hidden_gray, other):  # a hidden achievement's icon, another game's icon
            self.assertEqual(self.served(refused), 404, refused)
        self.assertEqual(self.fetched(), [icon_path(440, SHOWN)])

        self.scope(2, False)
        for url in (shown, later):  # cached or not, nothing leaves once the game is off screen
            self.assertEqual(self.served(url), 404, url)
        self.assertEqual(self.fetched(), [icon_path(440, SHOWN)])

        self.scope(3, True, app=570)
        self.assertEqual(self.served(other), 200)
        self.assertEqual(self.served(later), 404)
        self.assertEqual(self.fetched(), [icon_path(440, SHOWN), icon_path(570, OTHER)])
        self.assertTrue(all("x-webapi-key" not in {k.lower() for k in headers} for _, headers in self.images.requests))


if __name__ == "__main__":
    harness.main(test_sync)
