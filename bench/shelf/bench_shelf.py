#!/usr/bin/env python3
"""The shelf of a large library in the real window: how soon covers show once the library reaches
the page, and how long the main thread is held while the shelf scrolls.

For each size (10,000 and 50,000 games by default) a fresh HOME gets a cover in the image cache for
every game and the fake Steam Web API answers that many owned games; the window is connected
through its setup screen and loads the library. Then, measured in the page:

  bridge         from the `get_library` request leaving the page to its answer's text reaching it,
                 and the time one JSON.parse of that text takes (the bridge's own share, measured
                 apart once the shelf is shown)
  cards drawn    from the `get_library` answer reaching the page to the grid's first card in the
                 document (the page's own work: the answer parsed, the derived lists, the first rows)
  first cover    from the same moment to the first cover of the grid loaded, and to the next frame
                 painted after it
  first screen   from the same moment to every card of the shelf's first screen (one window height
                 from the grid's top) showing its cover
  until at rest  the longest gap of a setTimeout(0) chain from the first screen until no command
                 is pending for 1 s: the second library read after the scan is drawn in it
  longest task   once no command is pending for 1 s (the scan after the first load and the library
                 read again have ended), the longest gap of a setTimeout(0) chain (WebKit has no
                 long-task entries) while the shelf scrolls 120 px a frame for 3 s, jumps far five
                 times and rests 1 s more;
                 the frames are animation frames where they run, else a 16 ms timer (said so);
                 the typical scroll frame is the median of the chain's gaps over 8 ms while scrolling;
                 of the longest gap while scrolling and of the longest far jump, the share spent in
                 the page's own animation frame and timer callbacks (its script, the React commit
                 included) is given apart: the rest is the engine's style, layout, paint and decode
  empty page     the same scroll once the shelf is replaced by a bare block of the same height,
                 the page's style and script kept

Under Xvfb there is no GPU: the window has WebKit paint on the CPU and composite with a software
OpenGL (llvmpipe), as on any machine without one. --compositing off starts the window with
WEBKIT_DISABLE_COMPOSITING_MODE=1 (the page painted without GL, the whole view repainted at each
scroll frame); both ways are measured by default.

Runs itself under xvfb-run when there is no display. Not a test: nothing here judges the figures;
the goals are under 300 ms (10,000) and 1,000 ms (50,000) to the first cover, no task over 50 ms.
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "headless"))

from fake_steam import FakeSteam, owned  # noqa: E402
from test_scan import make_steam  # noqa: E402
from test_steam_collections import live, write_collections  # noqa: E402
from webdriver import driven_window  # noqa: E402
from window_walk import STEAM_ID, Page, seed_covers, window_environment  # noqa: E402

# Watches the page's bridge for the first library answer with games, and the grid for each cover
# marked loaded (a MutationObserver: no polling on the main thread while it is measured).
WATCH = """
const bench = window.__bench = {sent: null, answered: null, text: null, drawn: null, loadedAt: {}, firstCover: null,
                                firstPaint: null, pending: 0, settled: 0, gaps: [],
                                stopped: false};
const handler = window.webkit.messageHandlers.trelm;
const post = handler.postMessage.bind(handler);
handler.postMessage = (message) => {
    const sent = performance.now();
    bench.pending += 1;
    // The reply names the answer; its text is claimed here and handed on as the reply.
    return post(message).then((reply) => typeof reply === 'number' ? window.__TRELM_ANSWER_TEXT__(reply) : reply).finally(() => {
        bench.pending -= 1;
        bench.settled = performance.now();
    }).then((reply) => {
        const now = performance.now();
        if (message.cmd === 'get_library' && bench.answered === null && typeof reply === 'string'
            && reply.includes('"appId"')) {
            bench.sent = sent;
            bench.answered = now;
            bench.text = reply;
            // Every long gap from here until the walk stops it, with its start.
            let last = performance.now();
            const chain = () => {
                const at = performance.now();
                if (at - last > 50) bench.gaps.push([last, at - last]);
                last = at;
                if (!bench.stopped) setTimeout(chain, 0);
            };
            setTimeout(chain, 0);
        }
        return reply;
    });
};
new MutationObserver((records) => {
    if (bench.answered === null) return;
    const now = performance.now();
    if (bench.drawn === null && document.querySelector('.grid .card')) bench.drawn = now;
    for (const record of records) {
        if (record.type !== 'attributes') continue;
        const image = record.target;
        if (!image.classList || !image.classList.contains('is-loaded')) continue;
        const card = image.closest('.grid .card');
        const cover = card && card.querySelector('[data-cover]');
        if (!cover || cover.dataset.cover in bench.loadedAt) continue;
        bench.loadedAt[cover.dataset.cover] = now;
        if (bench.firstCover === null) {
            bench.firstCover = now;
            requestAnimationFrame(() => { bench.firstPaint = performance.now(); });
        }
    }
}).observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['class']});
return true;
"""

# Once the covers of the shelf's first screen (the cards within one window height of the grid's
# top: the hero row pushes the grid below the fold) have all loaded: the latest of them.
FIRST_SCREEN = """
const bench = window.__bench;
const grid = document.querySelector('.grid');
if (bench.answered === null || !grid) return null;
const top = grid.getBoundingClientRect().top;
const cards = [...grid.querySelectorAll('.card')].filter((card) => card.getBoundingClientRect().top - top < innerHeight);
if (cards.length === 0) return null;
let latest = 0;
for (const card of cards) {
    const at = bench.loadedAt[card.querySelector('[data-cover]').dataset.cover];
    if (at === undefined) return null;
    latest = Math.max(latest, at);
}
return {firstScreen: latest, cards: cards.length};
"""

# The bridge's parse, timed apart from everything else, then the text let go.
PARSE = """
const bench = window.__bench;
const start = performance.now();
const games = JSON.parse(bench.text).ok.games.length;
const parse = performance.now() - start;
const bytes = bench.text.length;
bench.text = null;
return {parse, bytes, games};
"""

SCROLL = """
const done = arguments[0];
// The walk's own frames and timers are left out of the page's script below.
const rawFrame = window.requestAnimationFrame.bind(window), rawTimer = window.setTimeout.bind(window);
const wait = (ms) => new Promise((resolve) => rawTimer(resolve, ms));
const framesRun = await new Promise((resolve) => {
    rawFrame(() => resolve(true));
    rawTimer(() => resolve(false), 500);
});
// The next frame: an animation frame where they run, else a 16 ms timer.
const frame = framesRun ? (step) => rawFrame(step) : (step) => rawTimer(step, 16);
let longest = 0, last = performance.now(), running = true, held = [], longestAt = [0, 0];
// The page's own script: every animation frame and timer callback it runs, timed, so that the
// longest gap can be split into the page's script and the engine's style, layout and paint.
const spans = [];
const timed = (callback) => (...args) => {
    const start = performance.now();
    try { return callback(...args); } finally { spans.push([start, performance.now()]); }
};
window.requestAnimationFrame = (callback) => rawFrame(timed(callback));
window.setTimeout = (callback, ...rest) => rawTimer(typeof callback === 'function' ? timed(callback) : callback, ...rest);
const scriptIn = ([from, to]) => spans.reduce((sum, [start, end]) => sum + Math.max(0, Math.min(end, to) - Math.max(start, from)), 0);
const chain = () => {
    const now = performance.now();
    if (now - last > longest) longestAt = [last, now];
    longest = Math.max(longest, now - last);
    if (now - last > 8) held.push(now - last);
    last = now;
    if (running) rawTimer(chain, 0);
};
rawTimer(chain, 0);
const height = () => document.documentElement.scrollHeight - innerHeight;
let frames = 0;
const scrolling = (ms) => new Promise((resolve) => {
    const end = performance.now() + ms;
    const step = () => {
        frames += 1;
        window.scrollBy(0, 120);
        if (performance.now() < end) frame(step); else resolve();
    };
    frame(step);
});
window.scrollTo(0, 0);
await wait(300);
last = performance.now(); longest = 0; held = [];
await scrolling(3000);
const scrolled = longest;
const scrolledScript = scriptIn(longestAt);
// The typical frame beside the longest: the median of the gaps over 8 ms while scrolling.
held.sort((a, b) => a - b);
const typical = held.length ? held[held.length >> 1] : 0;
longest = 0;
for (const fraction of [0.9, 0.2, 0.7, 0.05, 0.5]) {
    window.scrollTo(0, Math.floor(height() * fraction));
    await wait(200);
}
const jumps = longest;
const jumpsScript = scriptIn(longestAt);
longest = 0;
await wait(1000);
running = false;
window.requestAnimationFrame = rawFrame;
window.setTimeout = rawTimer;
done({scrolledScript, jumpsScript, longest: Math.max(scrolled, jumps, longest), scrolling: scrolled, typical, jumps, resting: longest, frames,
      framesRun, cards: document.querySelectorAll('.grid .card').length});
"""


# The shelf taken out of the document for a bare block of the same height, the page's style kept.
EMPTY_PAGE = """
const height = document.documentElement.scrollHeight;
const block = document.createElement('div');
block.style.height = `${height}px`;
document.body.replaceChildren(block);
return height;
"""


def environment(home, count):
    root = os.path.join(home, ".local", "share", "Steam")
    make_steam(home, [(root, {})])
    # The account's collections file, as a Steam client that has run writes it: without one the
    # shelf shows its error toast for the whole walk, a state no user keeps.
    write_collections(root, live("favorite", "1", "Favoris", range(10, 10 * min(count, 200) + 1, 30)),
                      live("uc-1", "2", "Aventure", range(20, 10 * count + 1, 70)), steam_id=STEAM_ID)
    seed_covers(home, (app_id * 10 for app_id in range(1, count + 1)), size=(46, 69))
    return window_environment(home)


def one_size(window, driver, count, wait, compositing, style=None, extra_env=()):
    games = [{"appid": app_id * 10, "name": f"Jeu n° {app_id} · {'Éàœ'[app_id % 3]}", "playtime_forever": app_id % 500,
              **({"rtime_last_played": 1_700_000_000 + app_id} if app_id % 4 else {})} for app_id in range(1, count + 1)]
    fake = FakeSteam()
    fake.script = [{"body": owned(*games)}]
    try:
        with tempfile.TemporaryDirectory(prefix="trelm-bench-shelf-", ignore_cleanup_errors=True) as tmp:
            home = os.path.realpath(tmp)
            env = environment(home, count)
            if not compositing:
                env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
            env.update(extra_env)
            with driven_window(driver, os.path.join("/tmp", f"trelm-bench-shelf-{count}.log"), window, env=env,
                               args=("--automation", "--endpoints", fake.endpoints(home), "--vault", "unavailable")) as s:
                s.set_script_timeout(120_000)
                s.window_rect({"width": 1280, "height": 900})
                page = Page(s)
                load = page.connect()
                s.execute(WATCH)
                if style:
                    # The page's policy refuses a <style> element (style-src 'self'); a constructed
                    # sheet goes through the style object model, which the policy leaves alone.
                    rules = s.execute("const sheet = new CSSStyleSheet(); sheet.replaceSync(arguments[0]);"
                                      "document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];"
                                      "return sheet.cssRules.length;", style)
                    if not rules:
                        raise SystemExit(f"--style: no rule of {style!r} could be read")
                page.click(load)
                try:
                    screen = s.wait_until("the first screen of covers", lambda: s.execute(FIRST_SCREEN), wait, interval=0.2)
                except Exception:
                    s.screenshot(f"/tmp/trelm-bench-shelf-{count}-failure.png")
                    raise
                marks = s.execute("const b = window.__bench; return {sent: b.sent, answered: b.answered, drawn: b.drawn, "
                                  "firstCover: b.firstCover, firstPaint: b.firstPaint};")
                parsed = s.execute(PARSE)
                # The walk after the first load has ended (the scan and the library read again
                # once it is known), so that the scroll figure is the shelf's alone.
                s.wait_until("the page at rest", lambda: s.execute(
                    "const b = window.__bench; return b.pending === 0 && performance.now() - b.settled > 1000;"), wait)
                settling = s.execute("const b = window.__bench; b.stopped = true; const after = arguments[0];"
                                     "return Math.max(0, ...b.gaps.filter(([at]) => at > after).map(([, gap]) => gap));",
                                     screen["firstScreen"])
                toast = s.execute("return [...document.querySelectorAll('.toasts .feedback-error')].map((t) => t.innerText).join(' ');")
                if toast:
                    print(f"{count} games: an error toast is shown during the walk: {toast!r}", file=sys.stderr)
                scrolled = s.execute_async("(async () => {" + SCROLL + "})();")
                # The same walk over an empty page of the same height: what the engine alone costs.
                s.execute(EMPTY_PAGE)
                time.sleep(1)
                empty = s.execute_async("(async () => {" + SCROLL + "})();")
    finally:
        fake.close()
    answered = marks["answered"]
    return {
        "bridge": marks["answered"] - marks["sent"],
        "answer parse": parsed["parse"],
        "answer size": parsed["bytes"],
        "cards drawn": marks["drawn"] - answered,
        "first cover": marks["firstCover"] - answered,
        "first cover painted": (marks["firstPaint"] - answered) if marks["firstPaint"] is not None else None,
        "first screen": screen["firstScreen"] - answered,
        "cards in view": screen["cards"],
        "longest task until at rest": settling,
        "longest task": scrolled["longest"],
        "of which scrolling": scrolled["scrolling"],
        "typical scroll frame": scrolled["typical"],
        "of which the page's script": scrolled["scrolledScript"],
        "far jumps": scrolled["jumps"],
        "far jump's script": scrolled["jumpsScript"],
        "resting": scrolled["resting"],
        "scroll frames": scrolled["frames"],
        "frames by": "animation frames" if scrolled["framesRun"] else "16 ms timer",
        "cards in the document": scrolled["cards"],
        "empty page longest task": empty["longest"],
        "empty page scrolling": empty["scrolling"],
        "empty page typical scroll frame": empty["typical"],
        "empty page far jumps": empty["jumps"],
        "empty page resting": empty["resting"],
        "empty page scroll frames": empty["frames"],
    }


def median(values):
    known = sorted(value for value in values if value is not None)
    if not known or isinstance(known[0], str):
        return known[0] if known else None
    middle = len(known) // 2
    return known[middle] if len(known) % 2 else (known[middle - 1] + known[middle]) / 2


def shown(name, value):
    if value is None:
        return f"{name} –"
    if isinstance(value, str):
        return f"{name} {value}"
    if name in ("answer size",):
        return f"{name} {value / 1_000_000:.1f} MB"
    if name in ("cards in view", "scroll frames", "cards in the document", "empty page scroll frames", "runs"):
        return f"{name} {value}"
    return f"{name} {value:.0f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--window", default=os.path.join(ROOT, "build", "trelm-test-window"))
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--sizes", default="10000,50000")
    parser.add_argument("--wait", type=int, default=300)
    parser.add_argument("--compositing", choices=("on", "off", "both"), default="both")
    parser.add_argument("--style", help="a style sheet added to the page before the library loads, to weigh "
                        "what a rule costs")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="a variable added to the window's environment, to weigh an engine setting")
    parser.add_argument("--runs", type=int, default=1,
                        help="windows started for each size and way; the median of each figure is printed")
    options = parser.parse_args()

    if not os.environ.get("DISPLAY") and not os.environ.get("TRELM_BENCH_UNDER_XVFB"):
        os.environ["TRELM_BENCH_UNDER_XVFB"] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)

    extra_env = dict(item.split("=", 1) for item in options.env)
    ways = {"on": (True,), "off": (False,), "both": (False, True)}[options.compositing]
    for count in (int(size) for size in options.sizes.split(",")):
        for compositing in ways:
            load = os.getloadavg()
            runs = [one_size(options.window, options.driver, count, options.wait, compositing, options.style, extra_env)
                    for _ in range(max(1, options.runs))]
            figures = {name: median([run[name] for run in runs]) for name in runs[0]}
            if len(runs) > 1:
                figures["runs"] = len(runs)
            print(f"{count} games, compositing {'on' if compositing else 'off'} (load {load[0]:.1f}): "
                  + ", ".join(shown(name, value) for name, value in figures.items()), flush=True)


if __name__ == "__main__":
    main()
