"""A small WebDriver client over urllib, enough to drive trelm through WebKitWebDriver.

Starts the driver on a free loopback port, opens a session whose browser is trelm started with
--automation, and always ends both, whatever happened in between.
"""

import base64
import contextlib
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


# The key under which WebDriver passes an element reference, in answers and in script arguments.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
TAB = "\ue004"


def isolated_environment(home, **extra):
    """The whole environment of a window under a temporary HOME: every XDG folder inside it, a
    private runtime folder, and the display of the caller."""
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = {
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": runtime,
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        **extra,
    }
    for name in ("DISPLAY", "XAUTHORITY"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _group_of(pid):
    """A live process's process group; None once it has ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
    except OSError:
        return None
    # After the command name: state, parent, process group.
    return None if fields[0] == b"Z" else int(fields[2])


def _processes():
    return (int(entry) for entry in os.listdir("/proc") if entry.isdigit())


def _wait_gone(members, seconds):
    """Waits until members() answers none or the time is up; answers what is still there."""
    deadline = time.monotonic() + seconds
    while (left := members()) and time.monotonic() < deadline:
        time.sleep(0.05)
    return left


def _signal(pids, number):
    for pid in pids:
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


class Driver:
    """The WebKitWebDriver process."""

    def __init__(self, driver_path, log_path, env=None):
        """env, when given, is the whole environment of the driver and so of the window it starts."""
        self.env = env
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(
            [driver_path, f"--port={self.port}"],
            stdout=self.log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            env=env,
            # Its own process group, so that the window and WebKit's helper processes it starts can
            # be waited for: they still write in the temporary HOME after the driver has ended.
            start_new_session=True,
        )
        self._wait_ready(deadline_seconds=15)

    def _wait_ready(self, deadline_seconds):
        deadline = time.monotonic() + deadline_seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise WebDriverError(f"WebKitWebDriver ended at start (status {self.process.returncode})")
            try:
                value = self.request("GET", "/status")
                if value.get("ready", True):
                    return
            except (OSError, WebDriverError):
                pass
            time.sleep(0.05)
        raise WebDriverError("WebKitWebDriver did not answer /status in time")

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("Content-Type", "application/json; charset=utf-8")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                payload = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as failure:
            try:
                payload = json.loads(failure.read() or b"{}")
            except ValueError:
                raise WebDriverError(f"{method} {path}: HTTP {failure.code}") from None
            value = payload.get("value", {})
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}") from None
        return payload.get("value")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._end_group()
        self._end_session_daemons()
        self.log.close()

    def _end_group(self):
        """The window and WebKit's helper processes end with the driver; what has not after 15 s is
        killed."""
        def group():
            return [pid for pid in _processes() if _group_of(pid) == self.process.pid]
        if _wait_gone(group, 15):
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                return
            _wait_gone(group, 5)

    def _end_session_daemons(self):
        """The session bus that D-Bus starts for the window on its own (X11 autolaunch), and the
        accessibility bus it starts in turn, leave the process group and would outlive the test:
        they are found by the window's private runtime folder in their environment."""
        runtime = (self.env or {}).get("XDG_RUNTIME_DIR")
        if not runtime:
            return
        marker = f"XDG_RUNTIME_DIR={runtime}".encode()
        daemons = []
        for pid in _processes():
            if pid == os.getpid():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as environ:
                    if marker in environ.read().split(b"\0"):
                        daemons.append(pid)
            except OSError:
                continue
        _signal(daemons, signal.SIGTERM)
        _signal(_wait_gone(lambda: [pid for pid in daemons if _group_of(pid) is not None], 5), signal.SIGKILL)


class Session:
    """One WebDriver session, i.e. one running trelm window."""

    def __init__(self, driver, trelm_path, args=("--automation",)):
        self.driver = driver
        capabilities = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": trelm_path, "args": list(args)},
                }
            }
        }
        value = driver.request("POST", "/session", capabilities)
        self.id = value["sessionId"]
        self.path = f"/session/{self.id}"

    def call(self, method, path, body=None, timeout=60):
        return self.driver.request(method, self.path + path, body, timeout)

    def set_script_timeout(self, milliseconds):
        self.call("POST", "/timeouts", {"script": milliseconds})

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """The script receives its arguments, then the callback that ends it."""
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def find(self, css):
        try:
            value = self.call("POST", "/element", {"using": "css selector", "value": css})
        except WebDriverError:
            return None
        return next(iter(value.values()))

    def find_xpath(self, xpath):
        try:
            value = self.call("POST", "/element", {"using": "xpath", "value": xpath})
        except WebDriverError:
            return None
        return value[ELEMENT_KEY]

    def attribute(self, element, name):
        return self.call("GET", f"/element/{element}/attribute/{name}")

    def property(self, element, name):
        return self.call("GET", f"/element/{element}/property/{name}")

    def enabled(self, element):
        return self.call("GET", f"/element/{element}/enabled")

    def click(self, element):
        self.call("POST", f"/element/{element}/click", {})

    def clear(self, element):
        self.call("POST", f"/element/{element}/clear", {})

    def send_keys(self, element, text):
        self.call("POST", f"/element/{element}/value", {"text": text})

    def press(self, key):
        """One key pressed and released on whatever has the focus."""
        actions = [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.call("DELETE", "/actions")

    def wait_until(self, what, probe, seconds=20, interval=0.1, until=bool):
        """Calls probe until until(its answer) holds, and answers that answer; fails after the
        time-out with what was being waited for and the last answer seen."""
        deadline = time.monotonic() + seconds
        last = None
        while True:
            try:
                last = probe()
            except WebDriverError as failure:
                last = failure
            else:
                if until(last):
                    return last
            if time.monotonic() >= deadline:
                raise WebDriverError(f"waited {seconds} s for {what}; last seen {last!r}")
            time.sleep(interval)

    def window_rect(self, rect=None):
        if rect is None:
            return self.call("GET", "/window/rect")
        return self.call("POST", "/window/rect", rect)

    def screenshot(self, path):
        png = base64.b64decode(self.call("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(png)
        return png

    def delete(self):
        self.driver.request("DELETE", self.path, timeout=30)


@contextlib.contextmanager
def driven_window(driver_path, log_path, program, args=("--automation",), env=None):
    """A driver and one session on the window program; the session and the driver are ended on
    the way out, whatever happened inside."""
    driver = Driver(driver_path, log_path, env=env)
    session = None
    try:
        session = Session(driver, os.path.abspath(program), args=args)
        yield session
    finally:
        if session is not None:
            try:
                session.delete()
            except (WebDriverError, OSError) as failure:
                print(f"note  ending the session: {failure}")
        driver.stop()


def print_log_end(log, lines=40):
    """The last words of the driver and of the window it ran (their output is the log), so that a
    window that died says why in the test's own output."""
    try:
        with open(log, "rb") as f:
            end = f.read().decode("utf-8", "replace").splitlines()[-lines:]
    except OSError as failure:
        print(f"note  the driver's log could not be read: {failure}")
        return
    print(f"note  the end of {os.path.basename(log)}:")
    for line in end:
        print(f"log   {line}")
