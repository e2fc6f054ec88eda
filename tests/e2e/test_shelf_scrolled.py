#!/usr/bin/env python3
"""The shelf of a few hundred games scrolled far, in the real window at 1280×800: the letter index
takes pointer clicks at the top of the page, after scrolling 1,000 px and 5,000 px and after the
index itself was scrolled with the wheel (the first, a middle and the last letter each focus that
letter's first game); then, twenty times each, the shelf is scrolled, a card is opened by a pointer
click on its cover, the game page is read for a random while, and the way back ("Bibliothèque",
then Escape) must bring the shelf back with the focus on that card at its place. Picture:
letters-scrolled.png.

The steps build on each other, so the first failing blocking step ends the walk. Exit status 1 on
any failure.
"""

import os
import random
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
from webdriver import ELEMENT_KEY  # noqa: E402
from window_walk import STEAM_ID, Walk, expect, verdict, walk_options, walk_window, window_environment, \
    write_endpoints  # noqa: E402

ESCAPE = "\ue00c"
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
PER_LETTER = 12
# How long the game page is read before going back, in seconds: a random while up to READ_SHORT, and
# READ_LONGEST in the last round of each way (kept short so that the walk stays cheap).
READ_SHORT = 2.0
READ_LONGEST = 10.0


def games():
    """app id: title. Twelve games a letter and three under "#": about fifty rows of cards."""
    titles = {}
    for index, letter in enumerate(LETTERS):
        for n in range(PER_LETTER):
            titles[1000 + index * 100 + n] = f"{letter}{'aeiouy'[n % 6]}lbe {n + 1:02d}"
    for n, title in enumerate(("1 Kilomètre", "2 Mondes", "3 Portes")):
        titles[900 + n] = title
    return titles


GAMES = games()
# The first game of each index entry, under the title order.
FIRST = {"#": "1 Kilomètre", **{letter: f"{letter}albe 01" for letter in LETTERS}}


def owned_answer():
    return owned(*({"appid": app_id, "name": title, "playtime_forever": app_id % 300}
                   for app_id, title in GAMES.items()))


# Where each letter button is and what the window finds at its centre.
LETTER_HITS = """
return [...document.querySelectorAll('.letters button')].map((b) => {
    const box = b.getBoundingClientRect();
    const x = box.left + box.width / 2, y = box.top + box.height / 2;
    const hit = document.elementFromPoint(x, y);
    return {name: b.getAttribute('aria-label'), x, y, top: box.top, bottom: box.bottom,
            hit: hit === b || b.contains(hit) ? 'self' : (hit ? hit.tagName.toLowerCase() + '.' + hit.className : null)};
});
"""


class ShelfScrolled(Walk):
    def live(self):
        return self.js("const e = document.querySelector('.shelf > p.sr-only'); return e ? e.textContent : null;")

    def pointer_click(self, x, y):
        """A press and release of the mouse's first button at (x, y) of the view."""
        self.s.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                      "actions": [{"type": "pointerMove", "x": round(x), "y": round(y), "origin": "viewport"},
                                                                  {"type": "pointerDown", "button": 0},
                                                                  {"type": "pointerUp", "button": 0}]}]})
        self.s.call("DELETE", "/actions")

    def wheel(self, x, y, delta):
        self.s.call("POST", "/actions", {"actions": [{"type": "wheel", "id": "wheel",
                                                      "actions": [{"type": "scroll", "x": round(x), "y": round(y),
                                                                   "deltaX": 0, "deltaY": delta, "origin": "viewport"}]}]})
        self.s.call("DELETE", "/actions")

    # The walk ------------------------------------------------------------------------------------

    def connect_and_load(self):
        self.page.click(self.page.connect())
        self.s.wait_until("the shelf", self.live, 60, until=lambda text: text == f"{len(GAMES)} jeux")
        # The order is chosen again until it holds: the first synchronisation and scan may still
        # be drawing the shelf anew.
        self.s.wait_until("the title order with its letter index", lambda: self.js("""
            const select = [...document.querySelectorAll('label')].find((l) => l.firstChild && l.firstChild.textContent === 'Trier par').querySelector('select');
            if (select.value !== 'title') {
                select.value = 'title';
                select.dispatchEvent(new Event('change', {bubbles: true}));
            }
            return document.querySelectorAll('.letters button').length;
        """), 30, interval=0.5, until=lambda count: count == len(FIRST))

    def scroll_to(self, y):
        self.js("window.scrollTo(0, arguments[0]);", y)
        self.frames()
        return self.js("return scrollY;")

    def shelf_top(self):
        """The scroll at which the shelf's bar sits under the header and the index is in its own
        place, not yet stuck."""
        return self.js("return Math.round(document.querySelector('.shelf').getBoundingClientRect().top + scrollY"
                       " - document.querySelector('.top').offsetHeight);")

    def letter_in_index(self, name):
        """The button's box, once it is within the index's visible part (the index scrolled by the
        least needed, as the keyboard's focus would)."""
        return self.js("""
            const b = [...document.querySelectorAll('.letters button')].find((e) => e.getAttribute('aria-label') === arguments[0]);
            const index = b.parentElement;
            const inner = index.getBoundingClientRect(), box = b.getBoundingClientRect();
            if (box.top < inner.top) index.scrollTop -= inner.top - box.top;
            else if (box.bottom > inner.bottom) index.scrollTop += box.bottom - inner.bottom;
            const r = b.getBoundingClientRect();
            return {x: r.left + r.width / 2, y: r.top + r.height / 2, indexScroll: index.scrollTop};
        """, name)

    def click_letter(self, letter, where):
        name = "Chiffres et autres caractères" if letter == "#" else f"Lettre {letter}"
        box = self.letter_in_index(name)
        self.pointer_click(box["x"], box["y"])
        wanted = FIRST[letter] + ". "
        self.s.wait_until(f"the focus on {FIRST[letter]!r} after a click on {name!r} {where}", self.focused_name, 5,
                          until=lambda focused: (focused or "").startswith(wanted))
        top = self.js("return document.activeElement.closest('.card').getBoundingClientRect().top;")
        expect(0 < top < 400, f"{FIRST[letter]!r} is not at the top of the view ({top}) after {name!r} {where}")

    def letters_take_pointer_clicks_at_any_scroll(self):
        letters = ["#", LETTERS[len(LETTERS) // 2], LETTERS[-1]]
        for where, scroll in (("at the top of the shelf", self.shelf_top()), ("1,000 px down", 1000), ("5,000 px down", 5000)):
            for letter in letters:
                at = self.scroll_to(scroll)
                expect(abs(at - scroll) <= 1, f"the window scrolled to {at}, not {scroll}")
                self.click_letter(letter, where)
        # The index scrolled by the wheel, over it, to its end: the last letters come into view.
        self.scroll_to(5000)
        box = self.js("const r = document.querySelector('.letters').getBoundingClientRect(); return {x: r.left + r.width / 2, y: r.top + r.height / 2};")
        self.wheel(box["x"], box["y"], 400)
        scrolled = self.s.wait_until("the index scrolled by the wheel", lambda: self.js(
            "const l = document.querySelector('.letters'); return [l.scrollTop, l.scrollHeight - l.clientHeight, scrollY];"),
            until=lambda seen: seen[0] > 0 and seen[0] >= seen[1] - 1)
        expect(scrolled[2] == 5000, f"the wheel over the index scrolled the window to {scrolled[2]}")
        for letter in reversed(letters):
            self.click_letter(letter, "after the index was scrolled by the wheel")
            if letter == letters[1]:
                self.picture("letters-scrolled.png")
            self.scroll_to(5000)

    def way_back(self, back, rounds=20):
        for round_ in range(rounds):
            # A place whose middle holds no card (between the shelf's blocks) is drawn again.
            for _ in range(5):
                self.scroll_to(random.randrange(200, 12_000))
                app_id = self.js("""
                    const y = innerHeight / 2;
                    const hits = [...document.querySelectorAll('.grid .card-hit')].filter((b) => {
                        const r = b.getBoundingClientRect(); return r.top < y && r.bottom > y - 150;
                    });
                    return hits.length ? Number(hits[0].dataset.appId) : null;
                """)
                if app_id is not None:
                    break
            expect(app_id is not None, "no card in the middle of the view")
            card = self.page.element(self.js(f"return document.querySelector('.card-hit[data-app-id=\"{app_id}\"]');"))
            # The place the shelf is left from, read just before the click.
            self.js("arguments[0].scrollIntoView({block: 'center'});", {ELEMENT_KEY: card})
            self.frames()
            before = self.js("return scrollY;")
            started = time.monotonic()
            self.page.click(card)
            self.s.wait_until(f"round {round_ + 1}: the page of {GAMES[app_id]!r}", lambda: self.js(
                "return document.querySelector('h1.d-title')?.textContent ?? null;"), 10,
                until=lambda title: title == GAMES[app_id])
            # Read for a while; the last round for the longest, as a person reading the page would.
            time.sleep(READ_LONGEST if round_ == rounds - 1 else random.uniform(0, READ_SHORT))
            if back == "button":
                self.page.click(self.page.element(self.js("return document.querySelector('button.back');")))
            else:
                self.s.wait_until("the back button focused", lambda: self.js(
                    "return document.activeElement?.classList.contains('back') ?? false;"))
                self.s.press(ESCAPE)
            self.s.wait_until(f"round {round_ + 1} ({back}): the shelf back", lambda: self.js("return location.pathname;"), 3,
                              until=lambda path: path == "/")
            wanted = GAMES[app_id] + ". "
            self.s.wait_until(f"round {round_ + 1} ({back}): the focus on {GAMES[app_id]!r}", self.focused_name, 5,
                              until=lambda focused: (focused or "").startswith(wanted))
            place = self.s.wait_until(f"round {round_ + 1} ({back}): the place {before}", lambda: self.js("return scrollY;"), 5,
                                      until=lambda y: abs(y - before) <= 3)
            box = self.js("const r = document.activeElement.getBoundingClientRect(); return [r.top, r.bottom, innerHeight];")
            expect(0 < box[0] and box[1] < box[2], f"round {round_ + 1} ({back}): the card is out of the view at {place}: {box!r}")
            print(f"      round {round_ + 1} ({back}): {GAMES[app_id]} from {before}, back at {place} in {time.monotonic() - started:.1f} s")

    def back_button_twenty_times(self):
        self.way_back("button")

    def escape_twenty_times(self):
        self.way_back("escape")

    STEPS = [
        (connect_and_load, True),
        (letters_take_pointer_clicks_at_any_scroll, False),
        (back_button_twenty_times, False),
        (escape_twenty_times, False),
        
    ]


def main():
    options = walk_options(__doc__)
    # The places and waits are random; the seed is printed so that a failing run can be replayed.
    seed = int(os.environ.get("TRELM_WALK_SEED", time.time()))
    random.seed(seed)
    print(f"note  random seed {seed} (TRELM_WALK_SEED)")
    fake = FakeSteam()
    fake.script = [{"body": owned_answer()}]
    silent = LoopbackListener()
    with tempfile.TemporaryDirectory(prefix="trelm-scrolled-", ignore_cleanup_errors=True) as tmp:
        home = os.path.realpath(tmp)
        root = os.path.join(home, ".local", "share", "Steam")
        make_steam(home, [(root, {})])
        # An empty file is not one the Steam client writes: it would be refused with a toast.
        write_collections(root, live("favorite", "1", "Favoris", []), steam_id=STEAM_ID)
        env = window_environment(home)
        endpoints = write_endpoints(home, silent.address, steamWebApi=fake.base())
        try:
            failures = walk_window(options.driver, os.path.join(options.artifacts, "webdriver-shelf-scrolled.log"),
                                   options.window, env, ("--automation", "--endpoints", endpoints, "--vault", "unavailable"),
                                   lambda session: ShelfScrolled(session, options.artifacts),
                                   ShelfScrolled.STEPS, os.path.join(options.artifacts, "shelf-scrolled-failure.png"),
                                   script_timeout=60_000, size=(1280, 800))
        finally:
            fake.close()
            silent.close()
    return verdict(failures, f"the scrolled shelf passed; pictures in {options.artifacts}")


if __name__ == "__main__":
    sys.exit(main())
