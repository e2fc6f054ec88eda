"""What every script that drives trelm-headless shares: its command line, a shell driven with
requests in flight, a Steam-folder fixture, loopback HTTP fakes that answer from the test's own
state on 127.0.0.1 only, and pictures written by hand."""
import argparse
import os
import random
import json
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from keys_driver import Headless

HEADLESS = None  # set by main, like the script's own


def main(*modules, seed=False):
    """Runs the calling script's tests. `--headless PATH` becomes HEADLESS of the script and of each
    module given (those whose helpers it borrows); with seed, `--seed N` (a fresh one by default,
    printed for a replay) becomes its SEED. Other arguments go to unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--headless", required=True)
    if seed:
        parser.add_argument("--seed", type=int, default=None)
    options, rest = parser.parse_known_args()
    script = sys.modules["__main__"]
    for module in (script, sys.modules[__name__], *modules):
        module.HEADLESS = os.path.abspath(options.headless)
    if seed:
        script.SEED = options.seed if options.seed is not None else random.SystemRandom().randrange(1 << 31)
        print(f"seed {script.SEED} (replay with --seed {script.SEED})", file=sys.stderr, flush=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


class PipedShell:
    """One trelm-headless in a private HOME, on UTC; requests may go out before earlier answers
    come back. The sanitizers' options pass through, for the sanitizer run."""

    def __init__(self, binary, home, *options):
        env = {"HOME": home, "PATH": os.environ.get("PATH", ""), "TZ": "UTC"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, env=env)
        self.next_id = 0
        self.pending = {}

    def line(self, cmd, args=None):
        """The next request's id and line, for a test that writes it itself."""
        self.next_id += 1
        request = {"id": self.next_id, "cmd": cmd}
        if args is not None:
            request["args"] = args
        return self.next_id, (json.dumps(request) + "\n").encode()

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, cmd, args=None):
        request_id, data = self.line(cmd, args)
        self.send_raw(data)
        return request_id

    def answer(self, request_id):
        while request_id not in self.pending:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("trelm-headless ended early: " + self.error_text())
            got = json.loads(line)
            self.pending[got["id"]] = got
        return self.pending.pop(request_id)

    def call(self, cmd, args=None):
        return self.answer(self.send(cmd, args))

    def error_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def close(self):
        """Ends the process; returns its standard error as text (the exit code is in proc)."""
        self.proc.stdin.close()
        self.proc.wait(timeout=120)
        self.proc.stdout.close()
        text = self.error_text()
        self.stderr.close()
        return text


class SteamFolderTest(unittest.TestCase):
    """A throwaway home holding a Steam folder whose only library is itself (`root`), and one
    trelm-headless on it, which each test's setUp starts with `start`."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.home = os.path.realpath(self.tmp.name)
        self.root = os.path.join(self.home, "Steam")
        os.makedirs(os.path.join(self.root, "steamapps"))
        with open(os.path.join(self.root, "steamapps", "libraryfolders.vdf"), "w") as f:
            f.write('"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"%s"\n\t}\n}\n' % self.root)

    def start(self, *statements, options=()):
        """Starts the shell, runs the statements on the store it made, then points it at the folder."""
        self.shell = Headless(HEADLESS, self.home, *options, session_bus=False)
        self.call("get_local_steam_status", {})
        self.sql(*statements)
        self.assertIn("ok", self.call("set_local_steam_directory", {"directory": self.root}))

    def tearDown(self):
        self.assertNotIn("erreur interne", self.shell.close())

    def call(self, cmd, args):
        """The answer without its id."""
        answer = self.shell.call(cmd, args)
        answer.pop("id")
        return answer

    def sql(self, *statements, params=()):
        """Runs the statements on the store; returns the rows of the last one."""
        db = sqlite3.connect(os.path.join(self.home, ".local", "share", "trelm", "trelm.db"), timeout=30)
        rows = None
        for statement in statements:
            rows = db.execute(statement, params).fetchall()
        db.commit()
        db.close()
        return rows


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that goes away mid-answer (killed on purpose, or timed out) is not the fake's failure.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class LoopbackServer:
    """A threaded HTTP server on a free loopback port; a subclass answers in `get(request)` and sets
    its own state before calling `__init__`, since requests may come at once."""
    protocol_version = "HTTP/1.0"

    def __init__(self):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = fake.protocol_version

            def do_GET(self):
                fake.get(self)

            def log_message(self, *args):
                pass

        self.server = _Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def get(self, request):
        raise NotImplementedError

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def respond(request, status, body, headers=None, length=None):
    """Writes one answer; `length` announces another Content-Length than the body's. Returns False
    when the client went away before the body was out."""
    request.send_response(status)
    for name, value in (headers or {}).items():
        request.send_header(name, value)
    request.send_header("Content-Length", str(len(body) if length is None else length))
    request.end_headers()
    try:
        request.wfile.write(body)
        request.wfile.flush()
    except OSError:
        return False
    return True


def png(width, height, seed=0, noisy=False):
    """A grey PNG of the given size: a gradient shifted by seed, or (noisy) random samples that
    barely compress, so that storing it writes about width×height bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    if noisy:
        rows = b"".join(b"\x00" + os.urandom(width) for _ in range(height))
    else:
        rows = b"".join(b"\x00" + bytes((x * 7 + y + seed) % 256 for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1 if noisy else -1)) + chunk(b"IEND", b""))
