#!/usr/bin/env python3
"""The key commands through trelm-headless with the in-memory vault and with no secure store:
what the set-up screen sees, and that the key stays out of the database and standard error."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from keys_driver import Headless, db_file_bytes  # noqa: E402
import harness  # noqa: E402

HEADLESS = None
STEAM_A = "76561197960265729"
KEY = "0123456789abcdef0123456789ABCDEF"
ART_KEY = "fedcba9876543210fedcba9876543210"
REFUSED = {"kind": "secureStorageUnavailable",
           "message": "Le coffre sécurisé du système n’est pas disponible. Trelm ne peut pas y enregistrer votre clé."}
ART_REFUSED = {"kind": "secureStorageUnavailable",
               "message": "Le coffre sécurisé du système n’est pas disponible. Trelm ne peut pas y enregistrer "
                          "la clé SteamGridDB."}
INVALID_KEY = {"kind": "invalidApiKey",
               "message": "La clé n’a pas le bon format : elle compte 32 caractères (chiffres et lettres de A à F). "
                          "Copiez-la de nouveau depuis le site de Steam."}


class WithoutSecureStore(unittest.TestCase):
    def test_connect_is_refused_then_the_key_is_kept_in_memory(self):
        with tempfile.TemporaryDirectory() as home:
            shell = Headless(HEADLESS, home, "--vault", "unavailable")
            self.assertEqual(shell.call("connect_steam_account", {"steamId": STEAM_A, "apiKey": KEY}),
                             {"id": 1, "error": REFUSED})
            self.assertEqual(shell.call("get_account_status")["ok"], {"launchSource": None, "steamId": None})
            self.assertEqual(shell.call("keep_key_in_memory")["ok"], {"steamId": STEAM_A, "keyState": "memory"})
            self.assertEqual(shell.call("get_key_state")["ok"], "memory")
            self.assertEqual(shell.call("get_account_status")["ok"], {"launchSource": "steam", "steamId": STEAM_A})
            self.assertEqual(shell.call("set_steamgriddb_key", {"apiKey": ART_KEY})["error"], ART_REFUSED)
            self.assertEqual(shell.call("keep_steamgriddb_key_in_memory")["ok"],
                             {"keyState": "memory", "rejected": False, "accessDenied": False, "removalFailed": False})
            err = shell.close()
            self.assertIn("trelm : coffre : création de l'entrée : aucun coffre", err)
            for key in (KEY, ART_KEY):
                self.assertNotIn(key, err)
                self.assertNotIn(key.encode(), db_file_bytes(home))
                self.assertNotIn(key.lower().encode(), db_file_bytes(home))

    def test_the_secret_service_without_a_session_bus_is_unavailable(self):
        # No bus address and no runtime folder: libsecret gives up at once, as on a bare machine.
        with tempfile.TemporaryDirectory() as home:
            shell = Headless(HEADLESS, home, "--vault", "secret-service", session_bus=False)
            self.assertEqual(shell.call("connect_steam_account", {"steamId": STEAM_A, "apiKey": KEY})["error"], REFUSED)
            self.assertEqual(shell.call("keep_key_in_memory")["ok"], {"steamId": STEAM_A, "keyState": "memory"})
            err = shell.close()
            self.assertIn("trelm : coffre : création de l'entrée : aucun coffre\n", err)
            self.assertNotIn(KEY, err)

    def test_the_status_reads_a_failing_store_as_unavailable(self):
        with tempfile.TemporaryDirectory() as home:
            shell = Headless(HEADLESS, home, "--vault", "unavailable")
            self.assertEqual(shell.call("get_artwork_status")["ok"]["keyState"], "storageUnavailable")
            shell.close()


class WithMemoryVault(unittest.TestCase):
    def test_connect_and_bad_input(self):
        with tempfile.TemporaryDirectory() as home:
            shell = Headless(HEADLESS, home, "--vault", "memory")
            cases = [
                ({"steamId": STEAM_A, "apiKey": KEY[1:]}, "error", INVALID_KEY),
                ({"steamId": STEAM_A, "apiKey": KEY[:-1] + "g"}, "error", INVALID_KEY),
                ({"steamId": STEAM_A}, "error",
                 "invalid args `apiKey` for command `connect_steam_account`: command connect_steam_account "
                 "missing required key apiKey"),
                ({"steamId": None, "apiKey": KEY}, "error",
                 "invalid args `steamId` for command `connect_steam_account`: invalid type: null, expected a string"),
                ({"steamId": "\u00a0" + STEAM_A, "apiKey": "\u2003" + KEY + "\u00a0"}, "ok",
                 {"steamId": STEAM_A, "keyState": "secureStorage"}),
            ]
            for args, key, value in cases:
                with self.subTest(args=args):
                    answer = shell.call("connect_steam_account", args)
                    self.assertEqual(list(answer.keys()), ["id", key])
                    self.assertEqual(answer[key], value)
            self.assertEqual(shell.call("get_key_state")["ok"], "secureStorage")
            err = shell.close()
            self.assertNotIn(KEY, err)
            self.assertNotIn(KEY.encode(), db_file_bytes(home))


if __name__ == "__main__":
    harness.main()
