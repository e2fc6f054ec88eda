#!/usr/bin/env python3
"""Missing pictures downloaded through trelm-headless, every host a loopback fake given by
--endpoints: stored and served, then answered from the cache; a marker after a 404, a cooldown
after an invalid answer, a back-off after a 429; covers from SteamGridDB with the key, which no
image host ever sees; a refused key shown in the artwork status; four downloads at once."""
import hashlib
import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import png

HEADLESS = None
ART_KEY = "0123456789abcdef0123456789abcdef"


class FakeHosts(harness.LoopbackServer):
    """One loopback server for every role; `routes` maps a path to (status, headers, body)."""
    protocol_version = "HTTP/1.1"

    def __init__(self):
        self.routes = {}
        self.requests = []  # (path, headers)
        self.lock = threading.Lock()
        self.running = 0
        self.most_running = 0
        self.delay = 0.0
        super().__init__()

    def get(self, request):
        with self.lock:
            self.requests.append((request.path, dict(request.headers)))
            self.running += 1
            self.most_running = max(self.most_running, self.running)
            delay = self.delay
            status, headers, body = self.routes.get(request.path.split("?")[0], (404, {}, b""))
        try:
            if delay:
                time.sleep(delay)  # a slow host, so that downloads overlap
            harness.respond(request, status, body, headers)
        finally:
            with self.lock:
                self.running -= 1

    def paths(self):
        with self.lock:
            return [p for p, _ in self.requests]


class Shell:
    def __init__(self, home, endpoints):
        env = {"HOME": home, "PATH": os.environ.get("PATH", "")}
        self.proc = subprocess.Popen([HEADLESS, "--endpoints", endpoints, "--vault", "memory"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.next_id = 0

    def send(self, request):
        self.next_id += 1
        self.proc.stdin.write((json.dumps(dict(request, id=self.next_id)) + "\n").encode())
        self.proc.stdin.flush()
        return self.next_id

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("trelm-headless ended")
        return json.loads(line)

    def call(self, request):
        sent = self.send(request)
        answer = self.read()
        assert answer["id"] == sent, answer
        return answer

    def media(self, path):
        return self.call({"media": "trelm-media://localhost/" + path})

    def command(self, cmd, args=None):
        return self.call({"cmd": cmd, "args": args or {}})

    def close(self):
        self.proc.stdin.close()
        err = self.proc.stderr.read().decode()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return err


def art(app, kind):
    return "/steam/apps/%d/%s" % (app, {"cover": "library_600x900.jpg", "hero": "library_hero.jpg",
                                         "logo": "logo.png"}[kind])


class PictureDownloads(unittest.TestCase):
    def setUp(self):
        self.hosts = FakeHosts()
        self.home_dir = tempfile.TemporaryDirectory()
        home = self.home_dir.name
        self.medias = os.path.join(home, ".cache", "trelm", "medias")
        endpoints = os.path.join(home, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({key: self.hosts.base() for key in ("steamWebApi", "steamStore", "steamArt", "steamStoreAssets",
                                                          "steamCommunityImages", "steamGridDb", "steamGridDbImages",
                                                          "appUpdate")}, f)
        self.shell = Shell(home, endpoints)

    def tearDown(self):
        err = self.shell.close()
        self.hosts.close()
        self.home_dir.cleanup()
        self.assertNotIn(ART_KEY, err)

    def test_steam_pictures(self):
        cover = png(60, 90)
        self.hosts.routes[art(570, "cover")] = (200, {"Content-Type": "image/png"}, cover)
        self.hosts.routes[art(571, "logo")] = (200, {"Content-Type": "image/png"}, cover[:-40])
        self.hosts.routes[art(572, "hero")] = (429, {"Retry-After": "120"}, b"")

        answer = self.shell.media("570/cover")
        self.assertEqual((answer["status"], answer["bodySha256"]), (200, hashlib.sha256(cover).hexdigest()))
        with open(os.path.join(self.medias, "570-cover.image"), "rb") as f:
            self.assertEqual(f.read(), cover)
        again = self.shell.media("570/cover")
        self.assertEqual(again["status"], 200)
        self.assertIn(["X-Trelm-Cache", "fresh"], again["headers"])
        self.assertEqual(self.hosts.paths().count(art(570, "cover")), 1)

        self.assertEqual(self.shell.media("570/hero")["status"], 404)
        self.assertTrue(os.path.exists(os.path.join(self.medias, "570-hero.missing")))
        self.assertEqual(self.shell.media("570/hero")["status"], 404)
        self.assertEqual(self.hosts.paths().count(art(570, "hero")), 1)

        self.assertEqual(self.shell.media("571/logo")["status"], 404)  # cut: invalid, cools 300 s
        self.assertEqual(self.shell.media("571/logo")["status"], 404)
        self.assertEqual(self.hosts.paths().count(art(571, "logo")), 1)
        self.assertFalse(os.path.exists(os.path.join(self.medias, "571-logo.missing")))

        self.assertEqual(self.shell.media("572/hero")["status"], 404)
        before = len(self.hosts.paths())
        for path in ("573/cover", "573/hero", "573/logo", "570/logo"):
            self.assertEqual(self.shell.media(path)["status"], 404)
        self.assertEqual(len(self.hosts.paths()), before)  # the art class is backed off

    def test_covers_from_steamgriddb(self):
        grid = png(60, 90, seed=3)
        listing = {"success": True, "data": [
            {"id": 1, "score": 1, "url": self.hosts.base() + "/grid/one.png", "mime": "image/png",
             "width": 600, "height": 900}]}
        self.hosts.routes["/api/v2/grids/steam/580"] = (200, {"Content-Type": "application/json"},
                                                        json.dumps(listing).encode())
        self.hosts.routes["/grid/one.png"] = (200, {"Content-Type": "image/png"}, grid)
        self.hosts.routes["/api/v2/grids/steam/581"] = (401, {}, b"")
        self.hosts.routes["/api/v2/grids/steam/582"] = (403, {}, b"")

        self.assertEqual(self.shell.media("580/cover")["status"], 404)  # no key: SteamGridDB is unavailable
        self.assertTrue(self.shell.command("set_steamgriddb_key", {"apiKey": ART_KEY}).get("ok"))
        answer = self.shell.media("580/cover")
        self.assertEqual((answer["status"], answer["bodySha256"]), (200, hashlib.sha256(grid).hexdigest()))
        for name in ("580-cover.image", "580-cover.external"):
            self.assertTrue(os.path.exists(os.path.join(self.medias, name)), name)

        self.assertEqual(self.shell.media("581/cover")["status"], 404)
        status = self.shell.command("get_artwork_status")["ok"]
        self.assertEqual((status["rejected"], status["accessDenied"]), (True, False))
        self.assertTrue(self.shell.command("set_steamgriddb_key", {"apiKey": ART_KEY}).get("ok"))
        self.assertEqual(self.shell.media("582/cover")["status"], 404)
        status = self.shell.command("get_artwork_status")["ok"]
        self.assertEqual((status["rejected"], status["accessDenied"]), (False, True))

        with self.hosts.lock:
            requests = list(self.hosts.requests)
        api = [h for p, h in requests if p.startswith("/api/")]
        self.assertEqual(len(api), 3)
        for headers in api:
            self.assertEqual(headers.get("Authorization"), "Bearer " + ART_KEY)
        self.assertIn("/api/v2/grids/steam/580?dimensions=600x900&types=static&nsfw=false&humor=false"
                      "&epilepsy=false", [p for p, _ in requests])
        for path, headers in requests:
            if not path.startswith("/api/"):
                self.assertNotIn("Authorization", headers, path)
                self.assertNotIn(ART_KEY, json.dumps(headers), path)

    def test_four_downloads_at_once(self):
        self.hosts.delay = 0.3
        for app in range(600, 612):
            self.hosts.routes[art(app, "hero")] = (200, {"Content-Type": "image/png"}, png(8, 4, seed=app))
        sent = [self.shell.send({"media": "trelm-media://localhost/%d/hero" % app}) for app in range(600, 612)]
        answers = [self.shell.read() for _ in sent]
        self.assertEqual(sorted(a["id"] for a in answers), sorted(sent))
        self.assertTrue(all(a["status"] == 200 for a in answers))
        self.assertEqual(self.hosts.most_running, 4)


if __name__ == "__main__":
    harness.main()
