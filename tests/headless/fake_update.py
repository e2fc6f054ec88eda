"""A loopback update host for the update tests of the headless shell and the window: it serves
`latest.json` and the package from scripts, and records what was asked. Packages are real
Debian packages made with dpkg-deb, signed with Debian's minisign and a key pair made for the
test run (no secret key is ever stored)."""
import base64
import json
import os
import subprocess
import threading

from harness import LoopbackServer, respond


class Signer:
    """A fresh minisign key pair in folder; `pubkey` is the configured form (Base64 of the file)."""

    def __init__(self, folder):
        self.secret = os.path.join(folder, "release.key")
        public = os.path.join(folder, "release.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", self.secret], check=True,
                       capture_output=True)
        with open(public, "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()
        self.folder = folder

    def sign(self, data, comment):
        """Base64 of the signature file of data with this trusted comment."""
        path = os.path.join(self.folder, "signed.bin")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", self.secret, "-m", path, "-t", comment], check=True,
                       capture_output=True)
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()


def build_deb(folder, package="trelm", version="0.4.0"):
    """The bytes of a tiny Debian package."""
    root = os.path.join(folder, "deb-" + package)
    os.makedirs(os.path.join(root, "DEBIAN"), exist_ok=True)
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write("Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: Trelm <trelm@example.org>\n"
                "Description: test\n test package\n" % (package, version))
    out = os.path.join(folder, package + ".deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, out], check=True,
                   capture_output=True)
    with open(out, "rb") as f:
        return f.read()


class FakeUpdateHost(LoopbackServer):
    """`feed` is (status, body bytes); `package` is (status, body bytes, announced length or None).
    `hold` and `hold_package` (Events), when given, keep the feed or the package back until set;
    `arrived` is set by every request."""
    protocol_version = "HTTP/1.1"

    def __init__(self):
        self.feed = (200, b"{}")
        self.package = (200, b"", None)
        self.hold = None
        self.hold_package = None
        self.seen = []
        self.arrived = threading.Event()
        self.lock = threading.Lock()
        super().__init__()

    def get(self, request):
        with self.lock:
            self.seen.append({"path": request.path, "accept": request.headers.get("Accept"),
                              "encoding": request.headers.get("Accept-Encoding")})
            hold = self.hold if request.path == "/latest.json" else self.hold_package
        self.arrived.set()
        if hold is not None:
            hold.wait(60)
        if request.path == "/latest.json":
            status, body = self.feed
            announced = None
        else:
            status, body, announced = self.package
        respond(request, status, body, {"Connection": "close"}, announced)

    def feed_url(self):
        return self.base() + "/latest.json"

    def publish(self, version, signature, url=None, extra=None):
        document = {"version": version, "notes": "Corrections.", "published": "2026-01-15T12:30:45.5+02:00",
                    "targets": {}}
        for machine in ("x86_64", "aarch64"):
            document["targets"]["linux-%s-deb" % machine] = {"url": url or self.base() + "/trelm.deb",
                                                              "signature": signature}
        document.update(extra or {})
        self.feed = (200, json.dumps(document).encode())

    def downloads(self):
        with self.lock:
            return [s for s in self.seen if s["path"] != "/latest.json"]
