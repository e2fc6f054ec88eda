#!/usr/bin/env python3
"""The store lists of the game page through trelm-headless, against a loopback stand-in for the
Steam store's application-details service and the Web API review summary: the views, the exact
requests and list files, freshness, failures and their hold-backs, the gate, hostile text."""
import calendar
import json
import os
import sqlite3
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_sync  # noqa: E402
from test_sync import Shell  # noqa: E402
import harness  # noqa: E402

HEADLESS = None
STEAM_A = "76561197960265729"
KEY = "0123456789abcdef0123456789abcdef"
DETAILS_PATH = "/api/appdetails"
REVIEWS_PATH = "/IUserReviewsService/GetAppReviews/v1/"


class FakeStore(harness.LoopbackServer):
    """Answers each kind from its own script (the last answer again once the script runs out) and
    records every request with its headers. An answer with "hold" waits for `release()`."""
    protocol_version = "HTTP/1.1"

    def __init__(self):
        self.scripts = {"details": [], "screenshots": [], "reviews": []}
        self.seen = []
        self.cond = threading.Condition()
        self.released = threading.Event()
        super().__init__()

    def get(self, request):
        path = request.path.split("?")[0]
        query = urllib.parse.parse_qs(request.path.partition("?")[2])
        kind = "reviews" if path == REVIEWS_PATH else (
            "screenshots" if query.get("filters") == ["screenshots"] else "details")
        with self.cond:
            self.seen.append({"path": request.path, "kind": kind, "headers": dict(request.headers.items())})
            self.cond.notify_all()
            script = self.scripts[kind]
            answer = script.pop(0) if len(script) > 1 else script[0]
        if answer.get("hold"):
            self.released.wait(60)
        body = answer["body"].encode() if isinstance(answer.get("body"), str) else answer.get("body", b"")
        harness.respond(request, answer.get("status", 200), body, answer.get("headers"))

    def endpoints(self, folder):
        """Writes the --endpoints file of the shared headless driver; returns its path."""
        path = os.path.join(folder, "endpoints.json")
        with open(path, "w") as f:
            json.dump({"steamStore": self.base(), "steamWebApi": self.base(), "steamStoreAssets": self.base()}, f)
        return path

    def requests(self, kind):
        with self.cond:
            return [r for r in self.seen if r["kind"] == kind]

    def wait_for_requests(self, count):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.seen) >= count, timeout=60), self.seen

    def close(self):
        self.released.set()
        super().close()


def details_body(app_id, data):
    return json.dumps({str(app_id): {"success": True, "data": data}}, ensure_ascii=False)


def shot(base, app_id, name):
    prefix = "%s/store_item_assets/steam/apps/%d/" % (base, app_id)
    return {"id": 0, "path_thumbnail": prefix + name + ".600x338.jpg", "path_full": prefix + name + ".1920x1080.jpg?t=1"}


def reviews_body(score, desc, positive, negative):
    return json.dumps({"success": 1, "response": {"query_summary": {
        "num_reviews": 1, "review_score": score, "review_score_desc": desc, "total_positive": positive,
        "total_negative": negative, "total_reviews": positive + negative}}}, ensure_ascii=False)


def fnv1a(text):
    value = 0xcbf29ce484222325
    for byte in text.encode():
        value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % value


def seconds(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def unloaded(kind_keys):
    view = {"kind": "unloaded"}
    view.update(kind_keys)
    view.update({"fetchedAt": None, "stale": False, "needsRefresh": True, "retryAfter": None, "message": None})
    return view


DETAILS_MESSAGES = {
    0: "La description ne peut pas être demandée à Steam pour le moment.",
    1: "Steam limite les demandes pour le moment. Réessayez plus tard.",
    2: "Trelm n’a pas pu joindre Steam pour la description. Vérifiez votre connexion, puis réessayez.",
    3: "La réponse de Steam pour la description est inattendue. Réessayez plus tard.",
    5: "Trop de fiches demandent leur description en même temps. Réessayez dans un instant.",
    6: "Ce jeu n’a pas d’identifiant Steam : Trelm ne peut pas demander sa description.",
}
SCREENSHOTS_BUSY = "Les captures ne peuvent pas être demandées à Steam pour le moment."
REVIEWS_MESSAGES = {
    0: "Les avis ne peuvent pas être demandés à Steam pour le moment.",
    1: "Steam limite les demandes pour le moment. Réessayez plus tard.",
    3: "La réponse de Steam pour les avis est inattendue. Réessayez plus tard.",
}


class StoreLists(unittest.TestCase):
    def setUp(self):
        self.home_dir = tempfile.TemporaryDirectory()
        self.home = self.home_dir.name
        self.fake = FakeStore()
        self.shell = Shell(self.home, self.fake)

    def tearDown(self):
        err = self.shell.close()
        self.assertNotIn(KEY, err)
        self.fake.close()
        self.home_dir.cleanup()

    def medias(self, name):
        path = os.path.join(self.home, ".cache", "trelm", "medias", name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode()

    def refresh(self, cmd, app_id, force=False):
        return self.shell.call(cmd, {"appId": app_id, "force": force})

    def restart(self):
        self.shell.close()
        self.shell = Shell(self.home, self.fake)

    def test_unloaded_views_and_refused_arguments(self):
        self.assertEqual(self.shell.call("get_store_details", {"appId": 10})["ok"],
                         unloaded({"description": None, "genres": []}))
        self.assertEqual(self.shell.call("get_screenshots", {"appId": 10})["ok"], unloaded({"items": []}))
        self.assertEqual(self.shell.call("get_store_reviews", {"appId": 10})["ok"],
                         unloaded({"label": None, "positivePercent": None, "total": None}))
        self.assertEqual(self.shell.call("get_store_details", {"appId": 0})["error"],
                         {"kind": "invalidAppId", "message": DETAILS_MESSAGES[6]})
        self.assertEqual(self.refresh("refresh_store_reviews", 0, True)["error"]["kind"], "invalidAppId")
        refused = self.shell.call("refresh_screenshots", {"appId": 10, "force": "yes"})["error"]
        self.assertIsInstance(refused, str)
        self.assertTrue(refused.startswith("invalid args `force` for command `refresh_screenshots`"), refused)
        refused = self.shell.call("get_store_reviews", {"appId": -1})["error"]
        self.assertTrue(refused.startswith("invalid args `appId` for command `get_store_reviews`"), refused)
        self.assertEqual(self.fake.seen, [])

    def test_refresh_then_read_with_the_exact_requests_and_files(self):
        # A key is held: the reviews still go without it.
        self.assertIn("ok", self.shell.call("connect_steam_account", {"steamId": STEAM_A, "apiKey": KEY}))
        base = self.fake.base()
        self.fake.scripts["details"] = [{"body": details_body(10, {
            "steam_appid": 10, "short_description": "<p>Un <b>jeu</b> de rôle &amp; d’action</p>",
            "genres": [{"id": "1", "description": "Action"}, {"id": "25", "description": "Aventure"}]})}]
        self.fake.scripts["screenshots"] = [{"body": details_body(10, {"screenshots": [
            shot(base, 10, "ss_a"), shot(base, 10, "ss_b"), {"path_thumbnail": "https://evil/x.jpg"}]})}]
        self.fake.scripts["reviews"] = [{"body": reviews_body(8, "Très positives", 150, 12)}]

        details = self.refresh("refresh_store_details", 10)["ok"]
        shots = self.refresh("refresh_screenshots", 10)["ok"]
        reviews = self.refresh("refresh_store_reviews", 10)["ok"]

        self.assertEqual(self.medias("10-details.list"),
                         '{"v":1,"outcome":"ok","description":"Un jeu de rôle & d’action","genres":["Action","Aventure"]}')
        self.assertEqual(self.medias("10-screenshots.list"),
                         '{"v":1,"outcome":"ok","items":[{"thumb":"ss_a.600x338.jpg","full":"ss_a.1920x1080.jpg"},'
                         '{"thumb":"ss_b.600x338.jpg","full":"ss_b.1920x1080.jpg"}]}')
        self.assertEqual(self.medias("10-reviews.list"),
                         '{"v":1,"outcome":"ok","score":8,"counts":{"positive":150,"negative":12}}')

        expected_input = '{"appid":10,"display_language":"french","language":["all"],"num_per_page":1,"purchase_type":1}'
        expected = {
            "details": (DETAILS_PATH + "?appids=10&filters=genres%2Cbasic&l=french", "Trelm/0.1 (game details)"),
            "screenshots": (DETAILS_PATH + "?appids=10&filters=screenshots", "Trelm/0.1 (game screenshots)"),
            "reviews": (REVIEWS_PATH + "?input_json=" + urllib.parse.quote(expected_input, safe=""),
                        "Trelm/0.1 (game reviews)"),
        }
        for kind, (path, agent) in expected.items():
            [request] = self.fake.requests(kind)
            self.assertEqual(request["path"], path)
            headers = {k.lower(): v for k, v in request["headers"].items()}
            self.assertEqual(headers.get("user-agent"), agent)
            self.assertNotIn("x-webapi-key", headers)
            self.assertNotIn("accept", headers)
            self.assertNotIn(KEY, json.dumps(request))

        self.assertEqual(list(details), ["kind", "description", "genres", "fetchedAt", "stale", "needsRefresh",
                                         "retryAfter", "message"])
        self.assertEqual((details["kind"], details["description"], details["genres"], details["stale"]),
                         ("available", "Un jeu de rôle & d’action", ["Action", "Aventure"], False))
        self.assertLessEqual(abs(seconds(details["fetchedAt"]) - time.time()), 120)
        hashes = [fnv1a("ss_a.1920x1080.jpg"), fnv1a("ss_b.1920x1080.jpg")]
        self.assertEqual(shots["items"], [{"thumbnail": "http://trelm-media.localhost/10/shot-" + h,
                                           "full": "http://trelm-media.localhost/10/shot-%s-full" % h} for h in hashes])
        self.assertEqual({k: reviews[k] for k in ["kind", "label", "positivePercent", "total", "retryAfter"]},
                         {"kind": "available", "label": "très positives", "positivePercent": 92, "total": 162,
                          "retryAfter": None})

        # The read commands answer the same views; a fresh list without force sends nothing.
        self.assertEqual(self.shell.call("get_store_details", {"appId": 10})["ok"]["description"], details["description"])
        self.assertEqual(self.shell.call("get_screenshots", {"appId": 10})["ok"]["items"], shots["items"])
        again = self.refresh("refresh_store_reviews", 10)["ok"]
        self.assertEqual(again["total"], 162)
        self.assertEqual(self.refresh("refresh_store_details", 10)["ok"]["genres"], ["Action", "Aventure"])
        self.assertEqual(len(self.fake.seen), 3)

    def test_a_failed_refresh_leaves_the_file_and_a_network_failure_holds_back_20_s(self):
        self.fake.scripts["details"] = [{"body": details_body(10, {"short_description": "Un jeu"})},
                                        {"status": 502, "body": "oops"}]
        self.refresh("refresh_store_details", 10)
        before = self.medias("10-details.list")
        failed = self.refresh("refresh_store_details", 10, True)["ok"]
        self.assertEqual((failed["kind"], failed["description"], failed["message"]),
                         ("available", "Un jeu", DETAILS_MESSAGES[2]))
        self.assertEqual(self.medias("10-details.list"), before)
        self.assertLessEqual(abs(seconds(failed["retryAfter"]) - (time.time() + 20)), 10)
        # The screenshots share the hold-back: nothing is asked.
        shots = self.refresh("refresh_screenshots", 20, True)["ok"]
        self.assertEqual((shots["kind"], shots["message"]), ("error", SCREENSHOTS_BUSY))
        self.assertEqual(len(self.fake.seen), 2)

    def test_refusals_of_the_store_hold_back_details_and_screenshots(self):
        cases = [(403, {"Retry-After": "120"}, 120), (429, {}, 60), (503, {"Retry-After": "Wed, 21 Oct 2015 07:28:00 GMT"}, 60),
                 (429, {"Retry-After": "100000"}, 300)]
        for status, headers, hold in cases:
            with self.subTest(status=status, headers=headers):
                self.restart()
                self.fake.scripts["details"] = [{"status": status, "headers": headers, "body": ""}]
                count = len(self.fake.seen)
                view = self.refresh("refresh_store_details", 30, True)["ok"]
                self.assertEqual((view["kind"], view["message"]), ("error", DETAILS_MESSAGES[1]))
                self.assertLessEqual(abs(seconds(view["retryAfter"]) - (time.time() + hold)), 10)
                self.assertEqual(self.shell.call("get_screenshots", {"appId": 31})["ok"]["retryAfter"], view["retryAfter"])
                again = self.refresh("refresh_screenshots", 31, True)["ok"]
                self.assertEqual(again["message"], SCREENSHOTS_BUSY)
                self.assertEqual(len(self.fake.seen), count + 1)

    def test_review_refusals_move_the_database_hold_back_and_outlive_a_restart(self):
        self.fake.scripts["reviews"] = [{"status": 429, "headers": {"Retry-After": "120"}, "body": ""}]
        view = self.refresh("refresh_store_reviews", 40, True)["ok"]
        self.assertEqual((view["kind"], view["message"]), ("error", REVIEWS_MESSAGES[1]))
        self.assertLessEqual(abs(seconds(view["retryAfter"]) - (time.time() + 120)), 10)
        with sqlite3.connect(os.path.join(self.home, ".local", "share", "trelm", "trelm.db")) as db:
            [(stored,)] = db.execute("SELECT retry_after FROM steam_request_state WHERE id=1").fetchall()
        self.assertLessEqual(abs(calendar.timegm(time.strptime(stored[:19], "%Y-%m-%dT%H:%M:%S")) - (time.time() + 120)), 10)
        # The store lists are not held back by it.
        self.assertIsNone(self.shell.call("get_store_details", {"appId": 40})["ok"]["retryAfter"])
        self.restart()
        read = self.shell.call("get_store_reviews", {"appId": 40})["ok"]
        self.assertEqual(read["retryAfter"], view["retryAfter"])
        held = self.refresh("refresh_store_reviews", 41, True)["ok"]
        self.assertEqual((held["kind"], held["message"]), ("error", REVIEWS_MESSAGES[0]))
        self.assertEqual(len(self.fake.seen), 1)

    def test_a_review_403_is_an_unexpected_answer_and_an_http_date_names_the_hold_back(self):
        self.fake.scripts["reviews"] = [{"status": 403, "headers": {"Retry-After": "120"}, "body": ""}]
        view = self.refresh("refresh_store_reviews", 50, True)["ok"]
        self.assertEqual((view["message"], view["retryAfter"]), (REVIEWS_MESSAGES[3], None))
        soon = time.gmtime(time.time() + 600)
        date = time.strftime("%a, %d %b %Y %H:%M:%S GMT", soon)
        self.fake.scripts["reviews"] = [{"status": 503, "headers": {"Retry-After": date}, "body": ""}]
        view = self.refresh("refresh_store_reviews", 50, True)["ok"]
        self.assertEqual(view["retryAfter"], time.strftime("%Y-%m-%dT%H:%M:%SZ", soon))

    def test_five_refreshes_of_one_app_send_one_request(self):
        self.fake.scripts["details"] = [{"hold": True, "body": details_body(60, {"short_description": "Un jeu"})}]
        ids = [self.shell.send("refresh_store_details", {"appId": 60, "force": False}) for _ in range(5)]
        self.fake.wait_for_requests(1)
        self.fake.released.set()
        answers = [self.shell.answer(i) for i in ids]
        for answer in answers:
            self.assertEqual(answer["ok"]["description"], "Un jeu")
        self.assertEqual(len(self.fake.seen), 1)

    def test_a_fifth_app_is_refused_while_four_are_fetched(self):
        self.fake.scripts["details"] = [{"hold": True, "body": "{}"}]
        ids = [self.shell.send("refresh_store_details", {"appId": app, "force": True}) for app in (71, 72, 73, 74)]
        self.fake.wait_for_requests(4)
        self.assertEqual(self.refresh("refresh_store_details", 75, True)["error"],
                         {"kind": "syncInProgress", "message": DETAILS_MESSAGES[5]})
        # Another kind has its own gate.
        self.fake.scripts["screenshots"] = [{"body": details_body(75, {})}]
        self.assertEqual(self.refresh("refresh_screenshots", 75, True)["ok"]["kind"], "none")
        self.fake.released.set()
        for i in ids:
            self.assertEqual(self.shell.answer(i)["ok"]["message"], DETAILS_MESSAGES[3])

    def test_a_hostile_megabyte_of_description_is_cleaned(self):
        unit = "<i>a</i>\u200b&amp;\t"
        text = unit * 55000  # about a megabyte once written as JSON
        body = details_body(80, {"short_description": text, "genres": [{"description": "<b>&lt;script&gt;</b>"}]})
        self.assertLessEqual(len(body.encode()), 1048576)
        self.fake.scripts["details"] = [{"body": body}, {"body": body + " " * (1048577 - len(body.encode()))}]
        view = self.refresh("refresh_store_details", 80)["ok"]
        self.assertEqual(view["description"], "a & " * 249 + "a &" + "…")
        self.assertEqual(view["genres"], ["<script>"])
        self.assertEqual(json.loads(self.medias("80-details.list"))["description"], view["description"])
        # One byte over the limit is an unexpected answer; the file stays.
        over = self.refresh("refresh_store_details", 80, True)["ok"]
        self.assertEqual(over["message"], DETAILS_MESSAGES[3])
        self.assertEqual(over["description"], view["description"])

    def test_a_folder_or_a_fifo_named_like_a_list_is_no_list(self):
        folder = os.path.join(self.home, ".cache", "trelm", "medias")
        os.makedirs(folder)
        os.mkdir(os.path.join(folder, "90-details.list"))
        os.mkfifo(os.path.join(folder, "90-screenshots.list"))
        with open(os.path.join(folder, "90-reviews.list"), "w") as f:
            f.write('{"v":1,"outcome":"none","score":null,"counts":null}' + " " * 65536)
        self.assertEqual(self.shell.call("get_store_details", {"appId": 90})["ok"]["kind"], "unloaded")
        self.assertEqual(self.shell.call("get_screenshots", {"appId": 90})["ok"]["kind"], "unloaded")
        self.assertEqual(self.shell.call("get_store_reviews", {"appId": 90})["ok"]["kind"], "unloaded")
        self.assertTrue(os.path.isdir(os.path.join(folder, "90-details.list")))
        self.assertTrue(os.path.exists(os.path.join(folder, "90-screenshots.list")))


if __name__ == "__main__":
    harness.main(test_sync)
