#!/usr/bin/env python3
"""Pictures from a seeded image cache through trelm-headless: exact answers (status, headers,
body digest) for fresh, stale, refused, invalid and missing pictures, with every outside
service pointed at a port where nothing listens."""
import hashlib
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

import harness

HEADLESS = None
DAY = 24 * 3600
SAFETY = [["Cache-Control", "no-store"], ["X-Content-Type-Options", "nosniff"]]
EMPTY = {"status": 404, "headers": SAFETY + [["Content-Type", "text/plain"]], "bodyLength": 0,
         "bodySha256": hashlib.sha256(b"").hexdigest()}
REFUSED = {"status": 400, "headers": [], "bodyLength": 0, "bodySha256": hashlib.sha256(b"").hexdigest()}
ICON = "ach-0123456789abcdef0123456789abcdef01234567-png"


def picture(data, cache):
    return {"status": 200, "headers": SAFETY + [["Content-Type", "image/png"], ["X-Trelm-Cache", cache]],
            "bodyLength": len(data), "bodySha256": hashlib.sha256(data).hexdigest()}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SeededCache(unittest.TestCase):
    def test_exact_answers(self):
        fresh, stale, other = harness.png(30, 20), harness.png(12, 8), harness.png(5, 5)
        with tempfile.TemporaryDirectory() as home:
            medias = os.path.join(home, ".cache", "trelm", "medias")
            os.makedirs(medias)
            files = {"570-cover.image": (fresh, DAY), "570-hero.image": (stale, 31 * DAY),
                     "570-logo.image": (fresh[:-30], DAY), "440-cover.image": (other, DAY),
                     "570-" + ICON + ".image": (other, DAY), "440-hero.missing": (b"", 3600)}
            now = time.time()
            for name, (data, age) in files.items():
                path = os.path.join(medias, name)
                with open(path, "wb") as f:
                    f.write(data)
                os.utime(path, (now - age, now - age))
            os.mkfifo(os.path.join(medias, "440-logo.image"))
            os.symlink(os.path.join(medias, "440-cover.image"), os.path.join(medias, "441-cover.image"))
            port = closed_port()
            endpoints = os.path.join(home, "endpoints.json")
            with open(endpoints, "w") as f:
                json.dump({key: "http://127.0.0.1:%d" % port for key in
                           ("steamArt", "steamStoreAssets", "steamCommunityImages", "steamGridDb",
                            "steamGridDbImages")}, f)
            cases = [
                ({"media": "trelm-media://localhost/570/cover"}, picture(fresh, "fresh")),
                ({"media": "trelm-media://localhost/570/hero"}, picture(stale, "stale")),
                ({"media": "trelm-media://localhost/440/cover"}, picture(other, "fresh")),
                ({"media": "trelm-media://localhost/570/logo"}, EMPTY),  # cut short: invalid
                ({"media": "trelm-media://localhost/440/logo"}, EMPTY),  # a FIFO never blocks
                ({"media": "trelm-media://localhost/441/cover"}, EMPTY),  # a link is not served
                ({"media": "trelm-media://localhost/440/hero"}, EMPTY),  # Steam has none
                ({"media": "trelm-media://localhost/570/" + ICON}, EMPTY),  # no icon scope
                ({"media": "trelm-media://localhost/9/cover"}, EMPTY),  # not cached
                ({"media": "trelm-media://localhost/570/unknown"}, REFUSED),
                ({"media": "trelm-media://localhost/570/%63over"}, REFUSED),
                ({"media": "trelm-media://localhost/570/cover?"}, REFUSED),
                ({"media": "trelm-media://localhost/570/cover", "window": "other"}, REFUSED),
                ({"media": "trelm-media://localhost/570/cover", "method": "HEAD"}, REFUSED),
            ]
            lines = "".join(json.dumps(dict(request, id=i)) + "\n" for i, (request, _) in enumerate(cases))
            env = {"HOME": home, "PATH": os.environ.get("PATH", "")}
            proc = subprocess.run([HEADLESS, "--endpoints", endpoints], input=lines.encode(),
                                  capture_output=True, env=env, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            by_id = {a["id"]: a for a in map(json.loads, proc.stdout.decode().splitlines())}
            for i, (request, expected) in enumerate(cases):
                with self.subTest(request=request):
                    self.assertEqual(by_id[i], dict(expected, id=i))
            self.assertEqual(proc.stderr.decode(), "")
            # Files are read, never changed; the stale one stays for the fetch to replace.
            self.assertEqual(sorted(os.listdir(medias)), sorted(list(files) + ["440-logo.image",
                                                                            "441-cover.image", ".cache.lock"]))


if __name__ == "__main__":
    harness.main()
