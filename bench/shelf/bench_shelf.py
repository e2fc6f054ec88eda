#!/usr/bin/env python3
"""The shelf of a large library in the real window: how soon covers show once the library reaches
the page, and how long the main thread is held while the shelf scrolls.

For each size (10,000 and 50,000 games by default) a fresh HOME gets a cover in the image cache for
every game and the fake Steam Web API answers that many owned games; the window is connected
through its setup screen and loads the library. Then, measured in the page:

  first cover    from the `get_library` answer reaching the page to the first cover painted
  first screen   from the same moment to every card of the shelf's first screen (one window height
                 from the grid's top) showing its cover
  longest task   the longest gap of a setTimeout(0) chain (WebKit has no long-task entries) while
                 the shelf scrolls 120 px per animation frame for 3 s, jumps far five times and
                 rests 1 s more

Runs itself under xvfb-run when there is no display. Not a test: nothing here judges the figures;
the goals are under 300 ms (10,000) and 1,000 ms (50,000) to the first cover, no task over 50 ms.
"""

import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "headless"))

from fake_steam import FakeSteam, owned  # noqa: E402
from test_scan import make_steam  # noqa: E402
from webdriver import driven_window  # noqa: E402
from window_walk import Page, seed_covers, window_environment  # noqa: E402

# Watches the page's bridge: the moment the first library answer with games comes back, then the
# first painted cover and the moment every card in the view has its cover.
WATCH = """
window.__bench = {answered: null, firstCover: null, firstScreen: null};
const handler = window.webkit.messageHandlers.trelm;
const post = handler.postMessage.bind(handler);
handler.postMessage = (message) => post(message).then((reply) => {
    if (message.cmd === 'get_library' && window.__bench.answered === null && reply && reply.ok && reply.ok.games.length > 0) {
        window.__bench.answered = performance.now();
        const look = () => {
            const now = performance.now();
            // The shelf's first screen: the cards within one window height of the grid's top (the
            // hero row may push the grid below the fold).
            const grid = document.querySelector('.grid');
            const top = grid ? grid.getBoundingClientRect().top : 0;
            const cards = [...document.querySelectorAll('.grid .card')].filter((card) => card.getBoundingClientRect().top - top < innerHeight);
            const loaded = cards.filter((card) => card.querySelector('.media-image.is-loaded'));
            if (window.__bench.firstCover === null && loaded.length > 0) window.__bench.firstCover = now;
            if (cards.length > 0 && loaded.length === cards.length) { window.__bench.firstScreen = now; return; }
            requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
    }
    return reply;
});
return true;
"""

SCROLL = """
const done = arguments[0];
let longest = 0, last = performance.now(), running = true;
const chain = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (running) setTimeout(chain, 0);
};
setTimeout(chain, 0);
const height = () => document.documentElement.scrollHeight - innerHeight;
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const frames = (ms) => new Promise((resolve) => {
    const end = performance.now() + ms;
    const step = () => {
        window.scrollBy(0, 120);
        if (performance.now() < end) requestAnimationFrame(step); else resolve();
    };
    requestAnimationFrame(step);
});
(async () => {
    window.scrollTo(0, 0);
    await wait(300);
    last = performance.now(); longest = 0;
    await frames(3000);
    const scrolling = longest;
    longest = 0;
    for (const fraction of [0.9, 0.2, 0.7, 0.05, 0.5]) {
        window.scrollTo(0, Math.floor(height() * fraction));
        await wait(200);
    }
    const jumps = longest;
    longest = 0;
    await wait(1000);
    running = false;
    done({longest: Math.max(scrolling, jumps, longest), scrolling, jumps, resting: longest,
          cards: document.querySelectorAll('.grid .card').length});
})();
"""


def environment(home, count):
    make_steam(home, [(os.path.join(home, ".local", "share", "Steam"), {})])
    seed_covers(home, (app_id * 10 for app_id in range(1, count + 1)), size=(46, 69))
    return window_environment(home)


def one_size(window, driver, count, options_wait=300):
    games = [{"appid": app_id * 10, "name": f"Jeu n° {app_id} · {'Éàœ'[app_id % 3]}", "playtime_forever": app_id % 500,
              **({"rtime_last_played": 1_700_000_000 + app_id} if app_id % 4 else {})} for app_id in range(1, count + 1)]
    fake = FakeSteam()
    fake.script = [{"body": owned(*games)}]
    try:
        with tempfile.TemporaryDirectory(prefix="trelm-bench-shelf-", ignore_cleanup_errors=True) as tmp:
            home = os.path.realpath(tmp)
            env = environment(home, count)
            with driven_window(driver, os.path.join("/tmp", f"trelm-bench-shelf-{count}.log"), window, env=env,
                               args=("--automation", "--endpoints", fake.endpoints(home), "--vault", "unavailable")) as s:
                s.set_script_timeout(120_000)
                s.window_rect({"width": 1280, "height": 900})
                page = Page(s)
                load = page.connect()
                s.execute(WATCH)
                page.click(load)
                try:
                    marks = s.wait_until("the first screen of covers", lambda: s.execute("return window.__bench;"),
                                         options_wait, until=lambda bench: bench and bench["firstScreen"] is not None)
                except Exception:
                    s.screenshot("/tmp/trelm-bench-shelf-failure.png")
                    print(s.execute("return [...document.querySelectorAll('.card img')].slice(0, 5).map((i) => [i.src, i.className, i.complete]);"))
                    raise
                scrolled = s.execute_async(SCROLL)
    finally:
        fake.close()
    return {
        "first cover": marks["firstCover"] - marks["answered"],
        "first screen": marks["firstScreen"] - marks["answered"],
        "longest task": scrolled["longest"],
        "of which scrolling": scrolled["scrolling"],
        "far jumps": scrolled["jumps"],
        "resting": scrolled["resting"],
        "cards in the document": scrolled["cards"],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--window", default=os.path.join(ROOT, "build", "trelm-test-window"))
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--sizes", default="10000,50000")
    parser.add_argument("--wait", type=int, default=300)
    options = parser.parse_args()

    if not os.environ.get("DISPLAY") and not os.environ.get("TRELM_BENCH_UNDER_XVFB"):
        os.environ["TRELM_BENCH_UNDER_XVFB"] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)

    for count in (int(size) for size in options.sizes.split(",")):
        figures = one_size(options.window, options.driver, count, options.wait)
        print(f"{count} games: " + ", ".join(
            f"{name} {value:.0f} ms" if name != "cards in the document" else f"{name} {value}"
            for name, value in figures.items()))


if __name__ == "__main__":
    main()
