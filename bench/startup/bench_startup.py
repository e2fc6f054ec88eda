#!/usr/bin/env python3
"""Start-up time of the trelm window, from the request that launches it to a page that answers.

Each run asks WebKitWebDriver for a new session (which starts `trelm --automation`), then waits
in the page for document.readyState "complete" and #backend-status[data-state=ok]. Times are
taken from the session request, on the wall clock the page shares with this script:

  session   the driver has launched trelm and holds its view
  navigated the page's navigation started (its time origin)
  loaded    the page's load event ended (navigation timing, exact)
  answered  the back end's first answer was seen on the page (at most this late)

Prints the median and the 90th percentile of each over N runs. Runs itself under xvfb-run when
there is no display. Not a test: nothing here judges the figures.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from webdriver import Driver, Session  # noqa: E402

READY = """
const done = arguments[0];
const ready = () => {
    const status = document.querySelector('#backend-status');
    return document.readyState === 'complete' && status !== null && status.dataset.state === 'ok';
};
const report = () => {
    const navigation = performance.getEntriesByType('navigation')[0];
    done({
        answered: Date.now(),
        navigated: performance.timeOrigin,
        loaded: performance.timeOrigin + navigation.loadEventEnd,
    });
};
const tick = () => (ready() ? report() : requestAnimationFrame(tick));
tick();
"""


def percentile(values, fraction):
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, round(fraction * (len(ordered) - 1))))
    return ordered[rank]


def one_run(driver, trelm):
    requested = time.time()
    session = Session(driver, trelm)
    created = time.time()
    try:
        session.set_script_timeout(30_000)
        marks = session.execute_async(READY)
    finally:
        session.delete()
    return {
        "session": (created - requested) * 1000,
        "navigated": marks["navigated"] - requested * 1000,
        "loaded": marks["loaded"] - requested * 1000,
        "answered": marks["answered"] - requested * 1000,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--trelm", default=os.path.join(ROOT, "build", "src", "platform", "shell", "gtk", "trelm"))
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--log", default=os.path.join("/tmp", "trelm-bench-webdriver.log"))
    options = parser.parse_args()

    if not os.environ.get("DISPLAY") and not os.environ.get("TRELM_BENCH_UNDER_XVFB"):
        os.environ["TRELM_BENCH_UNDER_XVFB"] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", sys.executable, *sys.argv])

    trelm = os.path.abspath(options.trelm)
    driver = Driver(options.driver, options.log)
    runs = []
    try:
        one_run(driver, trelm)  # warms the disk cache and the driver; not counted
        for index in range(options.runs):
            run = one_run(driver, trelm)
            runs.append(run)
            figures = "   ".join(f"{key} {value:7.1f} ms" for key, value in run.items())
            print(f"run {index + 1:2d}: {figures}", flush=True)
    finally:
        driver.stop()

    print(f"\n{len(runs)} runs of {trelm}")
    for key in runs[0]:
        values = [run[key] for run in runs]
        print(f"{key:9s} median {statistics.median(values):7.1f} ms   p90 {percentile(values, 0.9):7.1f} ms")


if __name__ == "__main__":
    main()
