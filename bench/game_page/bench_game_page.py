#!/usr/bin/env python3
"""Opening a game page from the shelf of a large library in the real window, and the way back.

A fresh HOME gets a cover in the image cache for each of 10,000 games (by default) and loopback
fakes answer the owned games and, for every game, its store details, screenshots, reviews and
achievements. Each measured game's page is opened once first, so every view it reads is cached
and fresh; then, for each round and each game, measured in the page from the click's event time:

  open   from the click of the card's button (Enter on it) to the frame where the game page's title and its actions are
         in the document (the frame is painted right after)
  back   from the page's back button, clicked with the pointer (the cover moves back in a view
         transition) or activated by Enter (no transition), to the frame where the card has the
         focus; the card's distance from where it stood before the opening is reported too

For each, two medians tell where the time goes: the first change of the document (the work before
it is the page's script rendering) and the moment the document held the whole result (before the
frame was drawn). For the way back by pointer, the moment the cover's transition ended is reported
too. Each measurement starts with the screen at rest: a click while the cover still moves waits
behind the transition's frames, which is not the page's own time.

Runs itself under xvfb-run when there is no display. Not a test: nothing here judges the figures;
the goals are under 100 ms to the page and under 300 ms back to the card. The load average is
printed with the figures.
"""

import argparse
import json
import math
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "headless"))
sys.path.insert(0, os.path.join(ROOT, "bench", "shelf"))

from bench_shelf import environment  # noqa: E402
from fake_steam import owned  # noqa: E402
from test_game_page import Services, details_body  # noqa: E402
from webdriver import ELEMENT_KEY, driven_window  # noqa: E402
from window_walk import STEAM_ID, Page  # noqa: E402

ENTER = "\ue007"

# Arms one measurement: the next click's event time, then each frame until the page shows what is
# waited for; the time of that frame lands in window.__measure.
ARM = """
const [mode, appId, title] = arguments;
window.__measure = null;
const ready = () => {
    if (mode === 'open') {
        const heading = document.querySelector('h1.d-title');
        return heading !== null && heading.textContent === title && document.querySelectorAll('.actions button').length >= 3;
    }
    const card = document.querySelector(`.card-hit[data-app-id="${appId}"]`);
    return location.pathname === '/' && card !== null && document.activeElement === card;
};
document.addEventListener('click', (event) => {
    const start = event.timeStamp;
    window.__measureStart = start;
    let committed = null, changed = null;
    const observer = new MutationObserver(() => {
        if (changed === null) changed = performance.now() - start;
        if (committed === null && ready()) committed = performance.now() - start;
    });
    observer.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
    const look = () => {
        if (ready()) {
            observer.disconnect();
            const card = document.querySelector(`.card-hit[data-app-id="${appId}"]`);
            const ms = performance.now() - start;
            window.__measure = {ms, committed: committed ?? ms, changed: changed ?? ms,
                                top: card ? card.getBoundingClientRect().top : null};
            return;
        }
        requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
}, {capture: true, once: true});
return true;
"""


def script_services(services, count):
    services.answer("owned", {"body": owned(*[
        {"appid": app_id * 10, "name": f"Jeu n° {app_id} · {'Éàœ'[app_id % 3]}", "playtime_forever": app_id % 500,
         **({"rtime_last_played": 1_700_000_000 + app_id} if app_id % 4 else {})} for app_id in range(1, count + 1)])})
    services.answer("details", lambda app: {"body": details_body(app, {
        "steam_appid": app, "short_description": f"Le jeu {app}, &lt;b&gt;au calme&lt;/b&gt;.",
        "genres": [{"id": "1", "description": "Aventure"}]})})
    services.answer("screenshots", lambda app: {"body": details_body(app, {"screenshots": [
        {"id": i, "path_thumbnail": f"{services.base()}/store_item_assets/steam/apps/{app}/ss_{i}.600x338.jpg",
         "path_full": f"{services.base()}/store_item_assets/steam/apps/{app}/ss_{i}.1920x1080.jpg"} for i in range(3)]})})
    services.answer("reviews", {"body": json.dumps({"success": 1, "response": {"query_summary": {
        "num_reviews": 1, "review_score": 8, "review_score_desc": "Très positives", "total_positive": 900,
        "total_negative": 100, "total_reviews": 1000}}})})
    services.answer("schema", lambda app: {"body": json.dumps({"game": {"availableGameStats": {"achievements": [
        {"name": f"A{i}", "displayName": f"Succès {i}", "hidden": 0, "description": "",
         "icon": f"{services.base()}/steamcommunity/public/images/apps/{app}/{i:040x}.jpg",
         "icongray": f"{services.base()}/steamcommunity/public/images/apps/{app}/{i:040x}.jpg"} for i in range(12)]}}})})
    services.answer("progress", {"body": json.dumps({"playerstats": {"steamID": STEAM_ID, "success": True, "achievements": [
        {"apiname": f"A{i}", "achieved": i % 2, "unlocktime": 1_700_000_000 if i % 2 else 0} for i in range(12)]}})})


# Answers, once every view transition of the page has ended, how long after the measured click.
AT_REST = """
const done = arguments[0];
const moving = document.getAnimations().filter((a) => a.effect?.pseudoElement?.startsWith('::view-transition'));
Promise.all(moving.map((a) => a.finished.catch(() => {})))
    .then(() => done(window.__measureStart === undefined ? null : performance.now() - window.__measureStart));
"""


def measure(s, mode, app_id, title, element, by_keys):
    """by_keys: Enter on the focused button, else a pointer click. A card is always opened by Enter
    (the click WebDriver gives a card lands outside it in this WebKit); either way the button's
    activation is the click the page measures from. Answers the figures, with "rest": when the
    transitions the click started had ended."""
    s.execute_async(AT_REST)
    s.execute(ARM, mode, app_id, title)
    if by_keys:
        s.execute("arguments[0].focus();", {ELEMENT_KEY: element})
        s.press(ENTER)
    else:
        s.click(element)
    figures = s.wait_until(f"the {mode} of {app_id}", lambda: s.execute("return window.__measure;"), 30)
    return {**figures, "rest": s.execute_async(AT_REST)}


def card_of(s, app_id):
    value = s.execute(f"return document.querySelector('.card-hit[data-app-id=\"{app_id}\"]');")
    return value[ELEMENT_KEY] if value else None


# What is measured: (name, way back by keys). Each game is opened once per way back.
WAYS = (("back by pointer", False), ("back by Enter", True))


def run(window, driver, count, games, rounds):
    services = Services()
    script_services(services, count)
    drawn = {"open": [], **{name: [] for name, _ in WAYS}}
    committed = {name: [] for name in drawn}
    changed = {name: [] for name in drawn}
    moved = []
    landed = []
    try:
        with tempfile.TemporaryDirectory(prefix="trelm-bench-game-", ignore_cleanup_errors=True) as tmp:
            home = os.path.realpath(tmp)
            env = environment(home, count)
            with driven_window(driver, os.path.join("/tmp", "trelm-bench-game.log"), window, env=env,
                               args=("--automation", "--endpoints", services.endpoints(home), "--vault", "unavailable")) as s:
                s.set_script_timeout(120_000)
                s.window_rect({"width": 1280, "height": 900})
                page = Page(s)
                page.click(page.connect())
                s.wait_until("the shelf", lambda: s.execute(
                    "const e = document.querySelector('.shelf > p.sr-only'); return e ? e.textContent : null;"), 300,
                    until=lambda text: text is not None and "".join(c for c in text if c.isdigit()) == str(count))
                chosen = s.execute("""
                    return [...document.querySelectorAll('.grid .card-hit')].slice(0, arguments[0]).map((c) => ({
                        id: Number(c.dataset.appId),
                        title: c.closest('.card').querySelector('.card-title > span:first-child').textContent}));
                """, games)
                for warm_up in (True,) + (False,) * rounds:
                    for game in chosen:
                        for way, by_keys in WAYS:
                            card = s.wait_until("the card", lambda: card_of(s, game["id"]))
                            s.execute("arguments[0].scrollIntoView({block: 'center'});", {ELEMENT_KEY: card})
                            top = s.execute("return arguments[0].getBoundingClientRect().top;", {ELEMENT_KEY: card})
                            opened = measure(s, "open", game["id"], game["title"], card, True)
                            # The sections finish reading their cached views before the way back.
                            s.wait_until("the sections", lambda: s.execute(
                                "return document.querySelector('.about-description .lede') !== null"
                                " && document.querySelectorAll('.media-shot').length === 3;"), 60)
                            back = s.wait_until("the back button", lambda: page.element(s.execute(
                                "return document.querySelector('button.back');")))
                            came_back = measure(s, "back", game["id"], game["title"], back, by_keys)
                            if warm_up:
                                continue
                            for name, figures in (("open", opened), (way, came_back)):
                                drawn[name].append(figures["ms"])
                                committed[name].append(figures["committed"])
                                changed[name].append(figures["changed"])
                            moved.append(abs(came_back["top"] - top))
                            if not by_keys:
                                landed.append(came_back["rest"])
                asked = len(services.seen)
    finally:
        services.close()
    return drawn, committed, changed, moved, landed, asked


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--window", default=os.path.join(ROOT, "build", "trelm-test-window"))
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--games", type=int, default=10_000, help="the size of the library")
    parser.add_argument("--cards", type=int, default=4, help="how many cards of the first screen are opened")
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()

    if not os.environ.get("DISPLAY") and not os.environ.get("TRELM_BENCH_UNDER_XVFB"):
        os.environ["TRELM_BENCH_UNDER_XVFB"] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)

    before = os.getloadavg()
    drawn, committed, changed, moved, landed, asked = run(options.window, options.driver, options.games, options.cards, options.rounds)
    after = os.getloadavg()

    def figures(values):
        ordered = sorted(values)
        return (f"median {statistics.median(ordered):.0f} ms, p90 {ordered[max(0, math.ceil(len(ordered) * 0.9) - 1)]:.0f} ms, "
                f"worst {ordered[-1]:.0f} ms over {len(ordered)}")
    print(f"{options.games} games, every view cached ({asked} requests to the fakes in all)")
    labels = {"open": "card to the game page", **{name: f"{name} to the card" for name, _ in WAYS}}
    for name, values in drawn.items():
        print(f"  {labels[name]}: {figures(values)}; medians: first change of the document "
              f"{statistics.median(changed[name]):.0f} ms, all of it in the document {statistics.median(committed[name]):.0f} ms")
    print(f"  the card moved at most {max(moved):.0f} px between leaving and coming back")
    print(f"  back by pointer, the cover's transition over: {figures(landed)}")
    print(f"  load average {before[0]:.2f} before, {after[0]:.2f} after (1 min), on {os.cpu_count()} processors")


if __name__ == "__main__":
    main()
