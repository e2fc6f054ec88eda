#!/usr/bin/env python3
"""Pictures in the test window: the page's image of http://trelm-media.localhost/570/cover
loads from a seeded image cache with the picture's own size, a cover missing from the cache loads
once the loopback art host served it, a refused address and a picture the art host lacks fail to
load, and no other outside service is ever reached (every one of them points at a loopback
listener that must stay silent)."""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_window import LoopbackListener  # noqa: E402
from webdriver import WebDriverError, driven_window, isolated_environment  # noqa: E402
from window_walk import ArtHost, art_cover_path, png, seed_media, verdict, walk_options, write_endpoints  # noqa: E402

LOAD = """
const done = arguments[arguments.length - 1];
const image = new Image();
image.onload = () => done({loaded: true, width: image.naturalWidth, height: image.naturalHeight});
image.onerror = () => done({loaded: false});
image.src = arguments[0];
"""

def main():
    options = walk_options(__doc__)

    cases = [
        ("cached cover", "http://trelm-media.localhost/570/cover", {"loaded": True, "width": 37, "height": 23}),
        ("cached hero", "http://trelm-media.localhost/570/hero", {"loaded": True, "width": 8, "height": 120}),
        ("refused address", "http://trelm-media.localhost/570/unknown", {"loaded": False}),
        ("address with a query", "http://trelm-media.localhost/570/cover?v=1", {"loaded": False}),
        ("missing cover fetched", "http://trelm-media.localhost/440/cover", {"loaded": True, "width": 40, "height": 60}),
        ("picture the art host lacks", "http://trelm-media.localhost/441/cover", {"loaded": False}),
    ]
    failures = []
    listener = LoopbackListener()
    # The page asks the update feed once at start; that loopback host may be reached.
    feed = LoopbackListener()
    art_host = ArtHost({art_cover_path(440): png(40, 60)})
    with tempfile.TemporaryDirectory(prefix="trelm-e2e-media-", ignore_cleanup_errors=True) as tmp:
        home = os.path.realpath(tmp)
        seed_media(home, {"570-cover.image": png(37, 23), "570-hero.image": png(8, 120)})
        endpoints = write_endpoints(home, listener.address, steamArt=art_host.address,
                                    appUpdate=feed.address + "/latest.json")
        try:
            with driven_window(options.driver, os.path.join(options.artifacts, "webdriver-media.log"),
                               options.window, env=isolated_environment(home),
                               args=("--automation", "--endpoints", endpoints, "--vault", "unavailable")) as session:
                session.set_script_timeout(20_000)
                deadline = time.monotonic() + 20
                while session.find("#root") is None and time.monotonic() < deadline:
                    time.sleep(0.1)
                for why, address, expected in cases:
                    try:
                        got = session.execute_async(LOAD, address)
                        if got != expected:
                            raise AssertionError(f"{address}: {got!r}, expected {expected!r}")
                        print(f"ok    {why}")
                    except (AssertionError, WebDriverError) as failure:
                        failures.append(why)
                        print(f"FAIL  {why}: {failure}")
        except WebDriverError as failure:
            failures.append("session")
            print(f"FAIL  the window could not be driven: {failure}")
        finally:
            listener.close()
            feed.close()
            art_host.close()
        if listener.requests:
            failures.append("network")
            print(f"FAIL  an outside service was reached: {listener.requests!r}")
        else:
            print("ok    nothing left the machine")
        if art_host.asked() != [art_cover_path(440), art_cover_path(441)]:
            failures.append("art host")
            print(f"FAIL  the art host was asked {art_host.asked()!r}")

    return verdict(failures, "all media checks passed")


if __name__ == "__main__":
    sys.exit(main())
