#!/usr/bin/env python3
"""The evaluation of the Steam dynamic collections through trelm-headless: a fixture Steam folder
with its appinfo.vdf, games and rules written with sqlite3, and a loopback Steam Web API whose
GetItems answer is built from the ids each request asks for."""
import json
import os
import sqlite3
import struct
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STEAM_ID = "76561197960265729"
ITEMS = "/IStoreBrowseService/GetItems/v1/"
TAG_LIST = "/IStoreService/GetTagList/v1/"
ACCOUNT_CHANGED = {"kind": "accountChanged", "message": "Le compte a changé. Réessayez pour le compte actuel."}
FOLDER_CHANGED = {"kind": "steamCollectionsUnavailable",
                  "message": "Le dossier Steam choisi a changé pendant l’évaluation des collections dynamiques. "
                             "Actualisez de nouveau les collections Steam."}
EMPTY_GROUP = {"bAcceptUnion": False, "rgOptions": []}


def rule(tags, union):
    groups = [EMPTY_GROUP] * 4 + [{"bAcceptUnion": union, "rgOptions": tags}]
    return json.dumps({"filterGroups": groups, "nFormatVersion": 2, "setSuggestions": {}, "strSearchText": ""},
                      separators=(",", ":"), sort_keys=True)


def appinfo(games):
    """A version 28 appinfo.vdf (keys inline): app id -> store tags."""
    def item(kind, key):
        return bytes([kind]) + key.encode() + b"\0"

    out = struct.pack("<II", 0x07564428, 1)
    for app_id, tags in games.items():
        kv = item(0, "appinfo") + item(2, "appid") + struct.pack("<I", app_id) + item(0, "common") + item(0, "store_tags")
        for n, tag in enumerate(tags):
            kv += item(2, str(n)) + struct.pack("<I", tag)
        kv += b"\x08\x08\x08\x08"
        out += struct.pack("<II", app_id, 60 + len(kv)) + b"\x5a" * 60 + kv
    return out + struct.pack("<I", 0)


class FakeWebApi(harness.LoopbackServer):
    """GetItems answers `tags[app_id]` for each asked id (an id without entry is left out);
    GetTagList answers `catalog`. `script` may hold (status, headers, body) answers taken first,
    and `during` runs while a request is held."""

    def __init__(self):
        self.tags = {}
        self.catalog = {"response": {"tags": [{"tagid": 7, "name": " Action "}, {"tagid": 19, "name": "Stratégie"}]}}
        self.script = []
        self.requests = []  # (path, asked ids)
        self.during = None
        self.lock = threading.Lock()
        super().__init__()

    def get(self, request):
        url = urllib.parse.urlsplit(request.path)
        query = urllib.parse.parse_qs(url.query)
        ids = []
        if url.path == ITEMS:
            ids = [entry["appid"] for entry in json.loads(query["input_json"][0])["ids"]]
        with self.lock:
            self.requests.append((url.path, ids, request.headers.get("User-Agent")))
            scripted = self.script.pop(0) if self.script else None
            during = self.during
        if during:
            during()
        if scripted:
            status, headers, body = scripted
        elif url.path == ITEMS:
            items = [{"appid": i, "success": 1, "tags": [{"tagid": t} for t in self.tags[i]]}
                     for i in ids if i in self.tags]
            status, headers, body = 200, {}, json.dumps({"response": {"store_items": items}})
        else:
            status, headers, body = 200, {}, json.dumps(self.catalog)
        raw = body.encode()
        harness.respond(request, status, raw, headers, len(raw) + (5 if headers.get("X-Cut") else 0))

    def item_requests(self):
        with self.lock:
            return [ids for path, ids, _ in self.requests if path == ITEMS]


class Evaluation(harness.SteamFolderTest):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.root, "appcache"))
        self.fake = FakeWebApi()
        self.addCleanup(self.fake.close)
        endpoints = os.path.join(self.home, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({"steamWebApi": self.fake.base()}, f)
        self.start(f"INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '{STEAM_ID}', 1)",
                   options=("--endpoints", endpoints))

    def games(self, ids):
        db = sqlite3.connect(os.path.join(self.home, ".local", "share", "trelm", "trelm.db"), timeout=30)
        db.executemany("INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at) "
                       "VALUES (2, ?, 'Jeu', 1, 'steam', '2026-01-01T00:00:00Z')", [(i,) for i in ids])
        db.commit()
        db.close()

    def collection(self, cid, spec, added=(), removed=()):
        self.sql("INSERT INTO collection (id, account_id, name, origin, kind, steam_id, filter_spec, steam_added_json, "
                 "steam_removed_json) VALUES (?, 2, ?, 'steam', 'dynamic', ?, ?, ?, ?)",
                 params=(cid, "Règle %d" % cid, "uc-%d" % cid, spec, json.dumps(list(added)),
                         json.dumps(list(removed))))

    def local(self, games):
        with open(os.path.join(self.root, "appcache", "appinfo.vdf"), "wb") as f:
            f.write(appinfo(games))

    def evaluate(self, manual=False, steam_id=STEAM_ID):
        return self.call("evaluate_steam_collections", {"expectedSteamId": steam_id, "manual": manual})

    def listed(self, answer, cid):
        return next(c for c in answer["ok"]["collections"] if c["id"] == str(cid))

    def stored(self, cid):
        members = [a for (a,) in self.sql("SELECT app_id FROM collection_member WHERE collection_id=? ORDER BY app_id",
                                          params=(cid,))]
        unknown = [a for (a,) in self.sql("SELECT app_id FROM collection_unknown WHERE collection_id=? ORDER BY "
                                          "app_id", params=(cid,))]
        return members, unknown

    def test_members_undecided_and_flags_from_local_and_web_tags(self):
        self.games([10, 20, 30, 40, 50])
        self.local({10: [19], 20: [3]})
        self.fake.tags = {30: [7], 50: [3]}
        self.collection(1, rule([7, 19], True), added=[999], removed=[20])
        self.collection(2, rule([7, 19], False))
        self.collection(3, '{"nFormatVersion":3}')
        answer = self.evaluate()
        self.assertFalse(answer["ok"]["localUnavailable"])
        self.assertFalse(answer["ok"]["networkFailed"])
        self.assertEqual(self.fake.item_requests(), [[30, 40, 50]])
        self.assertEqual([agent for _, _, agent in self.fake.requests], [None, None])  # GetItems, GetTagList
        self.assertEqual(self.stored(1), ([10, 30, 999], [40, 50]))
        self.assertEqual(self.stored(2), ([], [30, 40, 50]))
        first = self.listed(answer, 1)
        self.assertEqual(first["evaluation"], "partial")
        self.assertFalse(first["outdated"])
        self.assertEqual([t["name"] for t in first["rule"]["tags"]], ["Action", "Stratégie"])
        self.assertEqual(self.listed(answer, 3)["evaluation"], "unsupported")
        row = self.sql("SELECT evaluated_at, evaluated_rule, evaluated_games, evaluated_stale FROM collection WHERE id=1")[0]
        self.assertRegex(row[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertTrue(row[2].startswith("5:"))
        self.assertEqual(row[3], 0)
        self.assertEqual(self.sql("SELECT app_id, error_kind FROM steam_game_tags ORDER BY app_id"),
                         [(30, None), (40, "individuel"), (50, None)])
        # A new visible game makes the stored result outdated in the listing.
        self.games([60])
        self.assertTrue(next(c for c in self.call("get_collections", {"source": "steam", "expectedSteamId": STEAM_ID})
                             ["ok"] if c["id"] == "1")["outdated"])

    def test_no_request_when_every_game_is_local_or_the_hold_back_is_active(self):
        self.games([10, 20])
        self.local({10: [19], 20: [3]})
        self.collection(1, rule([19], True))
        self.assertEqual(self.stored(1), ([], []))
        answer = self.evaluate()
        self.assertEqual(self.stored(1), ([10], []))
        self.assertEqual(self.fake.item_requests(), [])
        self.local({10: [19]})
        self.sql("UPDATE steam_request_state SET retry_after=strftime('%Y-%m-%dT%H:%M:%SZ','now','+10 minutes')")
        self.fake.requests.clear()
        answer = self.evaluate(manual=True)
        self.assertFalse(answer["ok"]["networkFailed"])
        self.assertEqual(self.fake.requests, [])
        self.assertEqual(self.stored(1), ([10], [20]))

    def test_due_games_in_order_in_batches_then_a_429_stops_them(self):
        ids = list(range(1, 1201))
        self.games(ids)
        self.local({})
        self.collection(1, rule([7], True))
        db = sqlite3.connect(os.path.join(self.home, ".local", "share", "trelm", "trelm.db"))
        # 1..1000 attempted long ago, the later the attempt the higher the id, 1001..1200 never.
        db.executemany("INSERT INTO steam_game_tags (account_id, app_id, attempted_at, error_kind) VALUES "
                       "(2, ?, ?, 'reseau')", [(i, "2020-01-01T00:%02d:%02dZ" % ((1000 - i) // 60, (1000 - i) % 60))
                                               for i in range(1, 1001)])
        db.commit()
        db.close()
        self.fake.tags = {i: [7] for i in ids}
        self.evaluate()
        asked = self.fake.item_requests()
        self.assertEqual(len(asked), 10)
        self.assertTrue(all(len(batch) == 50 for batch in asked))
        expected = list(range(1001, 1201)) + list(range(1000, 700, -1))
        for n, batch in enumerate(asked):
            self.assertEqual(batch, sorted(expected[n * 50:(n + 1) * 50]))

        # Manual: fresh rows asked again; a 429 at the third batch stops the refresh.
        self.fake.requests.clear()
        self.fake.script = [(200, {}, '{"response":{"store_items":[]}}')] * 2 + [(429, {"Retry-After": "30"}, "")]
        answer = self.evaluate(manual=True)
        self.assertEqual(len(self.fake.item_requests()), 3)
        third = self.fake.item_requests()[2]
        kinds = self.sql("SELECT DISTINCT error_kind FROM steam_game_tags WHERE app_id IN (%s)" %
                         ",".join(map(str, third)))
        self.assertEqual(kinds, [("limitation",)])
        self.assertIsNotNone(self.sql("SELECT retry_after FROM steam_request_state")[0][0])
        self.assertTrue(answer["ok"]["networkFailed"])

    def test_a_network_failure_is_stored_and_reported(self):
        self.games([10, 20])
        self.collection(1, rule([7], True))
        self.fake.script = [(200, {"X-Cut": "1"}, '{"resp')]
        answer = self.evaluate()
        self.assertTrue(answer["ok"]["localUnavailable"])
        self.assertTrue(answer["ok"]["networkFailed"])
        self.assertEqual(self.sql("SELECT error_kind FROM steam_game_tags ORDER BY app_id"), [("reseau",), ("reseau",)])
        # A later evaluation within 5 minutes asks nothing.
        self.fake.requests.clear()
        self.evaluate()
        self.assertEqual(self.fake.item_requests(), [])

    def test_the_earlier_result_is_kept_when_the_local_cache_becomes_unusable(self):
        self.games([10, 20])
        self.local({10: [19], 20: [3]})
        self.collection(1, rule([19], True))
        self.evaluate()
        self.assertEqual(self.stored(1), ([10], []))
        os.remove(os.path.join(self.root, "appcache", "appinfo.vdf"))
        self.fake.tags = {}
        answer = self.evaluate()
        self.assertTrue(answer["ok"]["localUnavailable"])
        self.assertEqual(self.stored(1), ([10], []))
        self.assertEqual(self.sql("SELECT evaluated_stale FROM collection WHERE id=1"), [(1,)])
        self.assertTrue(self.listed(answer, 1)["outdated"])

    def test_two_evaluations_sent_together_both_answer(self):
        self.games([10, 20])
        self.collection(1, rule([7], True))
        self.fake.tags = {10: [7], 20: [8]}
        for n in (1, 2):
            request = {"id": 100 + n, "cmd": "evaluate_steam_collections",
                       "args": {"expectedSteamId": STEAM_ID, "manual": True}}
            self.shell.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.shell.proc.stdin.flush()
        answers = [json.loads(self.shell.proc.stdout.readline()) for _ in range(2)]
        self.assertEqual(sorted(a["id"] for a in answers), [101, 102])
        self.assertTrue(all("ok" in a for a in answers), answers)
        # One after the other: each made its own request.
        self.assertEqual(self.fake.item_requests(), [[10, 20], [10, 20]])

    def test_a_folder_change_or_an_account_switch_during_a_slow_request_writes_nothing(self):
        self.games([10])
        self.collection(1, rule([7], True))
        self.fake.tags = {10: [7]}
        for change, refusal in (("UPDATE steam_local_config SET choice_generation=choice_generation+1", FOLDER_CHANGED),
                                ("UPDATE steam_request_state SET account_generation=account_generation+1",
                                 ACCOUNT_CHANGED)):
            self.fake.during = lambda change=change: self.sql(change)
            answer = self.evaluate(manual=True)
            self.fake.during = None
            self.assertEqual(answer.get("error"), refusal, answer)
            self.assertEqual(self.sql("SELECT evaluated_at FROM collection WHERE id=1"), [(None,)])

    def test_a_refused_steam_id_is_an_account_change(self):
        self.assertEqual(self.evaluate(steam_id="pas un identifiant")["error"], ACCOUNT_CHANGED)


if __name__ == "__main__":
    harness.main()
