#!/usr/bin/env python3
"""Time of a large answer across the page bridge, in the real window, at 10,000 and 50,000 games.

For each size, the test build of the window connects an account of that many games (the loopback
fake of the Steam Web API), synchronises and loads it; then the page sends get_library R times,
one after the other, and times on its own clock:

  value     from `invoke` called to the value it resolves with
  parse     the page's JSON.parse of the answer alone, the one long step on its thread
  arrived   the rest: the answer built, handed over and received
  stall     the longest gap between two turns of the page's event loop during the call

The back end's own time for the same answer is then taken from the headless shell on the same
data folder: from the get_library line written to the whole answer line read (R times).

Prints the median and the 90th percentile of each. Runs itself under xvfb-run when there is no
display. Not a test: nothing here judges the figures.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "headless"))

from fake_steam import FakeSteam  # noqa: E402
from large_library import STEAM_ID, Connect, owned_games  # noqa: E402
from webdriver import driven_window, isolated_environment  # noqa: E402

# A ticker that measures, in `stall`, how long the page's thread is held at a time, until
# `running` is set to false.
PAGE_TICKER = """
const ticks = new MessageChannel();
let last = performance.now(), stall = 0, running = true;
ticks.port1.onmessage = () => {
    const now = performance.now();
    stall = Math.max(stall, now - last);
    last = now;
    if (running) ticks.port2.postMessage(0);
};
ticks.port2.postMessage(0);
"""

# One get_library through the page's own command client, timed as its caller sees it, with the
# ticker. JSON.parse is wrapped for the call to time the parse apart from the crossing.
ONE_CALL = """
const [steamId] = arguments;
const done = arguments[arguments.length - 1];
""" + PAGE_TICKER + """
const parse = JSON.parse;
let parsed = 0, bytes = 0;
JSON.parse = function (text, reviver) {
    const started = performance.now();
    try {
        return parse.call(JSON, text, reviver);
    } finally {
        const took = performance.now() - started;
        if (typeof text === 'string' && text.length > bytes) { bytes = text.length; parsed = took; }
    }
};
const sent = performance.now();
window.__TRELM_INVOKE__('get_library', {source: 'steam', expectedSteamId: steamId}).then((library) => {
    const value = performance.now() - sent;
    JSON.parse = parse;
    setTimeout(() => {
        running = false;
        done({arrived: value - parsed, value, parse: parsed, stall, count: library.games.length, bytes});
    }, 0);
}, (failure) => { JSON.parse = parse; done({failure: String(failure)}); });
"""


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, round(fraction * (len(ordered) - 1))))]


def summary(name, values):
    return f"{name:8s} median {statistics.median(values):7.1f} ms   p90 {percentile(values, 0.9):7.1f} ms"


def page_runs(options, count, home, fake):
    runs = []
    with driven_window(options.driver, options.log, options.window, env=isolated_environment(home),
                       args=("--automation", "--endpoints", fake.endpoints(home), "--vault", "unavailable")) as session:
        session.set_script_timeout(120_000)
        connect = Connect(session)
        connect.connect_and_load()
        session.execute_async(ONE_CALL, STEAM_ID)  # warms the page and the store; not counted
        for _ in range(options.runs):
            run = session.execute_async(ONE_CALL, STEAM_ID)
            if "failure" in run or run["count"] != count:
                raise SystemExit(f"the page read {run!r}")
            runs.append(run)
    return runs


def back_end_runs(options, home, runs):
    """get_library through the headless shell on the window's data folder."""
    shell = subprocess.Popen([options.headless, "--vault", "unavailable"], env=isolated_environment(home),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = json.dumps({"id": 0, "cmd": "get_library",
                       "args": {"source": "steam", "expectedSteamId": STEAM_ID}}).encode() + b"\n"
    times = []
    try:
        for index in range(runs + 1):
            started = time.perf_counter()
            shell.stdin.write(line)
            shell.stdin.flush()
            answer = shell.stdout.readline()
            elapsed = (time.perf_counter() - started) * 1000
            if b'"ok":{' not in answer[:40]:
                raise SystemExit(f"the headless shell answered {answer[:200]!r}")
            if index > 0:  # the first one warms the store
                times.append(elapsed)
    finally:
        shell.stdin.close()
        shell.wait(timeout=30)
    return times


def add_program_options(parser, log_name):
    """The window, headless shell and driver a window benchmark runs, and the driver's log."""
    parser.add_argument("--window", default=os.path.join(ROOT, "build", "trelm-test-window"))
    parser.add_argument("--headless", default=os.path.join(ROOT, "build", "trelm-headless"))
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--log", default=os.path.join("/tmp", log_name))


def run_under_xvfb():
    """Runs this script again under xvfb-run when there is no display."""
    if not os.environ.get("DISPLAY") and not os.environ.get("TRELM_BENCH_UNDER_XVFB"):
        os.environ["TRELM_BENCH_UNDER_XVFB"] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable, *sys.argv])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--counts", default="10000,50000")
    add_program_options(parser, "trelm-bench-bridge-webdriver.log")
    options = parser.parse_args()
    options.window = os.path.abspath(options.window)

    run_under_xvfb()

    for count in (int(text) for text in options.counts.split(",")):
        fake = FakeSteam()
        fake.script = [{"body": owned_games(count)}]
        try:
            with tempfile.TemporaryDirectory(prefix="trelm-bench-bridge-", ignore_cleanup_errors=True) as tmp:
                home = os.path.realpath(tmp)
                runs = page_runs(options, count, home, fake)
                back_end = back_end_runs(options, home, options.runs)
        finally:
            fake.close()
        print(f"\n{count} games, {runs[0]['bytes'] / 1e6:.1f} M characters of JSON, {len(runs)} runs")
        for key in ("value", "parse", "arrived", "stall"):
            print(summary(key, [run[key] for run in runs]))
        print(summary("back end", back_end))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
