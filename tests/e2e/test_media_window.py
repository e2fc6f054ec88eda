#!/usr/bin/env python3
"""Pictures in the test window: the page's image of http://trelm-media.localhost/570/cover
loads from a seeded image cache with the picture's own size, a cover missing from the cache loads
once the loopback art host served it, a refused address and a picture the art host lacks fail to
load, and no other outside service is ever reached (every one of them points at a loopback
listener that must stay silent)."""

import argparse
import http.server
import json
import os
import struct
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_window import LoopbackListener  # noqa: E402
from webdriver import WebDriverError, driven_window, isolated_environment  # noqa: E402

LOAD = """
const done = arguments[arguments.length - 1];
const image = new Image();
image.onload = () => done({loaded: true, width: image.naturalWidth, height: image.naturalHeight});
image.onerror = () => done({loaded: false});
image.src = arguments[0];
"""

ENDPOINT_KEYS = ("steamWebApi", "steamStore", "steamArt", "steamStoreAssets", "steamCommunityImages",
                 "steamGridDb", "steamGridDbImages", "appUpdate")


def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes((x * 5 + y * 3) % 256 for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class ArtHost:
    """A loopback art host serving one cover; every path asked for is kept."""

    def __init__(self, path, body):
        self.paths = []
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                host.paths.append(self.path)
                found = self.path == path
                self.send_response(200 if found else 404)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(body) if found else 0))
                self.end_headers()
                if found:
                    self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--window", required=True, help="the test build of the window program")
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--artifacts", required=True)
    options = parser.parse_args()
    os.makedirs(options.artifacts, exist_ok=True)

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
    art_host = ArtHost("/steam/apps/440/library_600x900.jpg", png(40, 60))
    with tempfile.TemporaryDirectory(prefix="trelm-e2e-media-") as tmp:
        home = os.path.realpath(tmp)
        medias = os.path.join(home, ".cache", "trelm", "medias")
        os.makedirs(medias)
        for name, size in (("570-cover.image", (37, 23)), ("570-hero.image", (8, 120))):
            with open(os.path.join(medias, name), "wb") as f:
                f.write(png(*size))
        endpoints = os.path.join(home, "endpoints.json")
        with open(endpoints, "w") as f:
            addresses = {key: listener.address for key in ENDPOINT_KEYS}
            addresses.update(steamArt=art_host.address, appUpdate=feed.address + "/latest.json")
            json.dump(addresses, f)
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
        if art_host.paths != ["/steam/apps/440/library_600x900.jpg", "/steam/apps/441/library_600x900.jpg"]:
            failures.append("art host")
            print(f"FAIL  the art host was asked {art_host.paths!r}")

    if failures:
        print(f"failed: {', '.join(failures)}")
        return 1
    print("all media checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
