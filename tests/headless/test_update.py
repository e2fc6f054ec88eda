#!/usr/bin/env python3
"""Application updates through trelm-headless against a loopback update host: the status and the
stored choices, every answer and refusal of the check and of the install with its exact message,
the found release emptied by every failing check, the busy flag behind a held feed, and a whole
install through the recording launcher (progress events, "installing", exit status 0, the
pending version stored, "notInstalled" reported once by the next start)."""
import json
import os
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_update import FakeUpdateHost, Signer, build_deb  # noqa: E402
import harness  # noqa: E402

HEADLESS = None
CHANNEL = "__CHANNEL__:7"


def error(kind, message):
    return {"kind": kind, "message": message}


UNREADABLE = error("updateInvalid", "Le serveur des mises à jour a envoyé une réponse illisible. Réessayez plus tard.")
NO_DOCUMENT = error("updateNetwork", "Le serveur des mises à jour ne répond pas correctement. Réessayez plus tard.")
UNREACHABLE = error("updateNetwork", "Trelm n’a pas pu joindre le serveur des mises à jour. Vérifiez votre connexion à "
                                     "Internet, puis réessayez.")
NO_TARGET = error("updateInvalid", "Aucune mise à jour n’est publiée pour ce système. Réessayez plus tard.")
FOREIGN = error("updateInvalid", "La mise à jour proposée ne vient pas du serveur de Trelm : elle a été refusée et rien "
                                 "n’a été téléchargé. Réessayez plus tard.")
BUSY = error("updateBusy", "Une recherche ou une installation de mise à jour est déjà en cours. Attendez qu’elle se "
                           "termine.")
STALE = error("updateStale", "Cette version n’est plus proposée. Recherchez de nouveau une mise à jour, puis réessayez.")
UNSUPPORTED = error("updateUnsupported", "La mise à jour depuis Trelm n’est disponible que pour le paquet Debian de "
                                         "Trelm. Sur ce système, installez la nouvelle version à la main.")
NOT_PROVIDED = error("updateNetwork", "Le serveur des mises à jour n’a pas fourni le fichier : rien n’a été installé. "
                                      "Réessayez plus tard.")
DOWNLOAD_FAILED = error("updateNetwork", "Le téléchargement de la mise à jour a échoué : rien n’a été installé. "
                                         "Vérifiez votre connexion à Internet, puis réessayez.")
SIGNATURE = error("updateSignature", "La mise à jour téléchargée n’a pas passé le contrôle de signature : elle a été "
                                     "refusée et rien n’a été installé. Réessayez plus tard.")
NOT_PACKAGE = error("updateInvalid", "Le fichier de mise à jour n’est pas un paquet Debian de Trelm : rien n’a été "
                                     "installé. Réessayez plus tard.")
NOT_LAUNCHED = error("updateInstall", "L’installateur n’a pas pu être lancé : rien n’a été installé. Réessayez dans un "
                                      "instant.")
AVAILABLE = {"kind": "available", "version": "0.4.0", "date": "2026-01-15T10:30:45Z", "notes": "Corrections."}


class Shell:
    """trelm-headless in a private HOME; requests may be sent before earlier answers arrive."""

    def __init__(self, home, feed_url, *options):
        with open(os.path.join(home, "endpoints.json"), "w") as f:
            json.dump({"appUpdate": feed_url}, f)
        env = {"HOME": home, "PATH": os.environ.get("PATH", ""), "XDG_CACHE_HOME": os.path.join(home, "cache"),
               "XDG_DATA_HOME": os.path.join(home, "data")}
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([HEADLESS, "--endpoints", os.path.join(home, "endpoints.json"), *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        self.next_id = 0
        self.lines = []

    def send(self, cmd, args=None):
        self.next_id += 1
        request = {"id": self.next_id, "cmd": cmd, "args": args or {}}
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()
        return self.next_id

    def answer(self, request_id):
        """The answer line of a request; channel lines met on the way are kept in `lines`."""
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("trelm-headless ended without answering %d" % request_id)
            message = json.loads(line)
            self.lines.append(message)
            if message.get("id") == request_id and "channel" not in message:
                return message

    def call(self, cmd, args=None):
        answer = self.answer(self.send(cmd, args))
        return answer["ok"] if "ok" in answer else {"error": answer["error"]}

    def close(self):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        status = self.proc.wait(timeout=60)
        self.proc.stdout.close()
        self.stderr.seek(0)
        text = self.stderr.read().decode()
        self.stderr.close()
        return status, rest, text


def pending_version(home):
    path = os.path.join(home, "data", "trelm", "trelm.db")
    if not os.path.exists(path):
        return None  # never opened: nothing was written
    db = sqlite3.connect(path)
    value = db.execute("SELECT app_update_pending_version FROM preference WHERE id = 1").fetchone()[0]
    db.close()
    return value


def install(version="0.4.0"):
    return ("install_app_update", {"version": version, "onEvent": CHANNEL})


class Update(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.signer = Signer(cls.tmp.name)
        cls.deb = build_deb(cls.tmp.name)
        cls.signature = cls.signer.sign(cls.deb, "version:0.4.0 file:trelm_0.4.0_all.deb")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.host = FakeUpdateHost()
        self.host.publish("0.4.0", self.signature)
        self.host.package = (200, self.deb, None)
        self.home = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.home.name, "installs.log")

    def tearDown(self):
        self.host.close()
        self.home.cleanup()

    def shell(self, *options, feed=None, log=True):
        extra = ["--update-pubkey", self.signer.pubkey]
        if log:
            extra += ["--installer-log", self.log]
        return Shell(self.home.name, feed or self.host.feed_url(), *extra, *options)

    def test_status_and_stored_choices(self):
        shell = self.shell()
        self.assertEqual(shell.call("get_app_update_status"),
                         {"currentVersion": "0.3.0", "searchSupported": True, "installSupported": True,
                          "autoCheck": True, "postponedVersion": None, "lastInstall": None})
        self.assertEqual(shell.call("set_app_update_auto_check", {"enabled": False}), False)
        self.assertIsNone(shell.call("postpone_app_update", {"version": "0.4.0"}))
        status = shell.call("get_app_update_status")
        self.assertEqual((status["autoCheck"], status["postponedVersion"]), (False, "0.4.0"))
        self.assertEqual(shell.close()[0], 0)
        # Not the packaged program and no recording launcher: nothing can be installed here.
        unpackaged = self.shell(log=False)
        self.assertFalse(unpackaged.call("get_app_update_status")["installSupported"])
        unpackaged.close()

    def test_check_answers_and_refusals(self):
        closed = FakeUpdateHost()
        closed_url = closed.feed_url()
        closed.close()
        other_port = "http://127.0.0.1:%d/trelm.deb" % (self.host.server.server_address[1] + 1)
        # (reason, feed change or None, feed address or None, answer)
        cases = [
            ("newer", None, None, AVAILABLE),
            ("same version", lambda h: h.publish("0.3.0", "s"), None, {"kind": "upToDate"}),
            ("lower version", lambda h: h.publish("0.2.0", "s"), None, {"kind": "upToDate"}),
            ("not found", lambda h: setattr(h, "feed", (404, b"{}")), None, {"error": NO_DOCUMENT}),
            ("redirect", lambda h: setattr(h, "feed", (302, b"")), None, {"error": NO_DOCUMENT}),
            ("not JSON", lambda h: setattr(h, "feed", (200, b"<html>")), None, {"error": UNREADABLE}),
            ("over 1 MiB", lambda h: setattr(h, "feed", (200, b" " * (1024 * 1024 + 1))), None, {"error": UNREADABLE}),
            ("bad version", lambda h: h.publish("4", "s"), None, {"error": UNREADABLE}),
            ("no target", lambda h: setattr(h, "feed", (200, b'{"version": "0.4.0", "targets": {}}')), None,
             {"error": NO_TARGET}),
            ("another port", lambda h: h.publish("0.4.0", "s", url=other_port), None, {"error": FOREIGN}),
            ("https download", lambda h: h.publish("0.4.0", "s", url="https://127.0.0.1/trelm.deb"), None,
             {"error": FOREIGN}),
            ("no server", None, closed_url, {"error": UNREACHABLE}),
            ("feed address unreadable", None, "pas une adresse", {"error": UNREADABLE}),
        ]
        for reason, change, feed, expected in cases:
            with self.subTest(reason):
                self.host.publish("0.4.0", self.signature)
                if change:
                    change(self.host)
                shell = self.shell(feed=feed)
                self.assertEqual(shell.call("check_app_update"), expected)
                shell.close()

    def test_failing_check_empties_the_found_release(self):
        shell = self.shell()
        self.assertEqual(shell.call(*install()), {"error": STALE}, "nothing checked yet")
        for breaking in (lambda: self.host.publish("0.3.0", "s"), lambda: setattr(self.host, "feed", (500, b""))):
            self.host.publish("0.4.0", self.signature)
            self.assertEqual(shell.call("check_app_update"), AVAILABLE)
            self.assertEqual(shell.call(*install("0.4.1")), {"error": STALE}, "another version")
            breaking()
            shell.call("check_app_update")
            self.assertEqual(shell.call(*install()), {"error": STALE})
        self.assertEqual(self.host.downloads(), [])
        shell.close()

    def test_busy_behind_a_held_feed(self):
        shell = self.shell()
        self.host.hold = threading.Event()
        first = shell.send("check_app_update")
        self.assertTrue(self.host.arrived.wait(30))
        self.assertEqual(shell.call("check_app_update"), {"error": BUSY})
        self.assertEqual(shell.call(*install()), {"error": BUSY})
        self.host.hold.set()
        self.assertEqual(shell.answer(first)["ok"], AVAILABLE)
        # A check while the install downloads: refused, and the install goes on with its copy.
        self.host.arrived.clear()
        self.host.hold_package = threading.Event()
        self.host.package = (404, b"", None)
        installing = shell.send(*install())
        self.assertTrue(self.host.arrived.wait(30))
        self.assertEqual(shell.call("check_app_update"), {"error": BUSY})
        self.host.hold_package.set()
        self.assertEqual(shell.answer(installing)["error"], NOT_PROVIDED)
        shell.close()

    def test_install_refusals(self):
        other = Signer(tempfile.mkdtemp(dir=self.tmp.name))
        plain = b"not a package at all, just bytes"
        foreign = build_deb(tempfile.mkdtemp(dir=self.tmp.name), package="autre")
        sign = self.signer.sign
        # (reason, package answer, signature in the feed, extra options, answer)
        cases = [
            ("not provided", (404, b"", None), self.signature, [], NOT_PROVIDED),
            ("announced over 256 MiB", (200, b"", 256 * 1024 * 1024 + 1), self.signature, [], DOWNLOAD_FAILED),
            ("cut short", (200, self.deb[:100], len(self.deb)), self.signature, [], DOWNLOAD_FAILED),
            ("another key", (200, self.deb, None), other.sign(self.deb, "version:0.4.0"), [], SIGNATURE),
            ("another version signed", (200, self.deb, None), sign(self.deb, "version:0.3.9"), [], SIGNATURE),
            ("no version signed", (200, self.deb, None), sign(self.deb, "file:trelm.deb"), [], SIGNATURE),
            ("broken release key", (200, self.deb, None), self.signature, ["--update-pubkey", "cassé"], SIGNATURE),
            ("not an ar archive", (200, plain, None), sign(plain, "version:0.4.0"), [], NOT_PACKAGE),
            ("another package", (200, foreign, None), sign(foreign, "version:0.4.0"), [], NOT_PACKAGE),
            ("log cannot be written", (200, self.deb, None), self.signature,
             ["--installer-log", os.path.join(self.home.name, "absent", "log")], NOT_LAUNCHED),
        ]
        for reason, package, signature, options, expected in cases:
            with self.subTest(reason):
                self.host.publish("0.4.0", signature)
                self.host.package = package
                shell = self.shell(*options)
                self.assertEqual(shell.call("check_app_update"), AVAILABLE)
                self.assertEqual(shell.call(*install()), {"error": expected})
                # The release stays offered; a second try gets the same answer.
                self.assertEqual(shell.call(*install()), {"error": expected})
                self.assertEqual(shell.close()[0], 0)
                self.assertIsNone(pending_version(self.home.name))
        cache = os.path.join(self.home.name, "cache", "trelm")
        self.assertEqual([n for n in os.listdir(cache) if n.startswith("update-")], [], "no package left behind")

    def test_a_refused_download_shows_no_progress(self):
        # A 404 whose body is a whole page of bytes: none of them counts as the installer's.
        self.host.package = (404, b"x" * (4 * 1024 * 1024), None)
        shell = self.shell()
        self.assertEqual(shell.call("check_app_update"), AVAILABLE)
        self.assertEqual(shell.call(*install()), {"error": NOT_PROVIDED})
        self.assertEqual([line for line in shell.lines if "channel" in line], [])
        self.assertEqual(shell.close()[0], 0)

    def test_unsupported_before_any_download(self):
        shell = self.shell(log=False)
        self.assertEqual(shell.call("check_app_update"), AVAILABLE)
        self.assertEqual(shell.call(*install("0.4.1")), {"error": STALE})
        self.assertEqual(shell.call(*install()), {"error": UNSUPPORTED})
        self.assertEqual(self.host.downloads(), [])
        shell.close()

    def test_install_through_the_recording_launcher(self):
        shell = self.shell()
        self.assertEqual(shell.call("check_app_update"), AVAILABLE)
        request = shell.send(*install())
        status, rest, stderr = shell.close()
        self.assertEqual(status, 0, stderr)
        lines = [json.loads(line) for line in rest.decode().splitlines()]
        self.assertTrue(all("channel" in line and line["id"] == request for line in lines), lines)
        events = [line["channel"] for line in lines]
        self.assertEqual([e["index"] for e in events], list(range(len(events))))
        messages = [e["message"] for e in events]
        self.assertEqual(messages[-1], {"kind": "installing"})
        progress = messages[:-1]
        self.assertTrue(progress)
        self.assertTrue(all(list(m) == ["kind", "downloaded", "total"] and m["total"] == len(self.deb)
                            for m in progress), progress)
        counts = [m["downloaded"] for m in progress]
        self.assertEqual(counts, sorted(set(counts)))
        self.assertEqual(counts[-1], len(self.deb))

        download = self.host.downloads()[0]
        self.assertEqual(download["accept"], "application/octet-stream")
        self.assertIsNone(download["encoding"], "no compression asked")
        with open(self.log) as f:
            records = [json.loads(line, object_pairs_hook=list) for line in f]
        self.assertEqual(len(records), 1)
        record = dict(records[0])
        self.assertEqual([key for key, _ in records[0]], ["package", "signature", "version"])
        self.assertEqual(record["version"], "0.4.0")
        with open(record["package"], "rb") as f:
            self.assertEqual(f.read(), self.deb)
        with open(record["signature"]) as f:
            self.assertEqual(f.read(), self.signature, "the feed's signature as it gave it")
        folder = os.path.dirname(record["package"])
        self.assertEqual(os.path.dirname(record["signature"]), folder)
        self.assertEqual(stat.S_IMODE(os.stat(record["signature"]).st_mode), 0o600)
        self.assertEqual(os.path.dirname(folder), os.path.join(self.home.name, "cache", "trelm"))
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(record["package"]).st_mode), 0o600)
        self.assertEqual(pending_version(self.home.name), "0.4.0")

        # The next start still runs 0.3.0: reported once, by every status request of that run.
        next_run = self.shell()
        expected = {"kind": "notInstalled", "version": "0.4.0", "current": "0.3.0"}
        self.assertEqual(next_run.call("get_app_update_status")["lastInstall"], expected)
        self.assertEqual(next_run.call("get_app_update_status")["lastInstall"], expected)
        next_run.close()
        self.assertIsNone(pending_version(self.home.name))
        later = self.shell()
        self.assertIsNone(later.call("get_app_update_status")["lastInstall"])
        later.close()


if __name__ == "__main__":
    harness.main()
