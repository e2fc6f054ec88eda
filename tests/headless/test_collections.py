#!/usr/bin/env python3
"""The five own-collection commands through trelm-headless: the exact listing they answer (Steam
rows included), every refusal with its message, the rows they leave, the account guard, and many
creations at once."""
import json
import os
import sqlite3
import tempfile
import unittest

import test_store
from test_store import ACTIVE, CHANGED, NOT_CONFIGURED, STEAM_ID, OTHER_ID, STORAGE, db_path, numbered, run, seed
import harness

DEMO = {"kind": "demoUnavailable", "message": "Le mode démo n’est disponible qu’en développement."}
BAD_NAME = {"kind": "invalidCollection",
            "message": "Saisissez un nom de collection de 1 à 120 caractères, sans retour à la ligne."}
BAD_SELECTION = {"kind": "invalidCollection", "message": "La sélection de jeux est invalide. Réessayez."}
UNAVAILABLE = {"kind": "collectionUnavailable",
               "message": "Cette collection n’est pas modifiable. Actualisez la bibliothèque et réessayez."}

RULE = ('{"nFormatVersion":2,"strSearchText":"","setSuggestions":{},"filterGroups":['
        + ",".join(['{"bAcceptUnion":false,"rgOptions":[]}'] * 4)
        + ',{"bAcceptUnion":true,"rgOptions":[19,7]}]}')

# Account 2 is active; account 3 is another one. Steam rows 100 (classic), 101 (dynamic, never
# evaluated, with stale member rows) and 102 (the hidden games); own collection 200 of account 3.
SEEDED = ACTIVE + [
    f"INSERT INTO account (id, source, steam_id, active) VALUES (3, 'steam', '{OTHER_ID}', 0)",
    "INSERT INTO collection (id, account_id, name, origin, kind, steam_id) VALUES "
    "(100, 2, 'Steam classique', 'steam', 'classic', 'uc-1')",
    ("INSERT INTO collection (id, account_id, name, origin, kind, steam_id, filter_spec, steam_added_json, "
     "steam_removed_json) VALUES (101, 2, 'Steam dynamique', 'steam', 'dynamic', 'uc-2', ?, '[5,5]', '[]')", (RULE,)),
    "INSERT INTO collection (id, account_id, name, origin, kind, steam_id) VALUES "
    "(102, 2, 'Cachés', 'steam', 'classic', 'hidden')",
    "INSERT INTO collection_member VALUES (100, 30), (100, 10), (101, 10), (102, 4)",
    "INSERT INTO collection (id, account_id, name, origin, kind) VALUES (200, 3, 'Autre', 'trelm', 'classic')",
    "INSERT INTO collection_member VALUES (200, 1)",
    """INSERT INTO steam_tag_catalog (account_id, tags_json, observed_at) VALUES (2, '{"7":"Coop"}', 'x')""",
]

STEAM_ROWS = [
    '{"id":"102","name":"Cachés","origin":"steam","kind":"classic","appIds":[4],"unknownAppIds":[],'
    '"evaluation":"complete","evaluatedAt":null,"outdated":false,"rule":null,"hidden":true}',
    '{"id":"100","name":"Steam classique","origin":"steam","kind":"classic","appIds":[10,30],"unknownAppIds":[],'
    '"evaluation":"complete","evaluatedAt":null,"outdated":false,"rule":null,"hidden":false}',
    '{"id":"101","name":"Steam dynamique","origin":"steam","kind":"dynamic","appIds":[],"unknownAppIds":[],'
    '"evaluation":"pending","evaluatedAt":null,"outdated":false,"rule":{"tags":[{"id":7,"name":"Coop"},'
    '{"id":19,"name":null}],"union":true,"added":2,"removed":0},"hidden":false}',
]


def own_row(collection_id, name, app_ids=()):
    return (f'{{"id":"{collection_id}","name":{json.dumps(name, ensure_ascii=False)},"origin":"trelm",'
            f'"kind":"classic","appIds":[{",".join(str(a) for a in app_ids)}],"unknownAppIds":[],'
            '"evaluation":"complete","evaluatedAt":null,"outdated":false,"rule":null,"hidden":false}')


def command(cmd, expected=STEAM_ID, source="steam", **args):
    body = {"source": source}
    if expected != "absent":
        body["expectedSteamId"] = expected
    body.update(args)
    return {"cmd": cmd, "args": body}


def get(**kw):
    return command("get_collections", **kw)


def create(name, **kw):
    return command("create_collection", name=name, **kw)


def rename(collection_id, name, **kw):
    return command("rename_collection", collectionId=collection_id, name=name, **kw)


def delete(collection_id, **kw):
    return command("delete_collection", collectionId=collection_id, **kw)


def membership(collection_id, app_ids, member=True, **kw):
    return command("set_collection_membership", collectionId=collection_id, appIds=app_ids, member=member, **kw)


def rows(home):
    db = sqlite3.connect(db_path(home))
    try:
        collections = db.execute("SELECT id, account_id, name, origin, kind, steam_id, filter_spec FROM collection "
                                 "WHERE origin = 'trelm' ORDER BY id").fetchall()
        members = db.execute("SELECT collection_id, app_id FROM collection_member ORDER BY 1, 2").fetchall()
        return collections, members
    finally:
        db.close()


class Seeded(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        run(self.home, numbered([get()]))  # creates and migrates the store
        seed(db_path(self.home), SEEDED)

    def tearDown(self):
        self.tmp.cleanup()

    def one(self, request):
        by_id, raw, err = run(self.home, numbered([request]))
        self.assertEqual(err, "")
        self.assertEqual(len(raw), 1)
        return by_id[0], raw[0]

    def assert_listing(self, request, own_rows):
        """The answer is the exact compact listing: own rows merged by name with the Steam rows."""
        answer, raw = self.one(request)
        self.assertIn("ok", answer, answer)
        every = sorted(own_rows + STEAM_ROWS, key=lambda r: (json.loads(r)["name"].encode().lower(),
                                                            int(json.loads(r)["id"])))
        self.assertEqual(raw, '{"id":0,"ok":[' + ",".join(every) + "]}")

    def test_edits_answer_the_listing_and_leave_the_rows(self):
        self.assert_listing(get(), [])
        self.assert_listing(create("  Jeux  "), [own_row(201, "Jeux")])
        self.assert_listing(create("Jeux"), [own_row(201, "Jeux"), own_row(202, "Jeux")])
        self.assert_listing(create("\u3000à finir\u2029"), [own_row(201, "Jeux"), own_row(202, "Jeux"),
                                                            own_row(203, "à finir")])
        self.assertEqual(rows(self.home)[0], [(200, 3, "Autre", "trelm", "classic", None, None),
                                              (201, 2, "Jeux", "trelm", "classic", None, None),
                                              (202, 2, "Jeux", "trelm", "classic", None, None),
                                              (203, 2, "à finir", "trelm", "classic", None, None)])
        self.assert_listing(rename("+202", " Coop du samedi "), [own_row(201, "Jeux"), own_row(202, "Coop du samedi"),
                                                                 own_row(203, "à finir")])
        self.assert_listing(rename("202", "Coop du samedi"), [own_row(201, "Jeux"), own_row(202, "Coop du samedi"),
                                                              own_row(203, "à finir")])
        self.assert_listing(membership("201", [7]), [own_row(201, "Jeux", [7]), own_row(202, "Coop du samedi"),
                                                     own_row(203, "à finir")])
        self.assert_listing(membership("201", [5, 5, 7, 4294967295]),
                            [own_row(201, "Jeux", [5, 7, 4294967295]), own_row(202, "Coop du samedi"),
                             own_row(203, "à finir")])
        self.assert_listing(membership("201", [9], member=False),
                            [own_row(201, "Jeux", [5, 7, 4294967295]), own_row(202, "Coop du samedi"),
                             own_row(203, "à finir")])
        self.assert_listing(membership("201", []), [own_row(201, "Jeux", [5, 7, 4294967295]),
                                                    own_row(202, "Coop du samedi"), own_row(203, "à finir")])
        self.assert_listing(membership("201", [7, 4294967295], member=False),
                            [own_row(201, "Jeux", [5]), own_row(202, "Coop du samedi"), own_row(203, "à finir")])
        self.assert_listing(membership("202", [5]), [own_row(201, "Jeux", [5]), own_row(202, "Coop du samedi", [5]),
                                                     own_row(203, "à finir")])
        self.assert_listing(delete("201"), [own_row(202, "Coop du samedi", [5]), own_row(203, "à finir")])
        collections, members = rows(self.home)
        self.assertEqual([c[0] for c in collections], [200, 202, 203])
        self.assertEqual(members, [(100, 10), (100, 30), (101, 10), (102, 4), (200, 1), (202, 5)])

    def test_refusals_change_nothing(self):
        run(self.home, numbered([create("Jeux"), membership("201", [7])]))
        before = rows(self.home)
        long_ok = "é" * 120
        cases = [
            (create(""), BAD_NAME),
            (create(" \t\n "), BAD_NAME),
            (create("Jeux\tCoop"), BAD_NAME),
            (create("Jeux\u0085Coop"), BAD_NAME),
            (create("é" * 121), BAD_NAME),
            (rename("201", "\x7f"), BAD_NAME),
            (rename("100", "Nouveau"), UNAVAILABLE),        # Steam classic
            (rename("101", ""), UNAVAILABLE),               # Steam, even with a bad name
            (rename("200", "Nouveau"), UNAVAILABLE),        # another account's
            (rename("abc", ""), UNAVAILABLE),
            (rename(" 201", "Nouveau"), UNAVAILABLE),
            (rename("201 ", "Nouveau"), UNAVAILABLE),
            (rename("", "Nouveau"), UNAVAILABLE),
            (rename("+", "Nouveau"), UNAVAILABLE),
            (rename("99999999999999999999", "Nouveau"), UNAVAILABLE),
            (delete("100"), UNAVAILABLE),
            (delete("999"), UNAVAILABLE),
            (membership("102", [0]), UNAVAILABLE),          # the collection is checked first
            (membership("999", []), UNAVAILABLE),           # even with nothing to change
            (membership("201", [0, 5]), BAD_SELECTION),
            (membership("201", [5, 0], member=False), BAD_SELECTION),
            (get(source="demo"), DEMO),
            (create("Jeux", source="demo"), DEMO),
            (membership("201", [0], source="demo"), DEMO),
        ]
        for request, error in cases:
            with self.subTest(request=request):
                answer, _ = self.one(request)
                self.assertEqual(answer, {"id": 0, "error": error})
                self.assertEqual(rows(self.home), before)
        answer, _ = self.one(create(long_ok))
        self.assertIn("ok", answer)

    def test_the_account_guard(self):
        run(self.home, numbered([create("Jeux")]))
        before = rows(self.home)
        for expected in ("absent", None, " " + STEAM_ID, STEAM_ID + " ", OTHER_ID, "7656119796026572９"):
            for request in (get(expected=expected), create("Autre", expected=expected),
                            rename("201", "Autre", expected=expected), delete("201", expected=expected),
                            membership("201", [1], expected=expected)):
                with self.subTest(expected=expected, cmd=request["cmd"]):
                    answer, _ = self.one(request)
                    self.assertEqual(answer, {"id": 0, "error": CHANGED})
        self.assertEqual(rows(self.home), before)
        db = sqlite3.connect(db_path(self.home))
        db.execute("UPDATE account SET active = 0")
        db.commit()
        db.close()
        for request in (get(), create("Autre"), delete("201")):
            with self.subTest(cmd=request["cmd"], active=False):
                self.assertEqual(self.one(request)[0], {"id": 0, "error": NOT_CONFIGURED})

    def test_arguments_are_decoded_in_order(self):
        answer, _ = self.one({"cmd": "rename_collection", "args": {"source": "steam", "expectedSteamId": STEAM_ID,
                                                                  "collectionId": 201}})
        self.assertEqual(answer["error"], "invalid args `collectionId` for command `rename_collection`: "
                         "invalid type: integer `201`, expected a string")
        answer, _ = self.one(membership("201", [-1]))
        self.assertTrue(answer["error"].startswith("invalid args `appIds` for command `set_collection_membership`"),
                        answer)

    def test_many_creations_at_once_are_all_answered(self):
        requests = [create(f"C{i:02d}") for i in range(30)] + [get() for _ in range(10)]
        by_id, raw, err = run(self.home, numbered(requests))
        self.assertEqual(err, "")
        self.assertEqual(len(raw), 40)
        self.assertTrue(all("ok" in by_id[i] for i in range(40)), raw)
        collections, _ = rows(self.home)
        self.assertEqual(sorted(c[2] for c in collections if c[1] == 2), [f"C{i:02d}" for i in range(30)])
        # The last answer to leave the store saw every creation before it.
        sizes = sorted(len(by_id[i]["ok"]) for i in range(30))
        self.assertEqual(sizes, list(range(4, 34)))


class Fresh(unittest.TestCase):
    def test_fresh_and_unusable_stores(self):
        with tempfile.TemporaryDirectory() as home:
            by_id, _, err = run(home, numbered([get(), create("Jeux"), get(source="demo")]))
            self.assertEqual([by_id[i]["error"] for i in range(3)], [NOT_CONFIGURED, NOT_CONFIGURED, DEMO])
            seed(db_path(home), ACTIVE)
            by_id, raw, _ = run(home, numbered([get()]))
            self.assertEqual(raw, ['{"id":0,"ok":[]}'])
            by_id, raw, _ = run(home, numbered([create("Jeux")]))
            self.assertEqual(raw, ['{"id":0,"ok":[' + own_row(1, "Jeux") + "]}"])
        # No data folder: demo is still refused first, everything else is the storage error.
        by_id, _, err = run("/nonexistent", numbered([get(source="demo"), get(), create("x")]), env={"PATH": "/usr/bin"})
        self.assertEqual([by_id[i]["error"] for i in range(3)], [DEMO, STORAGE, STORAGE])
        self.assertEqual(err.count("trelm : base locale : dossier de données introuvable\n"), 2)


if __name__ == "__main__":
    harness.main(test_store)
