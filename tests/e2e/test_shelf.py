#!/usr/bin/env python3
"""The shelf in the real window, with about forty games of French titles from the fake Steam Web
API and a fixture Steam folder holding the user's Steam collections (a hidden collection, two
classic ones of the same name): covers from a seeded image cache and from a loopback art host (some
answered 404, so generated artwork shows), the covers of games not installed or of unknown state
greyed as the look asks (read from the window's pixels), hidden games never drawn until the hidden
chip shows them, the Steam collections in the toolbar, the four orders with their grid notes,
search through accents, articles and ligatures, the filters and their notes, the letter index by
mouse and keys, "Reprendre" and the activity block, favourites and collection membership through
the selection bar, the collection manager, and a card opening its game page and the way back.
axe-core checks the shelf, selection mode and the collection manager, and the headings are drawn as
their level's class; the keyboard order from the shelf heading is checked too, and that a low
window leaves a whole row of cards below the pinned bars in selection mode.
Pictures: shelf.png, selection.png, selection-760.png, collection.png.

The steps build on each other, so the first failing blocking step ends the walk. Exit status 1 on
any failure.
"""

import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "headless"))

from fake_steam import FakeSteam, owned  # noqa: E402
from test_scan import make_steam  # noqa: E402
from test_steam_collections import live, write_collections  # noqa: E402
from test_window import LoopbackListener  # noqa: E402
from webdriver import TAB  # noqa: E402
from window_walk import STEAM_ID, ArtHost, Walk, art_cover_path, cover_colour, expect, expect_headings_in_their_class, png, \
    png_pixels, seed_covers, verdict, walk_options, walk_window, window_environment, write_endpoints  # noqa: E402

ESCAPE = "\ue00c"
END = "\ue010"
UP = "\ue013"
ENTER = "\ue007"
DAY = 86_400
NOW = int(time.time())

# app id: (title, minutes, days since the last play or None)
GAMES = {
    101: ("Œuvre", 600, 1),
    102: ("L’Odyssée", 300, 2),
    103: ("Les Mondes", 1200, 3),
    104: ("Élève modèle", 45, 10),
    105: ("2048", 0, None),
    106: ("Brume", 90, 40),
    107: ("Brume", 15, 80),
    108: ("À travers champs", 0, None),
    109: ("Château de cartes", 240, 120),
    110: ("La Bête du Gévaudan", 30, 200),
    111: ("Île perdue", 0, None),
    112: ("Jardin d’hiver", 75, 5),
    113: ("Kermesse", 20, 300),
    114: ("Marée haute", 0, None),
    115: ("Nébuleuse", 500, 15),
    116: ("Ombres chinoises", 10, 60),
    117: ("Phare 3", 60, None),
    118: ("Quête du Graal", 900, 25),
    119: ("Rivière", 5, 400),
    120: ("Sable et sel", 0, None),
    121: ("Tempête", 130, 7),
    122: ("Usine 42", 70, 90),
    123: ("Vents d’est", 0, None),
    124: ("Wagon-lit", 35, 150),
    125: ("Xylophone", 12, 220),
    126: ("Yeux d’or", 0, None),
    127: ("Zénith", 480, 33),
    128: ("Les Années folles", 66, 18),
    129: ("Le Chant des dunes", 240, 45),
    130: ("L'Atelier", 8, 500),
    131: ("Abysses", 720, 4),
    132: ("Ballade", 0, None),
    133: ("Cendres", 33, 66),
    134: ("Dédale", 99, 99),
    135: ("Écluse", 0, None),
    136: ("Forge", 150, 12),
    137: ("Givre", 22, 222),
    138: ("Hameau", 0, None),
    139: ("Ivresse des cimes", 44, 44),
    140: ("7 Days", 360, 6),
}
INSTALLED = {101: 1_000_000_000, 103: 30_000_000_000, 106: 2_500_000_000, 112: 700_000_000, 115: 12_000_000_000,
             118: 5_000_000_000, 121: 400_000_000, 127: 8_000_000_000, 131: 15_000_000_000, 140: 900_000_000}
SEEDED_COVERS = [101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 131, 140]
# Covers the art host has; it answers 404 for every other game.
SERVED_COVERS = [112, 115, 121, 136]
# The Steam client's collections: the hidden games, and two classic collections of one name (one
# holding a hidden game).
HIDDEN = [113, 125]
ADVENTURE_1 = [101, 118, 129]
ADVENTURE_2 = [102, 125, 134]
SHOWN = len(GAMES) - len(HIDDEN)


def build_home(home):
    """The Steam folder with the installed games and the collections file of the account, the
    seeded covers, and the window's environment."""
    root = os.path.join(home, ".local", "share", "Steam")
    make_steam(home, [(root, {app_id: (GAMES[app_id][0], size) for app_id, size in INSTALLED.items()})])
    write_collections(root, live("hidden", "3", "Masqués", HIDDEN), live("uc-1a", "5", "Aventure", ADVENTURE_1),
                      live("uc-2b", "6", "Aventure", ADVENTURE_2), live("favorite", "1", "Favoris", [101]),
                      steam_id=STEAM_ID)
    seed_covers(home, SEEDED_COVERS)
    return window_environment(home)


def owned_answer():
    games = []
    for app_id, (title, minutes, days) in GAMES.items():
        game = {"appid": app_id, "name": title, "playtime_forever": minutes}
        if days is not None:
            game["rtime_last_played"] = NOW - days * DAY
        games.append(game)
    return owned(*games)


# The loaded covers in the window, each with its card's install state, whether the pointer hovers
# it (hover clears the greying) and a point of its picture (a third down, clear of the play button).
COVERS_ON_SCREEN = """
return [...document.querySelectorAll('.grid .card')].filter((card) => card.querySelector('.media-image.is-loaded'))
    .map((card) => {
    const box = card.querySelector('[data-cover]').getBoundingClientRect();
    return {id: Number(card.querySelector('[data-cover]').dataset.cover), state: card.className,
            hovered: card.matches(':hover'), x: Math.round(box.left + box.width / 2),
            y: Math.round(box.top + box.height / 3)};
}).filter((cover) => cover.y > 0 && cover.y < innerHeight);
"""


# The bottom of the bars pinned at the top of the window (the header, and the shelf bar while it
# stays pinned), and the number of cards shown whole between it and the window's bottom.
ROOM_BELOW_THE_BARS = """
const pinned = [...document.querySelectorAll('.top, .shelf-bar')].filter((e) => {
    const style = getComputedStyle(e);
    return style.position === 'sticky' && Math.abs(e.getBoundingClientRect().top - parseFloat(style.top)) <= 1;
});
const bottom = Math.max(0, ...pinned.map((e) => e.getBoundingClientRect().bottom));
const whole = [...document.querySelectorAll('.grid .card')].filter((card) => {
    const box = card.getBoundingClientRect();
    return box.top >= bottom - 1 && box.bottom <= innerHeight + 1;
}).length;
return {pinned: pinned.map((e) => e.className), bottom: Math.round(bottom), height: innerHeight, whole};
"""


# Notes in window.__hiddenDrawn every hidden game drawn anywhere in the page until the walk stops
# watching, from before the library is loaded.
WATCH_HIDDEN = """
const hidden = new Set(arguments[0].map(String));
window.__hiddenDrawn = [];
window.__watchHidden = true;
const look = () => {
    if (!window.__watchHidden) return;
    for (const e of document.querySelectorAll('[data-app-id], [data-cover]')) {
        const id = e.dataset.appId || e.dataset.cover;
        if (hidden.has(id) && !window.__hiddenDrawn.includes(id)) window.__hiddenDrawn.push(id);
    }
};
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, attributes: true});
look();
"""


class Shelf(Walk):
    def __init__(self, session, fake, art_host, home, artifacts, axe_source):
        super().__init__(session, artifacts, axe_source)
        self.home = home
        self.fake = fake
        self.art_host = art_host

    # Reading the shelf ---------------------------------------------------------------------------

    def cards(self):
        return self.s.execute(
            "return [...document.querySelectorAll('.grid .card .card-title > span:first-child')].map((e) => e.textContent);")

    def live(self):
        return self.s.execute("const e = document.querySelector('.shelf > p.sr-only'); return e ? e.textContent : null;")

    def grid_note(self):
        return self.s.execute("const e = document.querySelector('.grid-note'); return e ? e.textContent : null;")

    def notes(self):
        return self.s.execute("return [...document.querySelectorAll('.shelf > .shelf-note')].map((e) => e.textContent);")

    def focused_name(self):
        return self.s.execute("""
            const e = document.activeElement;
            if (!e || e === document.body) return null;
            if (e.tagName === 'SELECT') return e.closest('label').firstChild.textContent;
            return e.getAttribute('aria-label') || e.textContent.trim();
        """)

    def choose(self, label, value):
        """Chooses an entry of a select by its value, as a change the page hears."""
        self.s.execute("""
            const label = [...document.querySelectorAll('label')].find((l) => l.firstChild && l.firstChild.textContent === arguments[0]);
            const select = label.querySelector('select');
            select.value = arguments[1];
            select.dispatchEvent(new Event('change', {bubbles: true}));
        """, label, value)

    def type_search(self, text):
        box = self.page.element(self.s.execute("return document.querySelector('.search input');"))
        self.page.click(box)
        if self.s.property(box, "value"):
            self.s.press(ESCAPE)
        if text:
            self.s.send_keys(box, text)

    def wait_cards(self, what, expected, seconds=20):
        return self.s.wait_until(what, self.cards, seconds, until=lambda seen: seen == expected)

    def button(self, name):
        return self.page.element(self.s.execute(
            "return [...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || b.textContent.trim()) === arguments[0]) || null;",
            name))

    def click_button(self, name):
        element = self.s.wait_until(f"the button {name!r}", lambda: self.button(name))
        self.page.click(element)

    # The walk ------------------------------------------------------------------------------------

    def connect_and_load(self):
        load = self.page.connect()
        self.s.execute(WATCH_HIDDEN, HIDDEN)
        self.page.click(load)
        self.s.wait_until("the shelf", self.live, 60, until=lambda text: text == f"{SHOWN} jeux")

    def shelf_shows_covers_and_generated_art(self):
        """Covers come from the cache or the art host; the games the host lacks keep their
        generated art. The art host is asked only for what the cache lacks."""
        having = set(SEEDED_COVERS) | set(SERVED_COVERS)
        drawn = self.s.wait_until("covers loaded", lambda: self.s.execute("""
            return [...document.querySelectorAll('.grid .card')].map((card) => ({
                id: Number(card.querySelector('[data-cover]').dataset.cover),
                loaded: card.querySelector('.media-image.is-loaded') !== null,
                letter: card.querySelector('.fb-letter').dataset.text,
            }));
        """), 30, until=lambda cards: all(card["loaded"] for card in cards if card["id"] in having))
        ids = {card["id"] for card in drawn}
        expect(ids & set(SERVED_COVERS) and ids - having, f"the first screen lacks a fetched or a missing cover: {sorted(ids)!r}")
        wrongly = [card["id"] for card in drawn if card["loaded"] and card["id"] not in having]
        expect(not wrongly, f"covers shown for games without one: {wrongly!r}")
        letters = {card["id"]: card["letter"] for card in drawn}
        expect(letters.get(103) == "M" and letters.get(102) == "O", f"fallback letters {letters!r}")
        # A cover the host lacks is asked for in turn with the others (four at once): on a loaded
        # machine its request can still be on its way once the found ones are shown.
        unseeded = ids - set(SEEDED_COVERS)
        asked = self.s.wait_until("every drawn cover the cache lacks asked of the art host", self.art_host.asked, 30,
                                  until=lambda asked: all(art_cover_path(app_id) in asked for app_id in unseeded))
        expect(not [app_id for app_id in SEEDED_COVERS if art_cover_path(app_id) in asked],
               f"the art host was asked for a cached cover: {asked!r}")
        # The hero row fills the first screen: the picture is of the grid.
        self.s.execute("document.querySelector('.shelf').scrollIntoView({block: 'start', behavior: 'instant'});")
        # The covers loaded before the picture is taken are in it; the pointer's hover follows a
        # scroll a moment later, so a card hovered before or after it is left out.
        before = self.s.execute(COVERS_ON_SCREEN)
        picture = self.picture("shelf.png")
        hovered = {cover["id"] for cover in before + self.s.execute(COVERS_ON_SCREEN) if cover["hovered"]}
        covers = [cover for cover in before if cover["id"] not in hovered]
        self.s.execute("window.scrollTo(0, 0);")
        self.greyed_covers_are_muted(png_pixels(picture), covers)

    def greyed_covers_are_muted(self, pixel, covers):
        """A game not installed shows its cover at .3 of its saturation and .8 of its brightness, a
        game of unknown state at .65 and .9, as the saturate() brightness() filters would draw them;
        an installed game's cover keeps its colours. Read from the window's own pixels: the look is
        the engine's drawing of the style sheet."""
        def muted(colour, saturation, brightness):
            # The filters' matrices, in sRGB as the engine applies them.
            grey = 0.2126 * colour[0] + 0.7152 * colour[1] + 0.0722 * colour[2]
            return tuple(brightness * (saturation * c + (1 - saturation) * grey) for c in colour)

        def apart(a, b):
            return max(abs(x - y) for x, y in zip(a, b))

        seeded = [cover for cover in covers if cover["id"] in SEEDED_COVERS]
        installed = [cover for cover in seeded if "card-on" in cover["state"]]
        for cover in installed:
            shown, colour = pixel(cover["x"], cover["y"]), cover_colour(cover["id"])
            expect(apart(shown, colour) <= 3, f"installed game {cover['id']}: {shown} for a cover of {colour}")
        greyed = 0
        for state, saturation, brightness in (("card-off", .3, .8), ("card-unknown", .65, .9)):
            for cover in (cover for cover in seeded if state in cover["state"]):
                shown, colour = pixel(cover["x"], cover["y"]), cover_colour(cover["id"])
                wanted = muted(colour, saturation, brightness)
                # The blend's own weights of the grey differ a little from the filters'; a cover
                # too close to grey already cannot tell muted from unmuted.
                if apart(colour, wanted) < 30:
                    continue
                greyed += 1
                expect(apart(shown, wanted) <= 20 and apart(shown, wanted) * 2 < apart(colour, wanted),
                       f"{state} game {cover['id']}: {shown} for a cover of {colour}, "
                       f"muted {tuple(round(c) for c in wanted)}")
        expect(greyed and installed, f"no installed and greyed seeded covers on screen: {covers!r}")

    def hidden_games_show_only_under_their_chip(self):
        drawn = self.s.execute("return window.__hiddenDrawn;")
        expect(drawn == [], f"hidden games drawn on the shelf: {drawn!r}")
        resume = self.s.execute("return [...document.querySelectorAll('.resume h3')].map((e) => e.textContent);")
        expect(not set(resume) & {GAMES[app_id][0] for app_id in HIDDEN}, f"Reprendre shows {resume!r}")
        self.s.execute("window.__watchHidden = false;")
        self.click_button(f"Masqués {len(HIDDEN)}")
        self.wait_cards("the hidden games", [GAMES[125][0], GAMES[113][0]])
        expect(self.live() == f"{len(HIDDEN)} jeux", f"live region {self.live()!r}")
        self.click_button(f"Tous {SHOWN}")
        self.s.wait_until("the whole shelf", self.live, until=lambda text: text == f"{SHOWN} jeux")

    def steam_collections_of_one_name(self):
        options = self.s.execute("""
            const group = [...document.querySelectorAll('optgroup')].find((g) => g.label === 'Collections Steam');
            return group ? [...group.querySelectorAll('option')].map((o) => [o.value, o.textContent]) : null;
        """)
        labels = [label for _, label in options or []]
        expect(labels == ["Aventure (1) · Classique", "Aventure (2) · Classique"], f"the Steam collections read {labels!r}")
        self.choose("Collection", options[1][0])
        self.wait_cards("the second collection's games", [GAMES[102][0], GAMES[134][0]])
        heading = self.s.execute("return document.querySelector('.shelf-title-text').textContent;")
        expect(heading == "Aventure (2)", f"the shelf heading reads {heading!r}")
        hidden_note = ("1 jeu masqué dans Steam n’apparaît pas ici. La pastille « Masqués » de « Tous mes jeux » "
                       "l’affiche.")
        expect(hidden_note in self.notes(), f"notes {self.notes()!r}")
        expect(self.button(f"Masqués {len(HIDDEN)}") is None, "the hidden chip shows inside a collection")
        self.choose("Collection", "")
        self.s.wait_until("the whole shelf", self.live, until=lambda text: text == f"{SHOWN} jeux")

    def shelf_passes_axe(self):
        self.axe("the shelf")

    def keyboard_goes_from_the_chips_to_the_first_card(self):
        self.s.execute("window.scrollTo(0, 0); document.getElementById('shelf-title').focus();")
        walked = []
        for _ in range(9):
            self.s.press(TAB)
            walked.append(self.focused_name())
        first = self.cards()[0]
        never = self.s.execute("return [...document.querySelectorAll('.chip')].find((c) => c.textContent.startsWith('Jamais')).textContent;")
        expected = [f"Tous {SHOWN}", "Installés 10", "Favoris 0", never, f"Masqués {len(HIDDEN)}", "Trier par", "Sélectionner"]
        expect(walked[:7] == expected, f"Tab walked {walked!r}")
        expect(walked[7].startswith(f"{first}. "), f"then {walked[7]!r}, not the first card {first!r}")
        expect(walked[8] == f"Jouer à {first}", f"then {walked[8]!r}, not its play button")

    def scrolled_note(self):
        """The grid note wherever it stands: only the rows near the view are drawn, so the shelf is
        walked a screen at a time."""
        self.s.execute("window.scrollTo(0, 0);")
        while True:
            self.settle()
            note = self.grid_note()
            if note is not None:
                return note
            if not self.s.execute("const before = scrollY; window.scrollBy(0, innerHeight * 0.8); return scrollY > before;"):
                return None

    def four_orders_with_their_grid_notes(self):
        expect(self.scrolled_note() == "Sans date de dernière partie · 11 jeux", f"recent: {self.grid_note()!r}")
        self.choose("Trier par", "time")
        self.s.wait_until("the playtime order", self.scrolled_note, until=lambda note: note is None or note.startswith("Temps inconnu · "))
        self.choose("Trier par", "size")
        self.s.wait_until("the size note", self.scrolled_note, until=lambda note: note == f"Non installés ou taille inconnue · {30 - len(HIDDEN)} jeux")
        expect(any(note.startswith("Pour les jeux Steam, la taille indiquée") for note in self.notes()), f"notes {self.notes()!r}")
        self.s.execute("window.scrollTo(0, 0);")
        self.settle()
        expect(self.cards()[0] == "Les Mondes", f"largest first: {self.cards()[:3]!r}")
        self.choose("Trier par", "title")
        self.s.wait_until("the title order", self.cards, until=lambda cards: cards[:4] == ["7 Days", "2048", "À travers champs", "Abysses"])
        expect(self.grid_note() is None, "a grid note under the title order")

    def letter_index_by_mouse_and_keys(self):
        self.page.click(self.button("Lettre M"))
        self.s.wait_until("the focus on the first M", self.focused_name, until=lambda name: (name or "").startswith("Marée haute. "))
        top = self.s.execute("return document.activeElement.closest('.card').getBoundingClientRect().top;")
        expect(0 < top < 400, f"the M row is not at the top of the view ({top})")
        self.s.execute("document.querySelector('.letters button[tabindex=\"0\"]').focus();")
        self.s.press(END)
        expect(self.focused_name() == "Lettre Z", f"End went to {self.focused_name()!r}")
        self.s.press(UP)
        self.s.press(ENTER)
        self.s.wait_until("the focus on the first Y", self.focused_name, until=lambda name: (name or "").startswith("Yeux d’or. "))
        self.choose("Trier par", "recent")
        self.s.execute("window.scrollTo(0, 0);")

    def search_through_accents_articles_and_ligatures(self):
        for text, expected in (("oeuvre", ["Œuvre"]), ("eleve", ["Élève modèle"]), ("mondes", ["Les Mondes"]),
                               ("odyssee", ["L’Odyssée"]), ("brume", ["Brume", "Brume"])):
            self.type_search(text)
            self.wait_cards(f"the search {text!r}", expected)
        expect(self.live() == "2 jeux", f"live region {self.live()!r}")
        self.type_search("")
        self.s.wait_until("the whole shelf", self.live, until=lambda text: text == f"{SHOWN} jeux")

    def filters_and_their_notes(self):
        self.click_button("Installés 10")
        self.s.wait_until("the installed games", self.live, until=lambda text: text == "10 jeux")
        never = self.s.execute("return [...document.querySelectorAll('.chip')].find((c) => c.textContent.startsWith('Jamais')).textContent;")
        self.click_button(never)
        count = never.split(" ")[-1]
        self.s.wait_until("the games never played", self.live,
                          until=lambda text: text == ("Aucun jeu" if count == "0" else f"{count} {'jeu' if count == '1' else 'jeux'}"))
        # The Steam collections were read afresh at the start, so no note warns they may be old.
        saved = ("Le masquage utilise les collections Steam enregistrées ; elles peuvent ne pas refléter les derniers "
                 "changements dans Steam.")
        expect(saved not in self.notes(), f"notes {self.notes()!r}")
        self.click_button("Favoris 0")
        self.s.wait_until("no favourite", lambda: self.s.execute(
            "const box = document.querySelector('.no-results'); return box ? box.textContent : null;"),
            until=lambda text: text and text.startswith("Aucun favori."))
        self.click_button(f"Tous {SHOWN}")

    def resume_and_activity(self):
        resume = self.s.execute(
            "return [...document.querySelectorAll('.resume h3')].map((e) => e.textContent);")
        expect(resume == ["Œuvre", "L’Odyssée", "Les Mondes"], f"Reprendre shows {resume!r}")
        activity = self.s.execute("const e = document.querySelector('.activity h2'); return e && e.textContent;")
        expect(activity == "Vos 12 derniers mois", f"activity heading {activity!r}")
        months = self.s.execute("return document.querySelectorAll('.frise .fm').length;")
        expect(months == 12, f"{months} months in the activity block")
        self.s.execute("window.scrollTo(0, 0);")
        expect_headings_in_their_class(self.s, "the library page")

    def favourites_through_the_selection_bar(self):
        self.click_button("Sélectionner")
        for title in ("Brume", "Abysses"):
            self.page.click(self.page.element(self.s.execute(
                "return document.querySelector(`input[aria-label=\"Sélectionner ${arguments[0]}\"]`);", title)))
        self.s.wait_until("two games selected", lambda: self.s.execute(
            "return document.querySelector('.selection-actions [role=status]').textContent;"),
            until=lambda text: text == "2 jeux sélectionnés")
        self.click_button("Ajouter aux favoris")
        self.s.wait_until("the favourites message", lambda: self.s.execute(
            "return [...document.querySelectorAll('.selection-bar [role=status]')].map((e) => e.textContent);"),
            until=lambda texts: "2 jeux dans vos favoris." in texts)
        self.picture("selection.png")

    def selection_leaves_a_row_of_cards_at_small_sizes(self):
        """In a low window the bars pinned at the top leave at least one whole row of cards below
        them in selection mode, with two games selected."""
        try:
            for width, height in ((760, 560), (1000, 700)):
                self.s.window_rect({"width": width, "height": height})
                self.s.wait_until(f"the window at {width}×{height}", lambda: self.s.execute("return [innerWidth, innerHeight];"),
                                  until=lambda size: abs(size[0] - width) <= 20 and abs(size[1] - height) <= 20)
                self.s.execute("const grid = document.querySelector('.grid');"
                               "window.scrollTo(0, grid.getBoundingClientRect().top + scrollY + 300);")
                self.settle()
                room = self.s.execute(ROOM_BELOW_THE_BARS)
                expect(room["whole"] > 0, f"at {width}×{height} no whole card below the pinned bars: {room!r}")
                if width == 760:
                    self.picture("selection-760.png")
        finally:
            self.s.window_rect({"width": 1280, "height": 900})
            self.s.wait_until("the window back at 1280×900", lambda: self.s.execute("return innerHeight;"),
                              until=lambda h: abs(h - 900) <= 20)
            self.s.execute("window.scrollTo(0, 0);")

    def selection_mode_passes_axe(self):
        self.axe("the shelf in selection mode")

    def collections_through_the_manager_and_the_bar(self):
        self.click_button("Gérer mes collections")
        field = self.s.wait_until("the creation field", lambda: self.page.field("Nom de la collection"))
        for _ in range(2):
            self.s.send_keys(field, "Coop")
            self.click_button("Créer")
            self.s.wait_until("the field emptied", lambda: self.s.property(field, "value") == "")
        self.s.wait_until("two rows numbered", lambda: self.button("Renommer Coop (2)"))
        self.click_button("Renommer Coop (2)")
        rename = self.s.wait_until("the rename field", lambda: self.page.field("Nouveau nom"))
        self.s.clear(rename)
        self.s.send_keys(rename, "Solo")
        self.click_button("Enregistrer")
        self.s.wait_until("the renamed row", lambda: self.button("Renommer Solo"))
        coop = self.s.execute("return [...document.querySelectorAll('.selection-bar option')].find((o) => o.textContent === 'Coop').value;")
        self.choose("Collection Trelm", coop)
        self.click_button("Ajouter à la collection")
        self.s.wait_until("the membership message", lambda: self.s.execute(
            "return [...document.querySelectorAll('.selection-bar [role=status]')].map((e) => e.textContent);"),
            until=lambda texts: "2 jeux ajoutés à « Coop »." in texts)
        self.click_button("Terminer la sélection")
        self.choose("Collection", coop)
        self.wait_cards("the collection's games", ["Abysses", "Brume"])
        heading = self.s.execute("return document.querySelector('.shelf-title-text').textContent;")
        expect(heading == "Coop", f"the shelf heading reads {heading!r}")
        self.picture("collection.png")
        self.click_button("Supprimer Coop")
        self.click_button("Confirmer la suppression")
        self.s.wait_until("the whole library back", self.live, until=lambda text: text == f"{SHOWN} jeux")
        focused = self.s.execute("return document.activeElement && document.activeElement.labels && document.activeElement.labels[0] && document.activeElement.labels[0].textContent;")
        expect(focused == "Nom de la collection", f"the focus went to {focused!r}")

    def collection_manager_passes_axe(self):
        expect(self.page.field("Nom de la collection") is not None, "the collection manager is not open")
        self.axe("the collection manager")

    def a_card_opens_its_game_page_and_comes_back(self):
        self.s.execute("window.scrollTo(0, 0);")
        # By the keyboard: the way without the cover transition.
        self.s.execute("document.querySelector('.card-hit[data-app-id=\"131\"]').focus();")
        self.s.press(ENTER)
        self.s.wait_until("the game page", lambda: self.s.execute("return location.pathname;"), until=lambda path: path == "/jeux/131")
        self.s.wait_until("its title", lambda: self.s.execute("return document.querySelector('h1.d-title')?.textContent;"),
                          until=lambda title: title == "Abysses")
        expect(self.s.execute("return document.activeElement.classList.contains('back');"), "the focus is not on the back button")
        self.axe("the game page")
        self.picture("game.png")
        self.page.click(self.page.button("Bibliothèque"))
        self.s.wait_until("the card focused again", self.focused_name, until=lambda name: (name or "").startswith("Abysses. "))
        # Escape on the game page goes back the same way.
        self.s.press(ENTER)
        self.s.wait_until("the game page again", lambda: self.s.execute("return location.pathname;"), until=lambda path: path == "/jeux/131")
        # The page is ready for keys once it has put the focus on its back button.
        self.s.wait_until("the back button focused", lambda: self.s.execute(
            "return document.activeElement && document.activeElement.classList.contains('back');"), until=bool)
        self.s.press(ESCAPE)
        self.s.wait_until("the card focused after Escape", self.focused_name, until=lambda name: (name or "").startswith("Abysses. "))

    def a_retried_cover_reaches_the_scheme_handler_again(self):
        """A picture that failed is asked again with the same address: the second element must reach
        the scheme handler, not a failure WebKit remembered. The cover is put in the cache between
        the two, so only a new request can load it."""
        load = """
            const done = arguments[1];
            const image = new Image();
            image.onload = () => done('loaded');
            image.onerror = () => done('failed');
            image.src = arguments[0];
        """
        address = "http://trelm-media.localhost/114/cover"
        first = self.s.execute_async(load, address)
        expect(first == "failed", f"the first request for a missing cover {first}")
        seed_covers(self.home, [114])
        second = self.s.execute_async(load, address)
        expect(second == "loaded", f"the same address asked again {second}: WebKit answered a remembered failure")

    STEPS = [
        (connect_and_load, True),
        (shelf_shows_covers_and_generated_art, False),
        (shelf_passes_axe, False),
        (hidden_games_show_only_under_their_chip, True),
        (steam_collections_of_one_name, True),
        (keyboard_goes_from_the_chips_to_the_first_card, False),
        (four_orders_with_their_grid_notes, True),
        (letter_index_by_mouse_and_keys, False),
        (search_through_accents_articles_and_ligatures, True),
        (filters_and_their_notes, True),
        (resume_and_activity, False),
        (favourites_through_the_selection_bar, True),
        (selection_leaves_a_row_of_cards_at_small_sizes, False),
        (selection_mode_passes_axe, False),
        (collections_through_the_manager_and_the_bar, True),
        (collection_manager_passes_axe, False),
        (a_card_opens_its_game_page_and_comes_back, False),
        (a_retried_cover_reaches_the_scheme_handler_again, False),
    ]


def main():
    options = walk_options(__doc__, axe=True)

    fake = FakeSteam()
    fake.script = [{"body": owned_answer()}]
    art_host = ArtHost({art_cover_path(app_id): png(60, 90, cover_colour(app_id)) for app_id in SERVED_COVERS})
    # Every other outside service answers nothing.
    silent = LoopbackListener()
    with tempfile.TemporaryDirectory(prefix="trelm-shelf-", ignore_cleanup_errors=True) as tmp:
        home = os.path.realpath(tmp)
        env = build_home(home)
        endpoints = write_endpoints(home, silent.address, steamWebApi=fake.base(), steamArt=art_host.address)
        try:
            failures = walk_window(options.driver, os.path.join(options.artifacts, "webdriver-shelf.log"),
                                   options.window, env, ("--automation", "--endpoints", endpoints, "--vault", "unavailable"),
                                   lambda session: Shelf(session, fake, art_host, home, options.artifacts, options.axe_source),
                                   Shelf.STEPS, os.path.join(options.artifacts, "shelf-failure.png"),
                                   script_timeout=60_000, size=(1280, 900))
        finally:
            fake.close()
            art_host.close()
            silent.close()
    return verdict(failures, f"the shelf scenario passed; pictures in {options.artifacts}")


if __name__ == "__main__":
    sys.exit(main())
