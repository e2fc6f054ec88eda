#!/usr/bin/env python3
"""SIGKILL during bursts of picture downloads and stores, 20 times: every "*.image" left in the
image cache is a whole picture exactly as the loopback art host served it."""
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "headless"))
from test_picture_fetch import FakeHosts, art  # noqa: E402
import harness  # noqa: E402
from harness import png  # noqa: E402

HEADLESS = None


class KilledDuringStores(unittest.TestCase):
    def test_images_are_whole(self):
        hosts = FakeHosts()
        served = {}
        bodies = [png(300, 450, noisy=True) for _ in range(8)]  # about 135 KB each
        for app in range(1, 401):
            body = bodies[app % len(bodies)]
            served["%d-cover.image" % app] = body
            hosts.routes[art(app, "cover")] = (200, {"Content-Type": "image/png"}, body)
        rng = random.Random(16)
        try:
            with tempfile.TemporaryDirectory() as home:
                medias = os.path.join(home, ".cache", "trelm", "medias")
                endpoints = os.path.join(home, "endpoints.json")
                with open(endpoints, "w") as f:
                    json.dump({key: hosts.base() for key in ("steamArt", "steamStoreAssets", "steamCommunityImages",
                                                             "steamGridDb", "steamGridDbImages")}, f)
                for round_number in range(20):
                    proc = subprocess.Popen([HEADLESS, "--endpoints", endpoints, "--vault", "memory"],
                                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, env={"HOME": home, "PATH": os.environ["PATH"]})
                    first = round_number * 20 % 400
                    lines = "".join(json.dumps({"id": i, "media": "trelm-media://localhost/%d/cover" % (app + 1)}) + "\n"
                                    for i, app in enumerate(range(first, first + 40)))
                    proc.stdin.write(lines.encode())
                    proc.stdin.flush()
                    time.sleep(rng.uniform(0.05, 0.4))  # kill at a random point of the burst
                    proc.send_signal(signal.SIGKILL)
                    proc.wait(timeout=60)
                    proc.stdin.close()
                    for name in os.listdir(medias) if os.path.isdir(medias) else []:
                        if name.endswith(".image"):
                            with open(os.path.join(medias, name), "rb") as f:
                                self.assertEqual(f.read(), served[name], "round %d: %s" % (round_number, name))
                stored = [n for n in os.listdir(medias) if n.endswith(".image")]
                self.assertGreater(len(stored), 0)
        finally:
            hosts.close()


if __name__ == "__main__":
    harness.main()
