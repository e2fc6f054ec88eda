"""What the walks through the real window share: finding things by what a person sees, steps that
fail with a message, axe-core run inside the page, settling and pictures, the account used to
connect, a home with a seeded image cache, a loopback art host, and the loop that runs a walk's
steps.

A walk is a class whose STEPS list (function, blocking) pairs; a blocking step changes what the
next ones see, so its failure ends the walk.
"""

import argparse
import http.server
import json
import os
import struct
import sys
import threading
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from webdriver import ELEMENT_KEY, WebDriverError, driven_window, isolated_environment, print_log_end  # noqa: E402

STEAM_ID = "76561197960265729"
KEY = "0123456789abcdef0123456789abcdef"


class StepFailed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise StepFailed(message)


def xpath_text(text):
    """An XPath literal for a French text (they hold apostrophes, never double quotes)."""
    return '"' + text + '"'


# ---------------------------------------------------------------------------------------------
# Clicking as a person would

# Why the element cannot take a click yet, or null. WebKitWebDriver refuses a click on an element
# outside the view rather than scroll to it, and answers "not interactable" when the element is
# missing at its own centre point: covered, or behind a view transition, whose pseudo-elements
# take every hit until they end. A page that scrolls by itself (a way back restoring its place)
# may move it away again, so each look scrolls it back first.
CLICKABLE = """
const e = arguments[0];
if (!e.isConnected) return 'no longer in the page';
if (e.matches(':disabled') || e.getAttribute('aria-disabled') === 'true') return 'disabled';
const transition = document.getAnimations().find((a) => a.effect?.pseudoElement?.startsWith('::view-transition'));
if (transition) return 'behind a view transition';
e.scrollIntoView({block: 'center', inline: 'nearest'});
const box = e.getClientRects()[0];
if (!box) return 'not displayed';
const left = Math.max(0, box.left), right = Math.min(innerWidth, box.right);
const top = Math.max(0, box.top), bottom = Math.min(innerHeight, box.bottom);
if (right <= left || bottom <= top) return 'outside the view';
const hit = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
if (hit && (hit === e || e.contains(hit))) return null;
const what = (h) => h ? h.tagName.toLowerCase() + (h.className && typeof h.className === 'string' ? '.' + h.className.trim().split(/\\s+/).join('.') : '') : 'nothing';
return 'covered by ' + what(hit);
"""


def click_when_ready(session, element, seconds=20):
    """Clicks element once it is displayed, enabled, in the view and the first thing at its centre."""
    session.wait_until("the element ready for a click",
                       lambda: session.execute(CLICKABLE, {ELEMENT_KEY: element}), seconds, interval=0.05,
                       until=lambda why: why is None)
    session.click(element)


# ---------------------------------------------------------------------------------------------
# Finding things by what a person sees


class Page:
    def __init__(self, session):
        self.s = session

    def element(self, value):
        return value[ELEMENT_KEY] if isinstance(value, dict) else None

    def heading(self):
        return self.s.execute("const h = document.querySelector('main h1'); return h ? h.textContent.trim() : null;")

    def wait_heading(self, title, seconds=30):
        return self.s.wait_until(f"the heading {title!r}", lambda: self.heading() == title, seconds)

    def click(self, element, seconds=20):
        click_when_ready(self.s, element, seconds)

    def button(self, name):
        return self.s.find_xpath(f"//button[normalize-space(.)={xpath_text(name)}]")

    def wait_button(self, name, seconds=20):
        return self.s.wait_until(f"the button {name!r}", lambda: self.button(name), seconds)

    def link(self, name):
        return self.s.find_xpath(f"//a[@aria-label={xpath_text(name)} or normalize-space(.)={xpath_text(name)}]")

    def field(self, label):
        """The control of the label that reads exactly label."""
        return self.element(self.s.execute(
            "const label = [...document.querySelectorAll('label')]"
            "  .find((l) => l.textContent.trim() === arguments[0]);"
            "return label ? label.control : null;", label))

    def row_text(self, label):
        """The whole text of the settings row whose label reads label."""
        return self.s.execute(
            "const label = [...document.querySelectorAll('.set-label')]"
            "  .find((l) => l.textContent.trim() === arguments[0]);"
            "const row = label && label.closest('.set-row');"
            "return row ? row.innerText.replace(/\\s+/g, ' ').trim() : null;", label)

    def focused(self):
        """What has the focus, by the name a person would give it, and how it is marked."""
        return self.s.execute("""
            const e = document.activeElement;
            if (!e || e === document.body) return null;
            const style = getComputedStyle(e);
            const box = e.getBoundingClientRect();
            return {
                name: e.getAttribute('aria-label') || e.textContent.trim() || e.getAttribute('placeholder') || e.tagName,
                outline: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
                shadow: style.boxShadow !== 'none',
                onScreen: box.width > 1 && box.height > 1 && box.top >= 0 && box.left >= 0
                          && box.bottom <= innerHeight && box.right <= innerWidth,
            };
        """)

    def chip(self):
        return self.s.execute("const c = document.querySelector('header .sync'); return c ? c.textContent.trim() : null;")

    def connect(self, steam_id=STEAM_ID, key=KEY):
        """From the setup screen to the first-load screen, keeping the key in memory (no secure
        store); answers the "Charger mes jeux" button, not yet pressed."""
        self.wait_heading("Bienvenue dans Trelm")
        self.s.send_keys(self.field("Identifiant Steam"), steam_id)
        self.s.send_keys(self.field("Clé Web API"), key)
        self.click(self.button("Connecter"))
        self.click(self.wait_button("Garder la clé jusqu’à la fermeture"))
        return self.wait_button("Charger mes jeux")


# ---------------------------------------------------------------------------------------------
# axe-core, run inside the window

AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document).then(
    (result) => done({
        passes: result.passes.map((rule) => rule.id),
        incomplete: result.incomplete.map((rule) => `${rule.id} (${rule.nodes.length} elements)`),
        violations: result.violations.map((rule) => ({
            id: rule.id, impact: rule.impact, help: rule.help,
            nodes: rule.nodes.map((node) => ({target: node.target.join(' '), summary: node.failureSummary})),
        })),
    }),
    (failure) => done({error: String(failure)}));
"""


def run_axe(session, axe_source):
    # The script arrives through the driver, which the page's security policy does not govern;
    # a <script> element carrying it would be refused.
    if session.execute("return typeof window.axe;") != "object":
        session.execute(axe_source + "\nreturn typeof window.axe;")
    result = session.execute_async(AXE_RUN)
    if "error" in result:
        raise StepFailed(f"axe-core failed to run: {result['error']}")
    return result


def describe_violations(violations):
    lines = []
    for v in violations:
        lines.append(f"{v['id']} ({v['impact']}): {v['help']}")
        for node in v["nodes"]:
            lines.append(f"    {node['target']}: {node['summary']}".replace("\n", " / "))
    return "\n".join(lines)


def walk_options(description, axe=False, required=()):
    """The options every walk takes (--window, --driver, --artifacts, and --axe when it runs
    axe-core, whose source is then in axe_source), plus the required ones named; the pictures'
    folder is made."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--window", required=True, help="the test build of the window program")
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--artifacts", required=True)
    if axe:
        parser.add_argument("--axe", required=True, help="axe.min.js")
    for name in required:
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    os.makedirs(options.artifacts, exist_ok=True)
    options.axe_source = None
    if axe:
        with open(options.axe, encoding="utf-8") as f:
            options.axe_source = f.read()
    return options


# ---------------------------------------------------------------------------------------------
# A walk's common means


class Walk:
    """The base of a walk: the session, the page, where pictures go and the axe-core source."""

    def __init__(self, session, artifacts, axe_source=None):
        self.s = session
        self.page = Page(session)
        self.artifacts = artifacts
        self.axe_source = axe_source

    def js(self, script, *args):
        return self.s.execute(script, *args)

    def focused_name(self):
        """The name of what has the focus: its label, else its text."""
        return self.js("""
            const e = document.activeElement;
            if (!e || e === document.body) return null;
            return e.getAttribute('aria-label') || e.textContent.trim();
        """)

    def frames(self):
        """Two frames drawn: the rows near the view follow the scroll within them. (Waiting for
        every animation to end, as settling does, could wait on cards scrolled out of sight.)"""
        self.s.execute_async("""
            const done = arguments[0];
            setTimeout(() => done(false), 1000);  // a window that draws no frame must not hang the walk
            requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
        """)

    def settle(self):
        """Waits for the fonts, the pictures in view, any entrance animation and two frames, so
        that what is judged or pictured is what a person sees once the screen has come to rest."""
        # Pictures are decoded apart from the page (decoding="async"): one that has loaded but is
        # not decoded yet is drawn as nothing for a frame or more, so it is decoded first.
        # An animation's finished promise can stay pending after it has finished (seen with hover
        # transitions on a loaded machine: "finished", yet never resolved), so the animations' state
        # is read again until none runs.
        self.s.execute_async("""
            const done = arguments[0];
            const inView = (image) => {
                const box = image.getBoundingClientRect();
                return box.bottom > 0 && box.top < innerHeight && box.right > 0 && box.left < innerWidth;
            };
            const decoded = () => Promise.all([...document.images]
                .filter((image) => image.complete && image.naturalWidth > 0 && inView(image))
                .map((image) => image.decode().catch(() => null)));
            const running = () => document.getAnimations().some((animation) => animation.effect
                && animation.effect.getTiming().iterations !== Infinity
                && (animation.playState === 'running' || animation.pending));
            const rest = () => running() ? setTimeout(rest, 16)
                : requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
            document.fonts.ready.then(decoded).then(rest);
        """)

    def picture(self, name):
        self.settle()
        data = self.s.screenshot(os.path.join(self.artifacts, name))
        expect(data[:8] == b"\x89PNG\r\n\x1a\n", f"{name} is not a PNG")
        return data

    def axe(self, where, ignore=()):
        """axe-core on the page as it is; rules in ignore are left out (each walk says why)."""
        self.settle()
        result = run_axe(self.s, self.axe_source)
        violations = [v for v in result["violations"] if v["id"] not in ignore]
        expect(not violations, f"axe-core on {where}:\n" + describe_violations(violations))
        print(f"  axe-core: {len(result['passes'])} rules passed, none violated"
              + (f"; left undecided: {', '.join(result['incomplete'])}" if result["incomplete"] else ""))


# The headings in view whose look is not their level's class: every h2 of the main region reads as
# `h2` (20px, weight 650), every h3 but the titles of "Reprendre" as `h3` (14px, weight 600).
HEADINGS_OFF_THEIR_CLASS = """
const want = {H2: ['20px', '650'], H3: ['14px', '600']};
return [...document.querySelectorAll('main h2, main h3')]
    .filter((h) => h.getClientRects().length > 0 && !h.matches('.resume-title, .resume-item-title'))
    .map((h) => ({text: h.textContent.trim(), tag: h.tagName, size: getComputedStyle(h).fontSize, weight: getComputedStyle(h).fontWeight}))
    .filter((h) => h.size !== want[h.tag][0] || h.weight !== want[h.tag][1]);
"""


def expect_headings_in_their_class(session, where):
    off = session.execute(HEADINGS_OFF_THEIR_CLASS)
    expect(not off, f"headings of {where} not drawn as their class: {off!r}")


def run_steps(session, walk, steps, failure_picture):
    """Runs each (step, blocking) on walk; a failing blocking step ends the walk with a picture of
    the page. Answers the names of the steps that failed."""
    failures = []
    for step, blocking in steps:
        try:
            step(walk)
            print(f"ok    {step.__name__}")
        except (StepFailed, WebDriverError) as failure:
            failures.append(step.__name__)
            print(f"FAIL  {step.__name__}: {failure}")
            if blocking:
                session.screenshot(failure_picture)
                print(f"      the walk stops here; the page is in {os.path.basename(failure_picture)}")
                break
    return failures


def walk_window(driver, log, window, env, args, start, steps, failure_picture, script_timeout=30_000, size=None):
    """Opens the window under the driver, lets start(session) make the walk, and runs its steps.
    size, when given, is the window's (width, height). Answers the names of what failed."""
    try:
        with driven_window(driver, log, window, env=env, args=args) as session:
            session.set_script_timeout(script_timeout)
            if size:
                session.window_rect({"width": size[0], "height": size[1]})
            failures = run_steps(session, start(session), steps, failure_picture)
    except WebDriverError as failure:
        print(f"FAIL  the window could not be driven: {failure}")
        failures = ["session"]
    if failures:
        print_log_end(log)
    return failures


def verdict(failures, passed):
    """Prints the end of a walk and answers its exit status."""
    if failures:
        print(f"failed: {', '.join(failures)}")
        return 1
    print(passed)
    return 0


# ---------------------------------------------------------------------------------------------
# Pictures: the seeded image cache and a loopback art host


def png(width, height, rgb=(96, 96, 96)):
    """A valid PNG of one colour, written without any image library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def png_pixels(data):
    """The pixels of an 8-bit RGB or RGBA PNG (as WebDriver's screenshots are), as a function of
    (x, y) giving (r, g, b)."""
    chunks, at = {}, 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunks.setdefault(kind, []).append(data[at + 8:at + 8 + length])
        at += 12 + length
    width, height, depth, kind = struct.unpack(">IIBB", chunks[b"IHDR"][0][:10])
    if depth != 8 or kind not in (2, 6):
        raise ValueError(f"a PNG of depth {depth} and colour type {kind}")
    step = 4 if kind == 6 else 3
    stride = width * step
    raw = zlib.decompress(b"".join(chunks[b"IDAT"]))
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        kind_of_filter = raw[y * (stride + 1)]
        for x in range(stride):
            left = line[x - step] if x >= step else 0
            up = previous[x]
            corner = previous[x - step] if x >= step else 0
            if kind_of_filter == 1:
                line[x] = (line[x] + left) & 255
            elif kind_of_filter == 2:
                line[x] = (line[x] + up) & 255
            elif kind_of_filter == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind_of_filter == 4:
                guess = left + up - corner
                nearest = min((abs(guess - left), 0, left), (abs(guess - up), 1, up), (abs(guess - corner), 2, corner))
                line[x] = (line[x] + nearest[2]) & 255
        rows.append(line)
        previous = line
    return lambda x, y: tuple(rows[y][x * step:x * step + 3])


def cover_colour(app_id):
    return (app_id * 37) % 256, (app_id * 91) % 256, (app_id * 13) % 256


def media_folder(home):
    folder = os.path.join(home, ".cache", "trelm", "medias")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    return folder


def seed_media(home, pictures):
    """Puts pictures ({file name: bytes}, e.g. "570-cover.image") in the window's image cache."""
    folder = media_folder(home)
    for name, data in pictures.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def seed_covers(home, app_ids, size=(60, 90)):
    """A cover of its own colour for each game, in the image cache."""
    seed_media(home, {f"{app_id}-cover.image": png(*size, cover_colour(app_id)) for app_id in app_ids})


def art_cover_path(app_id):
    """Where the art host keeps a game's cover."""
    return f"/steam/apps/{app_id}/library_600x900.jpg"


class ArtHost:
    """A loopback art host serving the pictures it is given ({path: bytes}) and 404 for any other
    path; every path asked for is kept, in order."""

    def __init__(self, pictures):
        self.paths = []
        self.lock = threading.Lock()
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with host.lock:
                    host.paths.append(self.path)
                body = pictures.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(body) if body is not None else 0))
                self.end_headers()
                if body is not None:
                    self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def asked(self):
        with self.lock:
            return list(self.paths)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# Every outside service the window may be pointed at with --endpoints.
ENDPOINT_KEYS = ("steamWebApi", "steamStore", "steamArt", "steamStoreAssets", "steamCommunityImages",
                 "steamGridDb", "steamGridDbImages", "appUpdate")


def write_endpoints(folder, silent, **addresses):
    """Writes the --endpoints file: every service at the silent address but those named; answers
    its path."""
    path = os.path.join(folder, "endpoints.json")
    with open(path, "w") as f:
        json.dump({key: addresses.get(key, silent) for key in ENDPOINT_KEYS}, f)
    return path


def window_environment(home):
    """The window's environment under home, in the time zone the page's dates are checked in."""
    return isolated_environment(home, TZ="Europe/Paris")
