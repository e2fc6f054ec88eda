#!/usr/bin/env python3
"""The window's main thread during a large backup preview (and restore), in the real window.

A data folder holds a large personal library (10,000 games, 49,000 intervals: a backup file of
about 15 MB); the headless shell exports it. The test build of the window opens on that folder
with a probe preloaded into it (main_loop_probe.c, built here with cc): a GLib timeout every
millisecond on the main loop notes every turn that came more than 5 ms late. The page gets the
file's text, then calls the command R times, one after the other, and for each call this prints

  main stall  the longest gap between two turns of the window's main loop during the call
  page        from the page's call to its answer, on the page's clock
  page stall  the longest gap between two turns of the page's own event loop

with the median and the largest of the R calls. Runs itself under xvfb-run when there is no
display. Not a test: nothing here judges the figures.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "headless"))
sys.path.insert(0, os.path.join(ROOT, "bench", "bridge"))

import backup_library  # noqa: E402
from fake_steam import FakeSteam  # noqa: E402
from webdriver import driven_window, isolated_environment  # noqa: E402
from bench_bridge import PAGE_TICKER, add_program_options, run_under_xvfb  # noqa: E402

STEAM_ID = "76561197960265729"
CHUNK = 1 << 20

# The file's text is handed to the page in pieces, so that no single WebDriver command carries
# 15 MB through the window's main thread while nobody is measuring.
LOAD = """
const [piece, first] = arguments;
window.__TRELM_BENCH_BACKUP__ = (first ? '' : window.__TRELM_BENCH_BACKUP__) + piece;
return window.__TRELM_BENCH_BACKUP__.length;
"""

ONE_CALL = """
const [command, steamId] = arguments;
const done = arguments[arguments.length - 1];
""" + PAGE_TICKER + """
const sent = performance.now();
const args = {expectedSteamId: steamId, contents: window.__TRELM_BENCH_BACKUP__};
window.__TRELM_INVOKE__(command, args).then((value) => {
    const took = performance.now() - sent;
    setTimeout(() => { running = false; done({took, stall, value}); }, 0);
}, (failure) => { running = false; done({failure: JSON.stringify(failure) || String(failure)}); });
"""


def build_probe(work):
    library = os.path.join(work, "main_loop_probe.so")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "glib-2.0"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, os.path.join(HERE, "main_loop_probe.c"), *flags],
                   check=True)
    return library


def seeded_home(options, home):
    """The data folder with the large library, and the text of its backup."""
    env = isolated_environment(home)
    saved = os.path.join(home, "export.json")
    line = json.dumps({"id": 1, "cmd": "get_personal_restore_revision", "args": {"expectedSteamId": STEAM_ID}})
    subprocess.run([options.headless], input=line.encode() + b"\n", env=env, capture_output=True, check=True,
                   timeout=60)
    backup_library.seed_library(os.path.join(env["XDG_DATA_HOME"], "trelm", "trelm.db"), 2, STEAM_ID)
    line = json.dumps({"id": 1, "cmd": "export_personal_backup", "args": {"expectedSteamId": STEAM_ID}})
    answer = subprocess.run([options.headless, "--save-answer", saved], input=line.encode() + b"\n", env=env,
                            capture_output=True, check=True, timeout=120).stdout
    if b'"ok":true' not in answer:
        raise SystemExit(f"the export answered {answer[:200]!r}")
    with open(saved, encoding="utf-8") as f:
        return f.read()


def main_loop_gaps(probe, started, ended):
    """The main-loop gaps that ended within [started, ended] (monotonic seconds): (start, length)
    in ms, the start counted from `started`."""
    gaps = []
    if not os.path.exists(probe):
        raise SystemExit("the probe is not in the window: it runs in a program named trelm-test-window")
    with open(probe, encoding="ascii") as f:
        for line in f:
            end_us, gap_us = (int(word) for word in line.split())
            if started * 1e6 <= end_us <= ended * 1e6:
                gaps.append(((end_us - gap_us) / 1000 - started * 1000, gap_us / 1000))
    return gaps


def window_runs(options, home, contents, probe_library, probe):
    fake = FakeSteam()
    fake.script = [{"status": 500}]  # no synchronisation comes in the way
    env = isolated_environment(home, LD_PRELOAD=probe_library, TRELM_MAIN_LOOP_PROBE=probe)
    results = {}
    try:
        with driven_window(options.driver, options.log, options.window, env=env,
                           args=("--automation", "--endpoints", fake.endpoints(home), "--vault", "unavailable")) as s:
            s.set_script_timeout(300_000)
            s.wait_until("the page's bridge", lambda: s.execute("return typeof window.__TRELM_INVOKE__;"),
                         until=lambda kind: kind == "function", seconds=60)
            for start in range(0, len(contents), CHUNK):
                s.execute(LOAD, contents[start:start + CHUNK], start == 0)
            time.sleep(2)  # the page settles after its first load
            for command in options.commands.split(","):
                runs = []
                for index in range(options.runs + 1):
                    started = time.monotonic()
                    run = s.execute_async(ONE_CALL, command, STEAM_ID)
                    ended = time.monotonic()
                    if "failure" in run:
                        raise SystemExit(f"{command} failed: {run['failure']}")
                    time.sleep(0.5)
                    gaps = main_loop_gaps(probe, started, ended)
                    run["main"] = max((length for _, length in gaps), default=0.0)
                    if options.gaps:
                        print(f"{command}: gaps over 50 ms (start, length): "
                              + ", ".join(f"{start:.0f}+{length:.0f}" for start, length in gaps if length > 50))
                    if index > 0:  # the first one warms the page and the store
                        runs.append(run)
                results[command] = runs
    finally:
        fake.close()
    return results


def summary(name, values):
    return f"{name:11s} median {statistics.median(values):7.1f} ms   largest {max(values):7.1f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--commands", default="preview_personal_backup,restore_personal_backup")
    add_program_options(parser, "trelm-bench-backup-stall-webdriver.log")
    parser.add_argument("--gaps", action="store_true", help="print every gap over 50 ms of each call")
    options = parser.parse_args()
    options.window = os.path.abspath(options.window)
    options.headless = os.path.abspath(options.headless)

    run_under_xvfb()
    if not shutil.which("cc"):
        raise SystemExit("the probe needs a C compiler (cc)")

    with tempfile.TemporaryDirectory(prefix="trelm-bench-backup-stall-", ignore_cleanup_errors=True) as tmp:
        home = os.path.realpath(tmp)
        probe_library = build_probe(home)
        contents = seeded_home(options, home)
        probe = os.path.join(home, "main-loop.log")
        results = window_runs(options, home, contents, probe_library, probe)
    print(f"\nbackup file of {len(contents.encode()) / 1e6:.1f} MB, {options.runs} calls of each command")
    for command, runs in results.items():
        print(command)
        print(summary("main stall", [run["main"] for run in runs]))
        print(summary("page", [run["took"] for run in runs]))
        print(summary("page stall", [run["stall"] for run in runs]))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
