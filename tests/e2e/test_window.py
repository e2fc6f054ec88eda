#!/usr/bin/env python3
"""End-to-end checks of the real trelm window, driven through WebKitWebDriver under Xvfb.

One session runs every check in turn; a failing check is reported and the others still run.
The session and the driver are ended whatever happens. Exit status 1 when any check fails.
"""

import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from webdriver import WebDriverError, driven_window, print_log_end  # noqa: E402

PAGE_DEADLINE_SECONDS = 20


class CheckFailed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise CheckFailed(message)


class AnyText:
    """Matches any JSON text: messages meant for people are not part of these checks."""

    def __eq__(self, other):
        return isinstance(other, str)

    def __repr__(self):
        return "<any text>"


ANY_TEXT = AnyText()

CHECKS = []


def check(function):
    CHECKS.append(function)
    return function


# ---------------------------------------------------------------------------------------------
# The page


@check
def page_loads_and_reaches_the_back_end(session, _):
    expect(session.find("#root") is not None, "#root is missing from the page")
    deadline = time.monotonic() + PAGE_DEADLINE_SECONDS
    state = None
    while time.monotonic() < deadline:
        status = session.find("#backend-status")
        state = session.attribute(status, "data-state") if status else None
        if state in ("ok", "failed"):
            break
        time.sleep(0.1)
    expect(state == "ok", f"#backend-status ended as data-state={state!r}, expected 'ok'")


# Taken first, while the page shows only what it drew itself.
@check
def screenshot_is_saved(session, artifacts):
    # The first screen comes after the account is read; wait for its heading before the picture.
    deadline = time.monotonic() + PAGE_DEADLINE_SECONDS
    while time.monotonic() < deadline and session.find("main h1") is None:
        time.sleep(0.1)
    path = os.path.join(artifacts, "window.png")
    png = session.screenshot(path)
    expect(png[:8] == b"\x89PNG\r\n\x1a\n", "the screenshot is not a PNG")
    width, height = struct.unpack(">II", png[16:24])
    expect(width > 0 and height > 0, f"the screenshot is {width}x{height}")
    print(f"  screenshot {width}x{height} saved to {path}")


@check
def window_opens_at_its_size_and_keeps_its_minimum(session, _):
    rect = session.window_rect()
    expect((rect["width"], rect["height"]) == (1280, 800), f"window opened at {rect['width']}x{rect['height']}")
    try:
        shrunk = session.window_rect({"width": 400, "height": 300})
        expect((shrunk["width"], shrunk["height"]) == (760, 560),
               f"window shrank to {shrunk['width']}x{shrunk['height']}, below 760x560")
    finally:
        session.window_rect({"width": 1280, "height": 800})


# ---------------------------------------------------------------------------------------------
# The command bridge

# The reply names its answer by a number; the text of the answer's envelope, claimed from the page's
# command client, is parsed here as the client does. Anything else is reported as it came.
POST_MESSAGE = """
const [message, done] = arguments;
window.webkit.messageHandlers.trelm.postMessage(message).then(
    (reply) => typeof reply === 'number' ? window.__TRELM_ANSWER_TEXT__(reply) : Promise.reject({notNumber: reply}))
  .then((text) => done(typeof text === 'string' ? {reply: JSON.parse(text)} : {notText: text}),
        (failure) => done(failure && failure.notNumber !== undefined ? failure : {thrown: String(failure)}));
"""

# (reason, message posted by the page, reply its promise resolves with once parsed)
BRIDGE_CASES = [
    ("trimmed steam id",
     {"cmd": "validate_steam_id", "args": {"input": " 76561197960265729 "}},
     {"ok": "76561197960265729"}),
    ("invalid steam id",
     {"cmd": "validate_steam_id", "args": {"input": "abc"}},
     {"error": {"kind": "invalidSteamId", "message": ANY_TEXT}}),
    ("missing argument",
     {"cmd": "validate_steam_id", "args": {}},
     {"error": ANY_TEXT}),
    ("unknown command",
     {"cmd": "nope", "args": {}},
     {"error": "Command nope not allowed by ACL"}),
    ("shell built-in",
     {"cmd": "plugin:window|close", "args": {}},
     {"error": "Command plugin:window|close not allowed by ACL"}),
    ("args not an object",
     {"cmd": "validate_steam_id", "args": ["76561197960265729"]},
     {"error": ANY_TEXT}),
    ("not an envelope",
     "validate_steam_id",
     {"error": ANY_TEXT}),
]


@check
def bridge_answers_each_call(session, _):
    wrong = []
    for reason, message, expected in BRIDGE_CASES:
        result = session.execute_async(POST_MESSAGE, message)
        if result != {"reply": expected}:
            wrong.append(f"{reason}: got {result!r}, expected {{'reply': {expected!r}}}")
    expect(not wrong, "; ".join(wrong))


@check
def bridge_is_hidden_from_subframes(session, _):
    result = session.execute_async("""
        const done = arguments[0];
        const frame = document.createElement('iframe');
        frame.onload = () => {
            const namespace = frame.contentWindow.webkit;
            const getter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(namespace), 'messageHandlers');
            const seen = {handlers: typeof namespace.messageHandlers, getter: typeof getter};
            frame.remove();
            done({main: typeof window.webkit.messageHandlers.trelm, subframe: seen});
        };
        frame.src = '/cadre';
        document.body.appendChild(frame);
    """)
    hidden = {"handlers": "undefined", "getter": "undefined"}
    expect(result == {"main": "object", "subframe": hidden}, f"bridge seen as {result!r}")


# ---------------------------------------------------------------------------------------------
# The security policy

FETCH = """
const [address, done] = arguments;
fetch(address).then(() => done('resolved'), (failure) => done('rejected: ' + failure.name));
"""

# (reason, address the page must not reach)
OUTSIDE_ADDRESSES = [
    ("loopback port", "http://127.0.0.1:9/"),
    ("remote https host", "https://example.com/"),
    ("loopback name", "http://localhost:9/"),
]


@check
def requests_to_outside_addresses_fail(session, _):
    reached = []
    for reason, address in OUTSIDE_ADDRESSES:
        result = session.execute_async(FETCH, address)
        if not str(result).startswith("rejected"):
            reached.append(f"{reason} ({address}): {result!r}")
    expect(not reached, "; ".join(reached))


def connecting_program(port):
    """The program whose socket on this loopback port connected, as ss names it, or None: with
    other tests beside this one, a stray connection must say where it came from."""
    try:
        found = subprocess.run(["ss", "-Htnp", "state", "all", f"( sport = :{port} )"], capture_output=True,
                               text=True, timeout=5).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    match = re.search(r'users:\(\("([^"]+)",pid=(\d+)', found)
    return f"{match.group(1)} {match.group(2)}" if match else None


class LoopbackListener:
    """Counts every connection made to a loopback port; the page must never make one."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.address = f"http://127.0.0.1:{self.socket.getsockname()[1]}"
        self.requests = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, peer = self.socket.accept()
            except OSError:
                return
            with connection:
                # Counted at once: a preconnection sends nothing, and the read waits for it.
                seen = [b"(nothing read)", connecting_program(peer[1])]
                self.requests.append(seen)
                connection.settimeout(2)
                try:
                    seen[0] = connection.recv(200).split(b"\r\n", 1)[0]
                except OSError:
                    pass

    def close(self):
        self.socket.close()


# Every way a page can send something out. (reason, code run with the listener address as
# arguments[0] and the media host on the listener port as arguments[1])
LEAKS = [
    ("fetch", "fetch(arguments[0]).catch(() => {});"),
    ("picture", "new Image().src = arguments[0];"),
    ("picture on a port of the media host", "new Image().src = arguments[1];"),
    ("subframe", "const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);"),
    ("navigation", "location.href = arguments[0];"),
    ("link click", "const a = document.createElement('a'); a.href = arguments[0]; document.body.appendChild(a); a.click();"),
    ("new window", "window.open(arguments[0]);"),
    ("form", "const f = document.createElement('form'); f.action = arguments[0]; f.method = 'post';"
             " document.body.appendChild(f); f.submit();"),
    ("beacon", "navigator.sendBeacon(arguments[0], 'x');"),
    ("prefetch", "const l = document.createElement('link'); l.rel = 'prefetch'; l.href = arguments[0];"
                 " document.head.appendChild(l);"),
    ("preconnect", "const l = document.createElement('link'); l.rel = 'preconnect'; l.href = arguments[0];"
                   " document.head.appendChild(l);"),
]

LEAK_CLEANUP = """
for (const node of document.querySelectorAll('body > iframe, body > a, body > form, body > img, head > link[rel=prefetch], head > link[rel=preconnect]'))
    node.remove();
"""

# A few round trips through the network process, so that any request started above has had its
# chance to connect before the listeners are read.
SETTLE = """
const done = arguments[0];
(async () => {
    for (let i = 0; i < 5; i++) await fetch('http://ipc.localhost/settle').catch(() => {});
})().then(() => done(location.href));
"""


@check
def nothing_reaches_a_loopback_listener(session, _):
    # A listener of its own for each way, so that a connection names the way that made it.
    listeners = {reason: LoopbackListener() for reason, _ in LEAKS}
    try:
        for reason, trigger in LEAKS:
            address = listeners[reason].address
            media_port = address.replace("127.0.0.1", "trelm-media.localhost") + "/570/cover"
            session.execute(trigger, address + "/" + reason.replace(" ", "-"), media_port)
        where = session.execute_async(SETTLE)
        expect(where.startswith("trelm://localhost/"), f"the page left the app origin for {where!r}")
        reached = {reason: listener.requests for reason, listener in listeners.items() if listener.requests}
        expect(not reached, f"the page reached a loopback listener: {reached!r}")
    finally:
        for listener in listeners.values():
            listener.close()
        session.execute(LEAK_CLEANUP)


# Each trigger must be blocked and reported as a violation of the named directive.
# (reason, code run in the page, directive)
VIOLATIONS = [
    ("inline script",
     "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
     " document.head.appendChild(s);",
     "script-src-elem"),
    ("outside picture",
     "const i = new Image(); i.src = 'https://example.com/x.png'; document.body.appendChild(i);",
     "img-src"),
]

# The listener is in place before the trigger runs; the trigger is fixed text of this file.
VIOLATION_LISTENER = """
const done = arguments[0];
document.addEventListener('securitypolicyviolation', (event) => done({
    directive: event.effectiveDirective,
    inline: typeof window.__inline,
}), {once: true});
"""


@check
def security_policy_blocks_and_reports(session, _):
    wrong = []
    for reason, trigger, directive in VIOLATIONS:
        result = session.execute_async(VIOLATION_LISTENER + trigger)
        if result != {"directive": directive, "inline": "undefined"}:
            wrong.append(f"{reason}: got {result!r}, expected directive {directive!r} and nothing run")
    result = session.execute("try { eval('1'); return 'ran'; } catch (failure) { return failure.name; }")
    if result != "EvalError":
        wrong.append(f"eval: got {result!r}, expected EvalError")
    expect(not wrong, "; ".join(wrong))


# ---------------------------------------------------------------------------------------------
# Routes


@check
def history_routes_stay_on_the_app_origin(session, _):
    result = session.execute("history.pushState({}, '', '/reglages'); return [location.pathname, location.origin];")
    expect(result == ["/reglages", "trelm://localhost"], f"after pushState: {result!r}")


# ---------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--trelm", required=True)
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--artifacts", required=True)
    options = parser.parse_args()
    os.makedirs(options.artifacts, exist_ok=True)

    failures = []
    try:
        with driven_window(options.driver, os.path.join(options.artifacts, "webdriver.log"),
                           options.trelm) as session:
            session.set_script_timeout(10_000)
            for function in CHECKS:
                name = function.__name__
                try:
                    function(session, options.artifacts)
                    print(f"ok    {name}")
                except (CheckFailed, WebDriverError) as failure:
                    failures.append(name)
                    print(f"FAIL  {name}: {failure}")
    except WebDriverError as failure:
        failures.append("session")
        print(f"FAIL  the window could not be driven: {failure}")

    if failures:
        print_log_end(os.path.join(options.artifacts, "webdriver.log"))
        print(f"{len(failures)} of {len(CHECKS)} checks failed; driver log in "
              f"{os.path.join(options.artifacts, 'webdriver.log')}")
        return 1
    print(f"all {len(CHECKS)} checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
