#!/usr/bin/env python3
"""An update found and installed in the real window: the test build meets a loopback update host
(a Debian package made and signed for the run), finds version 0.4.0 at start, shows it in the
settings, and after the confirmation installs it through the recording launcher and closes. The
record names the package written under the cache folder, the store keeps the pending version."""
import argparse
import json
import os
import sqlite3
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "headless"))

from fake_update import FakeUpdateHost, Signer, build_deb  # noqa: E402
from webdriver import ELEMENT_KEY, WebDriverError, driven_window  # noqa: E402


def button(session, name):
    return session.find_xpath(f'//button[normalize-space(.)="{name}"]')


def click(session, element):
    session.execute("arguments[0].scrollIntoView({block: 'center'});", {ELEMENT_KEY: element})
    session.click(element)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--window", required=True)
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--artifacts", required=True)
    options = parser.parse_args()
    os.makedirs(options.artifacts, exist_ok=True)

    host = FakeUpdateHost()
    # The window's web processes may still be writing their caches when it has closed.
    with tempfile.TemporaryDirectory(prefix="trelm-e2e-update-", ignore_cleanup_errors=True) as tmp:
        home = os.path.realpath(tmp)
        signer = Signer(home)
        deb = build_deb(home)
        host.publish("0.4.0", signer.sign(deb, "version:0.4.0 file:trelm_0.4.0_all.deb"))
        host.package = (200, deb, None)
        endpoints = os.path.join(home, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({"appUpdate": host.feed_url()}, f)
        log = os.path.join(home, "installs.log")
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
               "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_RUNTIME_DIR": runtime,
               "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "MESA_SHADER_CACHE_DISABLE": "true"}
        for name in ("DISPLAY", "XAUTHORITY"):
            if name in os.environ:
                env[name] = os.environ[name]
        args = ("--automation", "--endpoints", endpoints, "--vault", "unavailable",
                "--update-pubkey", signer.pubkey, "--installer-log", log)
        failure = None
        try:
            with driven_window(options.driver, os.path.join(options.artifacts, "webdriver-update.log"),
                               options.window, args=args, env=env) as session:
                try:
                    link = session.wait_until("the settings link",
                                              lambda: session.find('a[aria-label="Réglages"]'), 30)
                    click(session, link)
                    install = session.wait_until("the install button",
                                                 lambda: button(session, "Installer la version 0.4.0"), 30)
                    text = session.execute("return document.getElementById('group-app-update')"
                                           ".closest('section').textContent;")
                    if "La version 0.4.0 est disponible." not in text or "Corrections." not in text:
                        raise AssertionError("the settings do not show the release: " + text)
                    session.execute("arguments[0].scrollIntoView({block: 'center'});", {ELEMENT_KEY: install})
                    session.screenshot(os.path.join(options.artifacts, "update.png"))
                    click(session, install)
                    confirm = session.wait_until("the confirmation",
                                                 lambda: button(session, "Fermer Trelm et installer"), 10)
                    try:
                        click(session, confirm)
                    except WebDriverError:
                        pass  # the window may close before the click is answered; the record tells
                    session.wait_until("the install record", lambda: os.path.exists(log), 60)

                    def closed():
                        try:
                            session.execute("return 1;")
                            return False
                        except (WebDriverError, OSError):
                            return True
                    session.wait_until("the window to close", closed, 60)
                except (AssertionError, WebDriverError) as problem:
                    failure = str(problem)
                    try:
                        session.screenshot(os.path.join(options.artifacts, "update-failure.png"))
                    except (WebDriverError, OSError):
                        pass
        except WebDriverError as problem:
            failure = failure or "the window could not be driven: %s" % problem
        finally:
            host.close()

        if failure is None:
            with open(log) as f:
                record = json.loads(f.readline())
            db = sqlite3.connect(os.path.join(home, "data", "trelm", "trelm.db"))
            pending = db.execute("SELECT app_update_pending_version FROM preference WHERE id = 1").fetchone()[0]
            db.close()
            with open(record["package"], "rb") as f:
                same = f.read() == deb
            if record["version"] != "0.4.0" or not same or pending != "0.4.0" or \
                    not record["package"].startswith(os.path.join(home, "cache", "trelm") + "/"):
                failure = "unexpected install: %r, pending %r" % (record, pending)

    if failure:
        print("FAIL  " + failure)
        return 1
    print("ok    found, installed through the recording launcher, closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
