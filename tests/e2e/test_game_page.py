#!/usr/bin/env python3
"""A game page in the real window, against loopback fakes of every Steam service: the store's
application details (both filter sets), the review summary, the achievement schema and progress,
and the store-asset, community and art image hosts. Links reach `steam` and `https` handlers
registered in the window's own XDG folders, which record what they receive; removing them gives
the failures.

The walk: a card opens its game page; its head, playtime, achievements with their icons,
collections and "À propos" (genres, a description holding markup and entities, reviews with their
meter, three screenshots); the viewer by keyboard; "Jouer", "Ouvrir dans Steam" and "Page du
magasin Steam" with their messages and focus; the failures once the handlers are gone and
"Réessayer" once they are back; the favourite; a store list answered 503 with its waiting time,
not asked again on the next opening and asked with force by "Réessayer" once the time is over; a
launch from a card's play button sent once; back and Escape to the card at its place; a game
found only on this computer; a manual read of the Steam collections whose toast hides itself after
6 s; tracking switched on in the settings, its toast and its first reading; Enter on each button
that turns busy (or goes away) leaves the focus on the page; a long title with markup drawn inside
its cover. axe-core checks the game page, the open viewer and the settings. Pictures: game.png,
viewer.png, tracking.png, game-long-title.png.

The steps build on each other, so the first failing blocking step ends the walk. Exit status 1 on
any failure.
"""

import hashlib
import json
import os
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "headless"))

from fake_steam import owned  # noqa: E402
from test_scan import make_steam  # noqa: E402
from test_steam_collections import write_collections  # noqa: E402
from webdriver import ELEMENT_KEY, TAB  # noqa: E402
from window_walk import STEAM_ID, Walk, expect, expect_headings_in_their_class, png, seed_covers, verdict, walk_options, \
    walk_window, window_environment, write_endpoints  # noqa: E402

ESCAPE = "\ue00c"
ENTER = "\ue007"
LEFT = "\ue012"
RIGHT = "\ue014"
DAY = 86_400
NOW = int(time.time())

MAIN = 620      # installed, in the account, every store list and its achievements
ABSENT = 730    # in the account, not installed; its description is answered 503
LOCAL = 999     # installed here, not in the account
FAR = 672       # a card far down the shelf, for the way back to its place
LONG = 690      # a long title holding markup, never played; its reviews are answered 500
LONG_TITLE = "L’Extraordinairement <b>longue</b> odyssée des Cartographes-Arpenteurs &amp; de leurs Incommensurables cartes"
# app id: (title, minutes, days since the last play or None)
GAMES = {MAIN: ("Portail des brumes", 754, 1), ABSENT: ("Contre-attaque", 90, 3)}
for rank in range(34):
    GAMES[650 + rank] = (f"Voyage {rank + 1:02d}", 30 + rank, 10 + rank)
GAMES[LONG] = (LONG_TITLE, 0, None)
INSTALLED = {MAIN: 3_000_000_000, LOCAL: 500_000_000, 651: 100_000_000, FAR: 200_000_000}
LOCAL_TITLE = "Jeu du grenier"

DESCRIPTION = "<p>Un <b>jeu</b> d’énigmes &lt;b&gt;brumeux&lt;/b&gt; &amp; calme</p>"
SHOWN_DESCRIPTION = "Un jeu d’énigmes <b>brumeux</b> & calme"
GENRES = ["Aventure", "Réflexion"]
SHOTS = ["ss_aube", "ss_midi", "ss_nuit"]
SHOT_COLOURS = {"ss_aube": (230, 160, 60), "ss_midi": (60, 160, 230), "ss_nuit": (40, 30, 90)}
ICONS = {name: hashlib.sha1(name.encode()).hexdigest() for name in ("PREMIER", "SECOND", "TROISIEME", "CACHE")}

DETAILS_PATH = "/api/appdetails"
REVIEWS_PATH = "/IUserReviewsService/GetAppReviews/v1/"
SCHEMA_PATH = "/ISteamUserStats/GetSchemaForGame/v2/"
PROGRESS_PATH = "/ISteamUserStats/GetPlayerAchievements/v1/"
OWNED_PATH = "/IPlayerService/GetOwnedGames/v1/"

RUN_SENT = "Le jeu devrait s’ouvrir. Trelm ne peut pas vérifier qu’il a bien démarré."
UNHANDLED = "Aucune application n’ouvre les liens Steam sur cet ordinateur. Installez Steam, puis réessayez."
NO_BROWSER = "Vérifiez qu’un navigateur par défaut est configuré, puis réessayez."
RATE_LIMITED = "Steam limite les demandes pour le moment. Réessayez plus tard."
COLLECTIONS_SAME = "Aucune modification des collections Steam."
TRACKING_ON = "Suivi activé. Le temps joué avant le premier relevé ne sera pas mesuré."


# ---------------------------------------------------------------------------------------------
# The Steam services on one loopback port


def details_body(app_id, data):
    return json.dumps({str(app_id): {"success": True, "data": data}}, ensure_ascii=False)


class Services:
    """Every Steam host on one loopback port, routed by path, but the community image host
    (achievement icons) on a port of its own. Each kind answers from `answers` (a list, the last
    answer again once it runs out; an answer may be a function of the app id) and every request is
    recorded with its kind and the host that received it."""

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()
        self.answers = {}
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                kind, app_id = fake.classify(self.path)
                with fake.lock:
                    host = "community" if self.server is fake.community else "main"
                    fake.seen.append({"kind": kind, "app": app_id, "path": self.path, "host": host})
                    # A capture answers by its file name, every other kind by its app id.
                    key = self.path.split("?")[0].rsplit("/", 1)[-1] if kind == "shot" else app_id
                    script = fake.answers.get((kind, key)) or fake.answers.get((kind, None))
                    answer = (script.pop(0) if len(script) > 1 else script[0]) if script else {"status": 404}
                if callable(answer):
                    answer = answer(app_id)
                body = answer.get("body", b"")
                body = body.encode() if isinstance(body, str) else body
                self.send_response(answer.get("status", 200))
                for name, value in answer.get("headers", {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        self.server = Server(("127.0.0.1", 0), Handler)
        self.community = Server(("127.0.0.1", 0), Handler)
        for server in (self.server, self.community):
            threading.Thread(target=server.serve_forever, daemon=True).start()

    @staticmethod
    def classify(path):
        """(kind, app id or None) of a request path."""
        route, _, query = path.partition("?")
        fields = urllib.parse.parse_qs(query)
        app = fields.get("appid", fields.get("appids", [None]))[0]
        if route == DETAILS_PATH:
            kind = "screenshots" if fields.get("filters") == ["screenshots"] else "details"
        elif route == REVIEWS_PATH:
            kind = "reviews"
            app = str(json.loads(fields["input_json"][0]).get("appid"))
        elif route == SCHEMA_PATH:
            kind = "schema"
        elif route == PROGRESS_PATH:
            kind = "progress"
        elif route == OWNED_PATH:
            kind = "owned"
        elif route.startswith("/store_item_assets/steam/apps/"):
            kind, app = "shot", route.split("/")[4]
        elif route.startswith("/steamcommunity/public/images/apps/"):
            kind, app = "icon", route.split("/")[5]
        else:
            kind = "other"
        return kind, int(app) if app and app.isdigit() else None

    def answer(self, kind, *answers, app=None):
        with self.lock:
            self.answers[(kind, app)] = list(answers)

    def requests(self, kind, app=None):
        with self.lock:
            return [r for r in self.seen if r["kind"] == kind and (app is None or r["app"] == app)]

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def community_base(self):
        return "http://127.0.0.1:%d" % self.community.server_address[1]

    def endpoints(self, folder):
        """Every service of the window at the main port, the community images at theirs."""
        return write_endpoints(folder, self.base(), steamCommunityImages=self.community_base())

    def close(self):
        for server in (self.server, self.community):
            server.shutdown()
            server.server_close()


PNG_TYPE = {"Content-Type": "image/png"}


def script_services(services):
    base = services.base()
    games = []
    for app_id, (title, minutes, days) in GAMES.items():
        game = {"appid": app_id, "name": title, "playtime_forever": minutes}
        if days is not None:
            game["rtime_last_played"] = NOW - days * DAY
        games.append(game)
    services.answer("owned", {"body": owned(*games)})

    prefix = f"{base}/store_item_assets/steam/apps/{MAIN}/"
    services.answer("details", {"body": details_body(MAIN, {
        "steam_appid": MAIN, "short_description": DESCRIPTION,
        "genres": [{"id": str(i), "description": g} for i, g in enumerate(GENRES)]})}, app=MAIN)
    services.answer("screenshots", {"body": details_body(MAIN, {"screenshots": [
        {"id": i, "path_thumbnail": prefix + name + ".600x338.jpg", "path_full": prefix + name + ".1920x1080.jpg?t=1"}
        for i, name in enumerate(SHOTS)]})}, app=MAIN)
    services.answer("reviews", {"body": json.dumps({"success": 1, "response": {"query_summary": {
        "num_reviews": 1, "review_score": 8, "review_score_desc": "Très positives", "total_positive": 1150,
        "total_negative": 100, "total_reviews": 1250}}}, ensure_ascii=False)}, app=MAIN)
    for kind in ("details", "screenshots"):
        services.answer(kind, {"body": details_body(0, {})})
    services.answer("reviews", {"body": json.dumps({"success": 1, "response": {"query_summary": {"num_reviews": 0}}})})
    services.answer("reviews", {"status": 500, "body": "{}"}, app=LONG)

    # The other game's description: refused with a waiting time, then given.
    services.answer("details", {"status": 503, "headers": {"Retry-After": "60"}},
                    {"body": details_body(ABSENT, {"steam_appid": ABSENT, "short_description": "Deux équipes s’affrontent.",
                                                   "genres": [{"id": "1", "description": "Action"}]})}, app=ABSENT)

    # Written as Steam's schema answers write them, the loopback host in place of Steam's.
    icons = f"{services.community_base()}/steamcommunity/public/images/apps/{MAIN}/"
    services.answer("schema", {"body": json.dumps({"game": {"gameName": "g", "availableGameStats": {"achievements": [
        {"name": name, "displayName": display, "hidden": 1 if name == "CACHE" else 0, "description": text,
         "icon": icons + ICONS[name] + ".jpg", "icongray": icons + ICONS[name] + ".jpg"}
        for name, display, text in (("PREMIER", "Premiers pas", "Ouvrir le portail."),
                                    ("SECOND", "Dans la brume", "Traverser la brume."),
                                    ("TROISIEME", "Cartographe", "Dessiner la carte."),
                                    ("CACHE", "Fin secrète", "Rien à voir."))]}}})}, app=MAIN)
    services.answer("progress", {"body": json.dumps({"playerstats": {"steamID": STEAM_ID, "success": True, "achievements": [
        {"apiname": "PREMIER", "achieved": 1, "unlocktime": NOW - 5 * DAY},
        {"apiname": "SECOND", "achieved": 1, "unlocktime": NOW - 2 * DAY},
        {"apiname": "TROISIEME", "achieved": 0, "unlocktime": 0},
        {"apiname": "CACHE", "achieved": 0, "unlocktime": 0}]}})}, app=MAIN)
    services.answer("schema", {"body": json.dumps({"game": {}})})
    services.answer("progress", {"status": 400, "body": "{}"})

    # The pictures: a colour for each capture, one for every icon; covers and heroes are missing.
    for name, colour in SHOT_COLOURS.items():
        for size, (width, height) in (("600x338", (64, 36)), ("1920x1080", (320, 180))):
            services.answer("shot", {"body": png(width, height, colour), "headers": PNG_TYPE}, app=f"{name}.{size}.jpg")
    services.answer("icon", {"body": png(32, 32, (200, 170, 40)), "headers": PNG_TYPE})


# ---------------------------------------------------------------------------------------------
# The desktop's link handlers


class Handlers:
    """`steam` and `https` handlers in the window's XDG folders. Each writes the link it got as one
    line of `received`; `remove` takes them away, `install` brings them back under new names, so
    the desktop reads its folders afresh."""

    def __init__(self, home, data, config):
        self.applications = os.path.join(data, "applications")
        self.mimeapps = os.path.join(config, "mimeapps.list")
        self.received_path = os.path.join(home, "received")
        self.script = os.path.join(home, "handler.sh")
        self.generation = 0
        os.makedirs(self.applications, exist_ok=True)
        os.makedirs(config, exist_ok=True)

    def install(self):
        self.generation += 1
        with open(self.script, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + self.received_path + "\"\n")
        os.chmod(self.script, 0o700)
        lines = ["[Default Applications]"]
        for scheme in ("steam", "https"):
            name = f"trelm-test-{scheme}-{self.generation}.desktop"
            with open(os.path.join(self.applications, name), "w") as f:
                f.write(f"[Desktop Entry]\nType=Application\nName={scheme}\nExec={self.script} %u\n"
                        f"MimeType=x-scheme-handler/{scheme};\nNoDisplay=true\n")
            lines.append(f"x-scheme-handler/{scheme}={name}")
        with open(self.mimeapps, "w") as f:
            f.write("\n".join(lines) + "\n")

    def remove(self):
        for name in os.listdir(self.applications):
            os.remove(os.path.join(self.applications, name))
        os.remove(self.mimeapps)
        os.remove(self.script)

    def received(self):
        if not os.path.exists(self.received_path):
            return []
        with open(self.received_path) as f:
            return f.read().splitlines()


def build_home(home):
    root = os.path.join(home, ".local", "share", "Steam")
    titles = {app_id: (LOCAL_TITLE if app_id == LOCAL else GAMES[app_id][0], size) for app_id, size in INSTALLED.items()}
    make_steam(home, [(root, titles)])
    seed_covers(home, [MAIN, ABSENT, FAR])
    # One Steam collection of the account (folder "1" of the Steam ID), read at the first load.
    key = "user-collections.uc-coop"
    value = json.dumps({"id": "uc-coop", "name": "Coop", "added": [MAIN, 651], "removed": []})
    write_collections(root, [key, {"key": key, "timestamp": NOW - DAY, "value": value, "version": "1"}])
    return window_environment(home)


# ---------------------------------------------------------------------------------------------
# The walk


class GamePageWalk(Walk):
    def __init__(self, session, services, handlers, artifacts, axe_source, steam_root=None):
        super().__init__(session, artifacts, axe_source)
        self.services = services
        self.handlers = handlers
        self.steam_root = steam_root
        self.waiting_until = None

    # Reading the page ----------------------------------------------------------------------------

    def path(self):
        return self.js("return location.pathname;")

    def title(self):
        return self.js("return document.querySelector('h1.d-title')?.textContent ?? null;")

    def message(self):
        """The request message under the actions: its role, text, whether it has the focus."""
        return self.js("""
            const e = document.querySelector('.d-main > .feedback[tabindex="-1"]');
            return e ? {role: e.getAttribute('role'), text: e.querySelector('.feedback-body').textContent,
                        focused: e === document.activeElement} : null;
        """)

    def toasts(self):
        return self.js("return [...document.querySelectorAll('.toasts .toast .feedback-body')].map((e) => e.textContent);")

    def button(self, name, within="document"):
        return self.page.element(self.js(
            f"return [...{within}.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || b.textContent.trim()) === arguments[0]) || null;",
            name))

    def click_button(self, name, within="document"):
        self.page.click(self.s.wait_until(f"the button {name!r}", lambda: self.button(name, within)))

    def wait_link(self, count, what):
        return self.s.wait_until(what, self.handlers.received, 20, until=lambda lines: len(lines) >= count)

    def reveal_card(self, app_id):
        """Focuses a card in the middle of the view. Only the rows near the view are drawn, so the
        shelf is walked a screen at a time until the card is there."""
        self.js("window.scrollTo(0, 0);")

        def find():
            self.frames()
            card = self.page.element(self.js(f"return document.querySelector('.card-hit[data-app-id=\"{app_id}\"]');"))
            if card is None:
                self.js("window.scrollBy(0, innerHeight * 0.8);")
            return card
        card = self.s.wait_until(f"the card of {app_id}", find)
        self.js("arguments[0].scrollIntoView({block: 'center'}); arguments[0].focus();", {ELEMENT_KEY: card})
        self.frames()

    def open_card(self, app_id, title):
        self.reveal_card(app_id)
        self.s.press(ENTER)
        self.s.wait_until(f"the page of {title}", self.title, until=lambda seen: seen == title)
        self.s.wait_until("the back button focused", lambda: self.js(
            "return document.activeElement?.classList.contains('back') ?? false;"))

    def to_shelf(self):
        """Back to the shelf from wherever an earlier step stopped."""
        if self.path() != "/":
            self.page.click(self.page.link("Trelm, retour à la bibliothèque"))
        self.s.wait_until("the shelf", self.path, until=lambda path: path == "/")

    def back_to_shelf(self):
        self.page.click(self.s.wait_until("the back button", lambda: self.page.element(self.js(
            "return document.querySelector('button.back');"))))
        self.s.wait_until("the shelf", self.path, until=lambda path: path == "/")

    # The steps -----------------------------------------------------------------------------------

    def connect_and_load(self):
        self.page.click(self.page.connect())
        count = len(GAMES) + 1
        self.s.wait_until("the shelf", lambda: self.js(
            "const e = document.querySelector('.shelf > p.sr-only'); return e ? e.textContent : null;"), 60,
            until=lambda text: text == f"{count} jeux")

    def a_card_opens_the_page_with_every_section_from_the_fakes(self):
        self.open_card(MAIN, GAMES[MAIN][0])
        expect(self.path() == f"/jeux/{MAIN}", f"the page is at {self.path()!r}")
        genre = self.s.wait_until("the genre line", lambda: self.js("return document.querySelector('.d-genre')?.textContent;"),
                                  until=lambda text: text == " · ".join(GENRES))
        about = self.s.wait_until("the description", lambda: self.js("""
            const e = document.querySelector('.about-description .lede');
            return e ? {text: e.textContent, elements: e.children.length} : null;"""),
            until=lambda seen: seen is not None)
        expect(about == {"text": SHOWN_DESCRIPTION, "elements": 0},
               f"the description shows {about!r}: markup must arrive as text")
        reviews = self.s.wait_until("the reviews", lambda: self.js("""
            const meter = document.querySelector('.about-reviews [role=meter]');
            return meter ? {now: meter.getAttribute('aria-valuenow'), text: meter.getAttribute('aria-valuetext'),
                            label: document.querySelector('.reviews-label')?.textContent} : null;"""))
        expect(reviews["now"] == "92" and reviews["label"] == "Évaluations très positives"
               and reviews["text"].startswith("92") and "1" in reviews["text"], f"the reviews read {reviews!r}")
        playtime = self.js("return document.querySelector('.d-cols')?.innerText ?? '';")
        expect("Temps de jeu" in playtime and "12 h 34" in playtime.replace("\u202f", " ").replace("\u00a0", " "),
               f"the playtime section reads {playtime!r}")
        collections = self.js("return [...document.querySelectorAll('h2')].map((h) => h.textContent);")
        expect("Collections" in collections and "Succès" in collections and "À propos" in collections,
               f"the sections are {collections!r}")
        member = self.s.wait_until("the Steam collection of the game", lambda: self.js("""
            const heading = [...document.querySelectorAll('h2')].find((h) => h.textContent === 'Collections');
            return heading ? heading.closest('section').innerText : null;"""), until=lambda text: text and "Coop" in text)
        expect("Coop" in member, f"the collections section reads {member!r}")
        expect(genre and self.services.requests("details", MAIN), "no details request")

    def the_achievements_show_their_icons(self):
        rows = self.s.wait_until("the achievements", lambda: self.js("""
            return [...document.querySelectorAll('.ach-list li')].map((li) => ({
                name: li.querySelector('strong').textContent,
                got: li.classList.contains('is-got'),
                icon: li.querySelector('.media-image.is-loaded') !== null,
            }));"""), 30, until=lambda rows: len(rows) == 4 and sum(row["icon"] for row in rows) == 3)
        expect([(row["name"], row["icon"]) for row in rows] == [
            ("Dans la brume", True), ("Premiers pas", True), ("Cartographe", True), ("Succès caché", False)],
            f"the preview is {rows!r}")
        count = self.js("return document.querySelector('.ach-count')?.textContent.replace(/\\s+/g, ' ');")
        expect(count is not None and count.startswith("2 sur 4 débloqués"), f"the count reads {count!r}")
        asked = self.services.requests("icon", MAIN)
        icons = {r["path"].rsplit("/", 1)[-1] for r in asked}
        expect(icons == {ICONS[name] + ".jpg" for name in ("PREMIER", "SECOND", "TROISIEME")},
               f"icons asked {sorted(icons)!r}: the hidden one must stay unasked")
        expect({r["host"] for r in asked} == {"community"}, f"icons asked of {sorted({r['host'] for r in asked})!r}")

    def three_screenshots_load_from_the_assets_host(self):
        self.js("document.querySelector('.shots').scrollIntoView({block: 'center'});")
        loaded = self.s.wait_until("the thumbnails loaded", lambda: self.js(
            "return [...document.querySelectorAll('.media-shot')].map((b) => b.querySelector('.media-image.is-loaded') !== null);"),
            30, until=lambda seen: len(seen) == 3 and all(seen))
        expect(len(loaded) == 3, f"thumbnails {loaded!r}")

    def the_game_page_passes_axe(self):
        self.js("window.scrollTo(0, 0);")
        self.axe("the game page")
        expect_headings_in_their_class(self.s, "the game page")
        self.picture("game.png")

    def keyboard_goes_from_the_back_button_to_the_sections(self):
        self.js("window.scrollTo(0, 0); document.querySelector('button.back').focus();")
        walked = []
        for _ in range(4):
            self.s.press(TAB)
            walked.append(self.focused_name())
        expect(walked[:3] == ["Jouer", "Ajouter aux favoris", "Page du magasin Steam"], f"Tab walked {walked!r}")
        inside = self.js("return document.activeElement.closest('.d-cols, .d-about, section') !== null;")
        expect(inside, f"after the actions the focus is on {walked[3]!r}, outside the sections")

    def the_viewer_by_keyboard(self):
        first = self.page.element(self.js("return document.querySelector('.media-shot');"))
        self.js("arguments[0].scrollIntoView({block: 'center'}); arguments[0].focus();", {ELEMENT_KEY: first})
        self.s.press(ENTER)

        def viewer():
            return self.js("""
                const d = document.querySelector('dialog.viewer');
                if (!d || !d.open) return null;
                const img = d.querySelector('.viewer-image');
                return {count: d.querySelector('.viewer-count').textContent, focus: document.activeElement.textContent.trim(),
                        loaded: img ? img.classList.contains('is-loaded') : false, modal: d.matches(':modal')};""")
        seen = self.s.wait_until("the viewer", viewer, until=lambda v: v is not None and v["loaded"])
        expect(seen["count"] == "Capture 1 sur 3" and seen["focus"] == "Fermer" and seen["modal"], f"the viewer {seen!r}")
        self.s.press(RIGHT)
        self.s.wait_until("the second capture", viewer, until=lambda v: v and v["count"] == "Capture 2 sur 3")
        self.s.press(LEFT)
        self.s.press(LEFT)
        self.s.wait_until("the third capture by wrapping", viewer,
                          until=lambda v: v and v["count"] == "Capture 3 sur 3" and v["loaded"])
        self.picture("viewer.png")
        self.axe("the open viewer")
        self.s.press(ESCAPE)
        self.s.wait_until("the viewer closed", viewer, until=lambda v: v is None)
        focus = self.focused_name()
        expect(focus == "Agrandir la capture 3 sur 3", f"the focus went to {focus!r}")
        expect(self.path() == f"/jeux/{MAIN}", "Escape in the viewer left the game page")

    def play_and_the_store_page_reach_their_handlers(self):
        self.click_button("Jouer")
        message = self.s.wait_until("the run message", self.message, until=lambda m: m is not None)
        expect(message["role"] == "status" and message["focused"] and message["text"].startswith("Demande envoyée à Steam à ")
               and message["text"].endswith(RUN_SENT), f"the run message {message!r}")
        self.wait_link(1, "the run link")
        self.click_button("Page du magasin Steam")
        lines = self.wait_link(2, "the store link")
        expect(lines == [f"steam://run/{MAIN}", f"https://store.steampowered.com/app/{MAIN}/"], f"the handlers got {lines!r}")
        # A store success shows nothing of its own: the run message stays.
        expect(self.message() is not None and self.message()["text"].endswith(RUN_SENT), f"then {self.message()!r}")
        self.click_button("Fermer ce message", "document.querySelector('.d-main')")
        self.s.wait_until("the focus back on Jouer", self.focused_name, until=lambda name: name == "Jouer")

    def the_failures_once_the_handlers_are_gone_and_the_retry(self):
        self.handlers.remove()
        self.click_button("Jouer")
        failed = self.s.wait_until("the run failure", self.message, until=lambda m: m is not None and m["role"] == "alert")
        expect(failed["focused"] and failed["text"].startswith("Impossible de contacter Steam."), f"the failure {failed!r}")
        expect(failed["text"].endswith(UNHANDLED) or failed["text"].endswith("Vérifiez que Steam est installé et ouvert, puis réessayez."),
               f"the failure's detail {failed!r}")
        self.click_button("Page du magasin Steam")
        failed = self.s.wait_until("the store failure", self.message,
                                   until=lambda m: m is not None and m["text"].startswith("Impossible d’ouvrir la page du magasin Steam."))
        expect(failed["focused"] and failed["text"].endswith(NO_BROWSER), f"the store failure {failed!r}")
        self.handlers.install()
        before = len(self.handlers.received())
        self.click_button("Réessayer", "document.querySelector('.d-main > .feedback')")
        lines = self.wait_link(before + 1, "the store link after the retry")
        expect(lines[-1] == f"https://store.steampowered.com/app/{MAIN}/", f"the retry sent {lines[-1]!r}")
        self.s.wait_until("the message closed", self.message, until=lambda m: m is None)
        self.s.wait_until("the focus on the store button", self.focused_name, until=lambda name: name == "Page du magasin Steam")

    def the_favourite_is_stored(self):
        self.click_button("Ajouter aux favoris")
        self.s.wait_until("the favourite on", lambda: self.button("Dans vos favoris"))
        pressed = self.js("return document.querySelector('.fav').getAttribute('aria-pressed');")
        expect(pressed == "true", f"aria-pressed is {pressed!r}")
        self.back_to_shelf()
        self.s.wait_until("the favourites chip", lambda: self.button("Favoris 1"))

    def back_and_escape_return_to_the_card_at_its_place(self):
        self.to_shelf()
        title = GAMES[FAR][0]

        def place():
            return self.js(f"""
                const card = document.querySelector('.card-hit[data-app-id="{FAR}"]');
                return card ? {{top: Math.round(card.getBoundingClientRect().top), y: Math.round(scrollY),
                                focused: card === document.activeElement}} : null;""")
        self.reveal_card(FAR)
        before = place()
        expect(before["y"] > 0, f"the far card is not down the shelf: {before!r}")
        for way in ("back", "escape"):
            self.s.press(ENTER)
            self.s.wait_until(f"the page of {title}", self.title, until=lambda seen: seen == title)
            self.s.wait_until("the back button focused", lambda: self.js(
                "return document.activeElement?.classList.contains('back') ?? false;"))
            if way == "back":
                self.page.click(self.page.element(self.js("return document.querySelector('button.back');")))
            else:
                self.s.press(ESCAPE)
            after = self.s.wait_until(f"the card focused after {way}", place, until=lambda seen: seen and seen["focused"])
            expect(abs(after["top"] - before["top"]) <= 2, f"after {way} the card is at {after!r}, was {before!r}")

    def a_card_play_button_launches_once(self):
        self.to_shelf()
        title = GAMES[MAIN][0]
        before = self.handlers.received()
        self.js("window.scrollTo(0, 0);")
        self.click_button(f"Jouer à {title}")
        self.s.wait_until(f"the page of {title}", self.title, until=lambda seen: seen == title)
        self.wait_link(len(before) + 1, "the launch")
        self.js("history.back();")
        self.s.wait_until("the shelf", self.path, until=lambda path: path == "/")
        self.js("history.forward();")
        self.s.wait_until(f"the page of {title} again", self.title, until=lambda seen: seen == title)
        self.s.wait_until("the back button focused", lambda: self.js(
            "return document.activeElement?.classList.contains('back') ?? false;"))
        # A link sent after the way back and forth: whatever came before it has arrived.
        self.click_button("Page du magasin Steam")
        lines = self.wait_link(len(before) + 2, "the store link")
        expect(lines[len(before):] == [f"steam://run/{MAIN}", f"https://store.steampowered.com/app/{MAIN}/"],
               f"after the play button and the way back and forth the handlers got {lines[len(before):]!r}")
        self.back_to_shelf()

    def a_game_found_only_on_this_computer(self):
        self.to_shelf()
        self.open_card(LOCAL, LOCAL_TITLE)
        hint = self.js("return document.querySelector('.hint')?.textContent;")
        expect(hint is not None and hint.startswith("Ce jeu est installé sur cet ordinateur, mais Steam ne l’a pas listé"),
               f"the hint reads {hint!r}")
        # The sections under the page's head are drawn in a pass of their own.
        empty = self.s.wait_until("the achievements' box", lambda: self.js(
            "return document.querySelector('.empty-box')?.textContent ?? null;"), until=lambda text: text is not None)
        expect("Steam ne liste pas ce jeu dans votre compte" in empty, f"the achievements say {empty!r}")
        expect(not self.services.requests("schema", LOCAL), "achievements asked for a game outside the account")
        self.back_to_shelf()

    def a_store_list_answered_503_shows_its_waiting_time(self):
        self.to_shelf()
        title = GAMES[ABSENT][0]
        self.open_card(ABSENT, title)
        box = self.s.wait_until("the refusal", lambda: self.js(
            "return document.querySelector('.about-description .feedback-error')?.textContent ?? null;"),
            until=lambda text: text is not None)
        # Steam's shortest waiting time is a minute, counted from the refusal.
        self.waiting_until = time.monotonic() + 60
        expect(RATE_LIMITED in box and "Nouvel essai possible après " in box, f"the description box reads {box!r}")
        expect(len(self.services.requests("details", ABSENT)) == 1, "the refused list was not asked once")
        # "Ouvrir dans Steam" for a game not installed.
        before = len(self.handlers.received())
        self.click_button("Ouvrir dans Steam")
        lines = self.wait_link(before + 1, "the details link")
        expect(lines[-1] == f"steam://nav/games/details/{ABSENT}", f"the details link {lines[-1]!r}")
        message = self.s.wait_until("the details message", self.message, until=lambda m: m is not None)
        expect(message["focused"] and message["text"].startswith("Demande envoyée à Steam à ")
               and "Steam devrait afficher la page du jeu" in message["text"], f"the details message {message!r}")
        self.back_to_shelf()
        self.open_card(ABSENT, title)
        self.s.wait_until("the refusal again", lambda: self.js(
            "return document.querySelector('.about-description .feedback-error')?.textContent ?? null;"),
            until=lambda text: text is not None and "Nouvel essai possible après " in text)
        expect(len(self.services.requests("details", ABSENT)) == 1, "the waiting time did not hold the next opening back")

    def a_manual_read_of_the_steam_collections_hides_its_toast_after_6_s(self):
        self.to_shelf()
        # The page's own clock marks when each toast text came and went.
        self.js("""
            window.__toasts = {};
            const look = () => {
                const now = performance.now();
                const texts = new Set([...document.querySelectorAll('.toasts .toast .feedback-body')].map((e) => e.textContent));
                for (const text of texts) if (!(text in window.__toasts)) window.__toasts[text] = {shown: now};
                for (const [text, marks] of Object.entries(window.__toasts)) if (!texts.has(text) && !marks.gone) marks.gone = now;
            };
            new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
        """)
        self.js("window.scrollTo(0, 0);")
        self.click_button("Actualiser les collections Steam")
        marks = self.s.wait_until("the toast shown then hidden", lambda: self.js("return window.__toasts;"), 40,
                                  until=lambda m: COLLECTIONS_SAME in m and "gone" in m[COLLECTIONS_SAME])
        shown_for = marks[COLLECTIONS_SAME]["gone"] - marks[COLLECTIONS_SAME]["shown"]
        expect(shown_for >= 5_900, f"the toast went after {shown_for:.0f} ms")
        print(f"  the collections toast stayed {shown_for:.0f} ms")

    def tracking_switched_on_with_its_toast_and_first_reading(self):
        self.page.click(self.page.link("Réglages"))
        self.page.wait_heading("Réglages")
        switch = self.s.wait_until("the tracking switch", lambda: self.page.element(self.js(
            "return document.querySelector('section[aria-labelledby=group-tracking] [role=switch]');")))
        expect(self.s.attribute(switch, "aria-checked") == "false", "tracking is on at the start")
        self.page.click(switch)
        self.s.wait_until("the tracking toast", self.toasts, until=lambda texts: TRACKING_ON in texts)
        self.s.wait_until("the switch on", lambda: self.s.attribute(switch, "aria-checked") == "true")
        # Switching on takes the first reading from the library already loaded.
        note = self.s.wait_until("the first reading", lambda: self.js(
            "return document.querySelector('section[aria-labelledby=group-tracking] .set-note')?.textContent;"), 30,
            until=lambda text: text and "Dernier relevé aujourd’hui à " in text)
        expect(note.startswith("Actif depuis aujourd’hui à "), f"the note reads {note!r}")
        self.click_button("Mettre à jour maintenant")
        self.s.wait_until("the library updated", lambda: self.button("Mettre à jour maintenant"), 60)
        self.js("document.getElementById('group-tracking').scrollIntoView({block: 'start'});")
        self.js("window.scrollBy(0, -16);")
        self.picture("tracking.png")

    def the_settings_pass_axe(self):
        self.axe("the settings page")

    def retry_after_the_waiting_time_asks_with_force(self):
        """The page stays open through the waiting time, so nothing but "Réessayer" asks again."""
        expect(self.title() == GAMES[ABSENT][0], f"the walk is not on the refused game's page but on {self.path()!r}")
        retry = self.s.wait_until("the retry button", lambda: self.button("Réessayer", "document.querySelector('.about-description')"))
        left = self.waiting_until - time.monotonic()
        if left > 0:
            print(f"  waiting {left:.0f} s for the end of Steam's waiting time")
            self.s.wait_until("the waiting time over", lambda: time.monotonic() >= self.waiting_until, left + 5, interval=1)
        expect(len(self.services.requests("details", ABSENT)) == 1, "asked again before the retry")
        self.page.click(retry)
        text = self.s.wait_until("the description", lambda: self.js(
            "return document.querySelector('.about-description .lede')?.textContent ?? null;"), 30,
            until=lambda seen: seen is not None)
        expect(text == "Deux équipes s’affrontent.", f"the description reads {text!r}")
        expect(len(self.services.requests("details", ABSENT)) == 2, "the retry did not ask once more")
        self.back_to_shelf()

    def press_enter_on(self, what, script):
        """Enter on the button script finds; once it is no longer busy, the focus must be on a
        visible element of the page, never on its body."""
        element = self.s.wait_until(f"the button {what!r}", lambda: self.page.element(self.js(script)))
        self.js("arguments[0].scrollIntoView({block: 'center'}); arguments[0].focus();", {ELEMENT_KEY: element})
        self.s.press(ENTER)
        self.s.wait_until(f"{what!r} done", lambda: self.js(
            "const e = document.activeElement; return !e || e.getAttribute('aria-disabled') !== 'true';"), 60)
        focused = self.page.focused()
        expect(focused is not None and focused["onScreen"], f"after Enter on {what!r} the focus is on {focused!r}")

    def enter_on_each_busy_button_leaves_the_focus_on_the_page(self):
        self.page.click(self.page.link("Réglages"))
        self.page.wait_heading("Réglages")
        in_group = ("return [...document.querySelectorAll('section[aria-labelledby={}] button')]"
                    ".find((b) => b.textContent.trim() === '{}') || null;")
        self.press_enter_on("Actualiser", "return document.querySelector('header .top-end button');")
        self.press_enter_on("Mettre à jour maintenant", in_group.format("group-steam-library", "Mettre à jour maintenant"))
        self.press_enter_on("Analyser les installations", in_group.format("group-steam-folders", "Analyser les installations"))
        self.click_button("Choisir le dossier Steam")
        field = self.s.wait_until("the folder field", lambda: self.page.field("Dossier Steam"))
        self.s.send_keys(field, "/nulle/part")
        save = "return document.querySelector('.steam-folder-form button[type=submit]');"
        self.press_enter_on("Enregistrer", save)
        self.s.wait_until("the refused folder", lambda: self.js(
            "return document.querySelector('.steam-folder-form .steam-folder-error')?.textContent ?? null;"), 30,
            until=lambda text: text is not None)
        self.s.clear(field)
        self.s.send_keys(field, self.steam_root)
        self.page.click(self.page.element(self.js(save)))
        self.s.wait_until("the folder saved", lambda: self.js("return document.querySelector('.steam-folder-form') === null;"), 30)
        self.press_enter_on("Revenir à la détection automatique", in_group.format(
            "group-steam-folders", "Revenir à la détection automatique"))
        self.s.wait_until("the automatic detection back", lambda: self.js(
            "return ![...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Revenir à la détection automatique');"), 30)
        focused = self.page.focused()
        expect(focused is not None and focused["onScreen"], f"once the folder is automatic again the focus is on {focused!r}")
        self.to_shelf()
        self.open_card(MAIN, GAMES[MAIN][0])
        self.press_enter_on("Actualiser les succès", "return [...document.querySelectorAll('.ach-action')].find((b) => b.textContent === 'Actualiser les succès') || null;")

    def a_long_title_breaks_inside_the_drawn_cover(self):
        """The drawn cover of a long title with markup keeps every line inside the cover; its
        reviews, answered 500, offer "Réessayer", which leaves the focus on the page."""
        self.to_shelf()
        self.open_card(LONG, LONG_TITLE)
        cover = self.js("""
            const art = document.querySelector('.d-cover .art').getBoundingClientRect();
            const title = document.querySelector('.d-cover .fb-title');
            // The title is the style sheet's text (drawn from data-text): its lines are the box's
            // height over the line height, and nothing of it may reach past the box or the cover.
            const box = title.getBoundingClientRect();
            const lines = Math.round(box.height / parseFloat(getComputedStyle(title).lineHeight));
            const outside = box.left < art.left - 1 || box.right > art.right + 1 || box.bottom > art.bottom + 1
                || title.scrollWidth > title.clientWidth + 1;
            return {text: title.dataset.text, lines, outside: outside ? 1 : 0};
        """)
        expect(cover["text"] == LONG_TITLE and cover["lines"] > 1 and cover["outside"] == 0, f"the drawn cover's title {cover!r}")
        self.js("window.scrollTo(0, 0);")
        self.picture("game-long-title.png")
        retry = "return [...document.querySelectorAll('.about-reviews button')].find((b) => b.textContent === 'Réessayer') || null;"
        self.s.wait_until("the reviews' retry", lambda: self.page.element(self.js(retry)), 30)
        self.press_enter_on("Réessayer", retry)

    STEPS = [
        (connect_and_load, True),
        (a_card_opens_the_page_with_every_section_from_the_fakes, True),
        (the_achievements_show_their_icons, False),
        (three_screenshots_load_from_the_assets_host, False),
        (the_game_page_passes_axe, False),
        (keyboard_goes_from_the_back_button_to_the_sections, False),
        (the_viewer_by_keyboard, False),
        (play_and_the_store_page_reach_their_handlers, True),
        (the_failures_once_the_handlers_are_gone_and_the_retry, True),
        (the_favourite_is_stored, True),
        (back_and_escape_return_to_the_card_at_its_place, False),
        (a_card_play_button_launches_once, False),
        (a_game_found_only_on_this_computer, False),
        (a_store_list_answered_503_shows_its_waiting_time, False),
        (retry_after_the_waiting_time_asks_with_force, False),
        (a_manual_read_of_the_steam_collections_hides_its_toast_after_6_s, False),
        (tracking_switched_on_with_its_toast_and_first_reading, False),
        (the_settings_pass_axe, False),
        (enter_on_each_busy_button_leaves_the_focus_on_the_page, False),
        (a_long_title_breaks_inside_the_drawn_cover, False),
    ]


def main():
    options = walk_options(__doc__, axe=True)
    services = Services()
    script_services(services)
    try:
        with tempfile.TemporaryDirectory(prefix="trelm-game-", ignore_cleanup_errors=True) as tmp:
            home = os.path.realpath(tmp)
            env = build_home(home)
            handlers = Handlers(home, env["XDG_DATA_HOME"], env["XDG_CONFIG_HOME"])
            handlers.install()
            failures = walk_window(
                options.driver, os.path.join(options.artifacts, "webdriver-game.log"), options.window, env,
                ("--automation", "--endpoints", services.endpoints(home), "--vault", "unavailable"),
                lambda session: GamePageWalk(session, services, handlers, options.artifacts, options.axe_source,
                                             steam_root=os.path.join(home, ".local", "share", "Steam")),
                GamePageWalk.STEPS, os.path.join(options.artifacts, "game-failure.png"), script_timeout=60_000,
                size=(1280, 900))
    finally:
        services.close()
    if failures:
        for request in services.seen:
            print(f"      asked {request['kind']}: {request['path']}")
    return verdict(failures, f"the game page walk passed; pictures in {options.artifacts}")


if __name__ == "__main__":
    sys.exit(main())
