#!/usr/bin/env python3
"""The mirror of the Steam client's collections through trelm-headless: a fixture Steam folder in
a temporary HOME, chosen with set_local_steam_directory, whose collections file is rewritten
between refreshes; the store is read back with sqlite3 after each answer."""
import json
import os
import re
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STEAM_ID = "76561197960265729"  # account folder "1"
ACTIVE = f"INSERT INTO account (id, source, steam_id, active, last_success_at) " \
         f"VALUES (2, 'steam', '{STEAM_ID}', 1, '2024-05-01T12:00:00Z')"
UNREADABLE = {"kind": "steamCollectionsUnavailable",
              "message": "Impossible de lire les collections locales de Steam. Vérifiez le dossier Steam dans les "
                         "réglages, ouvrez Steam, puis réessayez ; les collections enregistrées sont conservées."}
INVALID = {"kind": "steamCollectionsInvalid",
           "message": "Le fichier des collections Steam est incomplet ou son format est inconnu. Ouvrez Steam, puis "
                      "réessayez ; les collections enregistrées sont conservées."}
OUTDATED = {"kind": "steamCollectionsInvalid",
            "message": "Le fichier des collections Steam semble plus ancien que la dernière lecture, ou incohérent "
                       "avec elle. Ouvrez Steam, puis réessayez ; les collections enregistrées sont conservées."}
ACCOUNT_CHANGED = {"kind": "accountChanged", "message": "Le compte a changé. Réessayez pour le compte actuel."}
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


def live(cid, version, name, added=(), removed=(), rule=None):
    value = {"id": cid, "name": name, "added": list(added), "removed": list(removed)}
    if rule is not None:
        value["filterSpec"] = rule
    key = "user-collections." + cid
    return [key, {"key": key, "timestamp": 1700000000, "value": json.dumps(value), "version": version}]


def deleted(cid, version):
    key = "user-collections." + cid
    return [key, {"key": key, "timestamp": 1700000000, "is_deleted": True, "version": version}]


def collections_file(steam_root, steam_id=STEAM_ID):
    """The path of the account's collections file in a Steam folder, its folder made."""
    folder = os.path.join(steam_root, "userdata", str(int(steam_id) - 76561197960265728), "config", "cloudstorage")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, "cloud-storage-namespace-1.json")


def write_collections(steam_root, *elements, steam_id=STEAM_ID):
    with open(collections_file(steam_root, steam_id), "w", encoding="utf-8") as f:
        json.dump(list(elements), f, ensure_ascii=False)


RULE = {"nFormatVersion": 2, "filterGroups": [{"rgOptions": [122], "bAcceptUnion": False}]}


class SteamCollections(harness.SteamFolderTest):
    def setUp(self):
        super().setUp()
        self.file = collections_file(self.root)
        self.folder = os.path.dirname(self.file)
        self.start(ACTIVE,
                   "INSERT INTO collection (id, account_id, name, origin, kind) VALUES (1, 2, 'À moi', 'trelm', 'classic')",
                   "INSERT INTO collection_member (collection_id, app_id) VALUES (1, 440)")

    def write_text(self, text):
        with open(self.file, "w", encoding="utf-8") as f:
            f.write(text)

    def write(self, *elements):
        write_collections(self.root, *elements)

    def refresh(self, steam_id=STEAM_ID):
        return self.call("refresh_steam_collections", {"expectedSteamId": steam_id})

    def status(self):
        return self.call("get_steam_collection_status", {"expectedSteamId": STEAM_ID})["ok"]

    def steam_rows(self):
        """steam_id -> (row id, name, kind, filter_spec, members)"""
        rows = self.sql("SELECT id, steam_id, name, kind, filter_spec FROM collection WHERE origin='steam'")
        members = self.sql("SELECT collection_id, app_id FROM collection_member ORDER BY app_id")
        return {sid: (rid, name, kind, spec, [a for c, a in members if c == rid]) for rid, sid, name, kind, spec in rows}

    def history(self):
        return dict((sid, (v, d)) for sid, v, d in self.sql("SELECT steam_id, version, deleted FROM steam_collection_history"))

    def assert_own_untouched(self):
        self.assertEqual(self.sql("SELECT id, name, origin FROM collection WHERE origin='trelm'"), [(1, "À moi", "trelm")])
        self.assertEqual(self.sql("SELECT app_id FROM collection_member WHERE collection_id=1"), [(440,)])

    def test_first_reading_then_the_same_file_again(self):
        self.assertEqual(self.status(), {"lastSuccessAt": None, "lastAttemptAt": None, "lastErrorKind": None})
        self.write(live("hidden", "3", "Masqués", [70]), live("uc-1", "12", "  Mes jeux ", [30, 10, 20, 2147483648], [20]),
                   live("from-tag-rpg", "4", "RPG", rule=RULE), live("favorite", "1", "Favoris", [10]),
                   deleted("uc-old", "9"), ["showcases.1", {"anything": 1}])
        first = self.refresh()
        self.assertTrue(first["ok"]["changed"], first)
        self.assertEqual(list(first["ok"]), ["collections", "status", "changed"])
        self.assertEqual(list(first["ok"]["status"]), ["lastSuccessAt", "lastAttemptAt", "lastErrorKind"])
        self.assertRegex(first["ok"]["status"]["lastSuccessAt"], TIME)
        self.assertRegex(first["ok"]["status"]["lastAttemptAt"], TIME)
        self.assertIsNone(first["ok"]["status"]["lastErrorKind"])
        listed = {c["name"]: (c["origin"], c["kind"], c["appIds"], c["hidden"]) for c in first["ok"]["collections"]}
        self.assertEqual(listed, {"À moi": ("trelm", "classic", [440], False),
                                  "Masqués": ("steam", "classic", [70], True),
                                  "Mes jeux": ("steam", "classic", [10, 30], False),
                                  "RPG": ("steam", "dynamic", [], False)}, "the listing read after the writes")
        rows = self.steam_rows()
        self.assertEqual({k: v[1:] for k, v in rows.items()}, {
            "hidden": ("Masqués", "classic", None, [70]),
            "uc-1": ("Mes jeux", "classic", None, [10, 30]),
            "from-tag-rpg": ("RPG", "dynamic",
                             '{"filterGroups":[{"bAcceptUnion":false,"rgOptions":[122]}],"nFormatVersion":2}', []),
        })
        self.assertEqual(self.sql("SELECT steam_version, steam_added_json, steam_removed_json FROM collection "
                                  "WHERE steam_id='uc-1'"), [("12", "[10,20,30]", "[20]")])
        self.assertEqual(self.history(), {"hidden": ("3", 0), "uc-1": ("12", 0), "from-tag-rpg": ("4", 0),
                                          "uc-old": ("9", 1)})
        self.assertEqual(self.status(), first["ok"]["status"])

        second = self.refresh()
        self.assertFalse(second["ok"]["changed"])
        self.assertEqual(self.steam_rows(), rows)
        self.assert_own_untouched()

    def test_versions_against_the_history(self):
        self.write(live("uc-1", "7", "Jeux", [1, 2]))
        self.assertTrue(self.refresh()["ok"]["changed"])
        row_id = self.steam_rows()["uc-1"][0]
        cases = [  # (file, answer, changed, stored name)
            (live("uc-1", "6", "Jeux", [1, 2]), OUTDATED, None, "Jeux"),
            (live("uc-1", "7", "Autre", [1, 2]), OUTDATED, None, "Jeux"),
            (live("uc-1", "7", "Jeux", [1, 3]), OUTDATED, None, "Jeux"),
            (live("uc-1", "007", "Jeux", [2, 1]), None, False, "Jeux"),
            (live("uc-1", "8", "Renommée", [1, 2]), None, True, "Renommée"),
        ]
        for element, error, changed, name in cases:
            with self.subTest(element=element[1]["value"], version=element[1]["version"]):
                self.write(element)
                answer = self.refresh()
                if error:
                    self.assertEqual(answer, {"error": error})
                    self.assertEqual(self.status()["lastErrorKind"], "steamCollectionsInvalid")
                else:
                    self.assertEqual(answer["ok"]["changed"], changed)
                    self.assertIsNone(self.status()["lastErrorKind"])
                self.assertEqual(self.steam_rows()["uc-1"][:2], (row_id, name), "same row, renamed in place")
        self.assert_own_untouched()

    def test_kind_transitions(self):
        self.write(live("uc-a", "1", "A", [1, 2]), live("uc-b", "1", "B", rule=RULE), live("uc-c", "1", "C", rule=RULE))
        self.refresh()
        ids = {k: v[0] for k, v in self.steam_rows().items()}
        # An evaluation of each rule, as the evaluation would have left it.
        for sid in ("uc-b", "uc-c"):
            self.sql(f"UPDATE collection SET evaluated_at='2024-01-01T00:00:00Z', evaluated_rule='r', "
                     f"evaluated_games='g' WHERE id={ids[sid]}",
                     f"INSERT INTO collection_member (collection_id, app_id) VALUES ({ids[sid]}, 5)",
                     f"INSERT INTO collection_unknown (collection_id, app_id) VALUES ({ids[sid]}, 6)")
        other_rule = {"nFormatVersion": 2, "filterGroups": [{"rgOptions": [9], "bAcceptUnion": True}]}
        self.write(live("uc-a", "2", "A", [1, 2], rule=RULE),         # classic to dynamic
                   live("uc-b", "2", "B", rule=other_rule),            # dynamic, new rule
                   live("uc-c", "2", "C", [3, 4], [4]))                # dynamic to classic
        self.assertTrue(self.refresh()["ok"]["changed"])
        rows = self.steam_rows()
        self.assertEqual(rows["uc-a"][2:], ("dynamic", json.dumps(RULE, sort_keys=True, separators=(",", ":")), []))
        self.assertEqual(rows["uc-b"][2:], ("dynamic", json.dumps(other_rule, sort_keys=True, separators=(",", ":")), [5]))
        self.assertEqual(rows["uc-c"][2:], ("classic", None, [3]))
        evaluation = "SELECT evaluated_at, evaluated_rule, evaluated_games FROM collection WHERE id=%d"
        self.assertEqual(self.sql(evaluation % ids["uc-b"]), [("2024-01-01T00:00:00Z", "r", "g")], "kept")
        self.assertEqual(self.sql(evaluation % ids["uc-c"]), [(None, None, None)])
        self.assertEqual(self.sql("SELECT collection_id FROM collection_unknown"), [(ids["uc-b"],)])

    def test_removal_and_return(self):
        self.write(live("uc-1", "5", "Un", [1]), live("uc-2", "1", "Deux"))
        self.refresh()
        old_id = self.steam_rows()["uc-1"][0]
        self.write(live("uc-2", "1", "Deux"))
        self.assertTrue(self.refresh()["ok"]["changed"])
        self.assertNotIn("uc-1", self.steam_rows())
        self.assertEqual(self.history()["uc-1"], ("5", 1), "deleted at its last version")
        self.assertEqual(self.sql("SELECT count(*) FROM collection_member WHERE collection_id=%d" % old_id), [(0,)])
        self.write(live("uc-1", "5", "Un", [1]), live("uc-2", "1", "Deux"))
        self.assertEqual(self.refresh(), {"error": OUTDATED}, "back live at the version it left with")
        self.write(live("uc-1", "6", "Un", [1]), live("uc-2", "1", "Deux"))
        self.assertTrue(self.refresh()["ok"]["changed"])
        self.assertNotEqual(self.steam_rows()["uc-1"][0], old_id, "a new row")
        self.assertEqual(self.history()["uc-1"], ("6", 0))

        self.write(live("uc-1", "6", "Un", [1]), live("uc-2", "1", "Deux"), deleted("uc-never", "3"))
        self.assertFalse(self.refresh()["ok"]["changed"], "a history-only write")
        self.assertEqual(self.history()["uc-never"], ("3", 1))

        self.write(live("favorite", "2", "Favoris"), live("partner-x", "1", "P"))
        self.assertTrue(self.refresh()["ok"]["changed"])
        self.assertEqual(self.steam_rows(), {})
        self.assert_own_untouched()

    def test_read_failures_keep_what_is_stored(self):
        self.write(live("uc-1", "1", "Un", [1]))
        self.refresh()
        kept = self.steam_rows()
        config = os.path.join(self.root, "userdata", "1", "config")
        elsewhere = os.path.join(self.home, "elsewhere")

        def restore():
            for path in (self.file, self.folder):
                if os.path.islink(path) or (os.path.exists(path) and not os.path.isdir(path)):
                    os.remove(path)
            if os.path.isdir(elsewhere):
                os.rename(elsewhere, self.folder)
            os.makedirs(self.folder, exist_ok=True)
            self.write(live("uc-1", "1", "Un", [1]))

        def linked_folder():
            os.rename(self.folder, elsewhere)
            os.symlink(elsewhere, self.folder)

        def linked_file():
            os.rename(self.file, os.path.join(self.home, "real.json"))
            os.symlink(os.path.join(self.home, "real.json"), self.file)

        def fifo():
            os.remove(self.file)
            os.mkfifo(self.file)

        def too_large():
            with open(self.file, "a") as f:
                f.write(" " * (16 * 1024 * 1024 + 1 - os.path.getsize(self.file)))

        cases = [
            ("no file", lambda: os.remove(self.file), UNREADABLE),
            ("no userdata", lambda: os.rename(os.path.join(self.root, "userdata"), os.path.join(self.home, "u")), UNREADABLE),
            ("linked cloudstorage", linked_folder, UNREADABLE),
            ("linked file", linked_file, UNREADABLE),
            ("FIFO", fifo, UNREADABLE),
            ("16 MiB + 1", too_large, UNREADABLE),
            ("not JSON", lambda: self.write_text("[{"), INVALID),
            ("no collection entry", lambda: self.write_text("[]"), INVALID),
        ]
        for why, spoil, error in cases:
            with self.subTest(why):
                spoil()
                self.assertEqual(self.refresh(), {"error": error})
                self.assertEqual(self.status()["lastErrorKind"], error["kind"])
                self.assertEqual(self.steam_rows(), kept)
                if os.path.isdir(os.path.join(self.home, "u")):
                    os.rename(os.path.join(self.home, "u"), os.path.join(self.root, "userdata"))
                restore()
                self.assertFalse(self.refresh()["ok"]["changed"])
        self.assertTrue(os.path.isdir(config))

        # No Steam folder at all: discovery in an empty HOME finds nothing.
        self.assertIn("ok", self.call("set_local_steam_directory", {"directory": None}))
        self.assertEqual(self.refresh(), {"error": UNREADABLE})
        self.assertEqual(self.status()["lastErrorKind"], "steamCollectionsUnavailable")
        self.assertEqual(self.steam_rows(), kept)
        self.assert_own_untouched()

    def test_expected_steam_id(self):
        self.write(live("uc-1", "1", "Un"))
        profile = "https://steamcommunity.com/profiles/%s/" % STEAM_ID
        self.assertIn("ok", self.refresh(profile))
        self.assertIn("ok", self.call("get_steam_collection_status", {"expectedSteamId": " %s " % STEAM_ID}))
        for cmd in ("refresh_steam_collections", "get_steam_collection_status"):
            for refused in ("pas un identifiant", "76561197960265730"):
                self.assertEqual(self.call(cmd, {"expectedSteamId": refused}), {"error": ACCOUNT_CHANGED}, refused)
            for shell_refusal in ({"expectedSteamId": None}, {}):
                answer = self.call(cmd, shell_refusal)
                self.assertIn("error", answer)
                self.assertIsInstance(answer["error"], str, "the shell's plain-text refusal")
        self.sql("UPDATE account SET active=0")
        self.assertEqual(self.refresh()["error"]["kind"], "steamNotConfigured")


if __name__ == "__main__":
    harness.main()
