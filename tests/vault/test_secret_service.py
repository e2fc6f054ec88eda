#!/usr/bin/env python3
"""The key vault on a real Secret Service (GNOME Keyring on a private session bus): the items
that connecting writes, what a second run finds, and what connecting another account removes.
Run through test_secret_service.sh, which starts the bus and the keyring."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "headless"))
from keys_driver import Headless, db_file_bytes  # noqa: E402
import harness  # noqa: E402

HEADLESS = None
STEAM_A = "76561197960265729"
STEAM_B = "76561197960265730"
KEY_A = "0123456789abcdef0123456789ABCDEF"
KEY_B = "fedcba9876543210fedcba9876543210"
ART_KEY = "00112233445566778899aabbccddeeff"


def gdbus(path, method, *args):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                          "--object-path", path, "--method", method, *args],
                         capture_output=True, text=True, timeout=30, check=True)
    return out.stdout


def trelm_items():
    """Every item of the service "trelm", unlocked or locked: path -> (label, attributes)."""
    out = gdbus("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems", "{'service': 'trelm'}")
    items = {}
    for path in re.findall(r"'(/org/freedesktop/secrets/[^']+)'", out):
        label = gdbus(path, "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Item", "Label")
        attributes = gdbus(path, "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Item", "Attributes")
        items[path] = (re.search(r"<'([^']*)'>", label).group(1), dict(re.findall(r"'([^']*)': '([^']*)'", attributes)))
    return items


class SecretService(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()

    def run_shell(self):
        return Headless(HEADLESS, self.home, "--vault", "secret-service")

    def assert_one_item(self, entry):
        items = trelm_items()
        self.assertEqual(len(items), 1, items)
        path, (label, attributes) = next(iter(items.items()))
        self.assertEqual(attributes.get("service"), "trelm")
        self.assertEqual(attributes.get("entry"), entry)
        self.assertEqual(label, entry + ".trelm")
        # The persistent collection, never the session one.
        self.assertFalse(path.startswith("/org/freedesktop/secrets/collection/session"), path)

    def test_keys_live_in_the_keyring_across_runs(self):
        self.assertEqual(trelm_items(), {})
        shell = self.run_shell()
        self.assertEqual(shell.call("connect_steam_account", {"steamId": STEAM_A, "apiKey": KEY_A})["ok"],
                         {"steamId": STEAM_A, "keyState": "secureStorage"})
        err = shell.close()
        self.assert_one_item("steam-web-api-key:" + STEAM_A)

        # A new run knows nothing of the key but what the keyring holds.
        shell = self.run_shell()
        self.assertEqual(shell.call("get_key_state")["ok"], "secureStorage")
        self.assertEqual(shell.call("get_account_status")["ok"], {"launchSource": "steam", "steamId": STEAM_A})
        err += shell.close()

        shell = self.run_shell()
        self.assertEqual(shell.call("connect_steam_account", {"steamId": STEAM_B, "apiKey": KEY_B})["ok"],
                         {"steamId": STEAM_B, "keyState": "secureStorage"})
        err += shell.close()
        self.assert_one_item("steam-web-api-key:" + STEAM_B)

        shell = self.run_shell()
        self.assertEqual(shell.call("get_artwork_status")["ok"]["keyState"], "missing")
        self.assertEqual(shell.call("set_steamgriddb_key", {"apiKey": ART_KEY})["ok"]["keyState"], "secureStorage")
        err += shell.close()
        entries = sorted(attributes["entry"] for _, attributes in trelm_items().values())
        self.assertEqual(entries, ["steam-web-api-key:" + STEAM_B, "steamgriddb-api-key"])

        shell = self.run_shell()
        self.assertEqual(shell.call("get_artwork_status")["ok"]["keyState"], "secureStorage")
        self.assertEqual(shell.call("remove_steamgriddb_key")["ok"]["keyState"], "missing")
        self.assertEqual(shell.call("get_artwork_status")["ok"]["keyState"], "missing")
        err += shell.close()
        self.assert_one_item("steam-web-api-key:" + STEAM_B)

        self.assertEqual(err, "")
        for key in (KEY_A, KEY_B, ART_KEY):
            self.assertNotIn(key.encode(), db_file_bytes(self.home))


if __name__ == "__main__":
    harness.main()
