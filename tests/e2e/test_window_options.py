#!/usr/bin/env python3
"""Which options each window program takes: the shipped program refuses the test options outright,
the test build refuses bad values. Every refusal exits with status 2 and a French message, before
any window is made, so no display is needed."""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

TRELM = None
TEST_WINDOW = None


class Options(unittest.TestCase):
    def test_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            not_json = os.path.join(tmp, "endpoints.json")
            with open(not_json, "w") as f:
                f.write("[]")
            endpoints = os.path.join(tmp, "good.json")
            with open(endpoints, "w") as f:
                f.write('{"steamWebApi": "http://127.0.0.1:9"}')
            # (reason, program, arguments, a word of the message)
            cases = [
                ("shipped, vault", TRELM, ["--vault", "memory"], "option inconnue"),
                ("shipped, endpoints", TRELM, ["--automation", "--endpoints", endpoints], "option inconnue"),
                ("shipped, release key", TRELM, ["--update-pubkey", "x"], "option inconnue"),
                ("shipped, installer log", TRELM, ["--installer-log", os.path.join(tmp, "log")], "option inconnue"),
                ("test build, release key without value", TEST_WINDOW, ["--update-pubkey"], "attend une valeur"),
                ("test build, unknown vault", TEST_WINDOW, ["--vault", "coffre"], "coffre inconnu"),
                ("test build, vault without value", TEST_WINDOW, ["--automation", "--vault"], "attend une valeur"),
                ("test build, unreadable endpoints", TEST_WINDOW, ["--endpoints", os.path.join(tmp, "absent")],
                 "impossible de lire"),
                ("test build, endpoints not an object", TEST_WINDOW, ["--endpoints", not_json], "objet JSON"),
                ("test build, unknown option", TEST_WINDOW, ["--opener-log", "x"], "option inconnue"),
                ("test build, two save answers", TEST_WINDOW, ["--save-answer", "cancel", "--save-in", tmp],
                 "une seule réponse"),
                ("shipped, save answer", TRELM, ["--save-answer", "cancel"], "option inconnue"),
            ]
            for reason, program, args, word in cases:
                with self.subTest(reason):
                    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
                    done = subprocess.run([program, *args], capture_output=True, text=True, timeout=30, env=env)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(word, done.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--trelm", required=True)
    parser.add_argument("--test-window", required=True)
    options, rest = parser.parse_known_args()
    TRELM, TEST_WINDOW = options.trelm, options.test_window
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
