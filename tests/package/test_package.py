#!/usr/bin/env python3
"""The Debian package as scripts/package makes it: `dpkg-deb --info` and `--contents`, the
desktop entry through desktop-file-validate, the polkit action, the icons, the copyright file,
and the packaged `trelm` refusing every test option. `--deb PATH` checks a package already made."""
import argparse
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
import xml.etree.ElementTree as ElementTree

REPO = None
DEB = None
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


def fields(deb):
    info = subprocess.run(["dpkg-deb", "--field", deb], check=True, capture_output=True, text=True).stdout
    result, name = {}, None
    for line in info.splitlines():
        if line.startswith(" ") and name:
            result[name] += "\n" + line
        else:
            name, _, value = line.partition(":")
            result[name] = value.strip()
    return result


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "root")
        subprocess.run(["dpkg-deb", "-x", DEB, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, relative):
        return os.path.join(self.root, relative)

    def test_fields(self):
        f = fields(DEB)
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                              text=True).stdout.strip()
        self.assertEqual(f["Package"], "trelm")
        self.assertEqual(f["Version"], "0.3.0")
        self.assertEqual(f["Architecture"], arch)
        self.assertIn("Trelm", f["Maintainer"])
        self.assertEqual(f["Recommends"], "pkexec")
        for library in ("libwebkit2gtk-4.1-0", "libsodium23", "libcurl4", "libsqlite3-0", "libc6"):
            self.assertIn(library, f["Depends"])
        self.assertTrue(f["Description"].startswith("Bibliothèque personnelle pour parcourir et lancer ses jeux Steam"))
        subprocess.run(["dpkg-deb", "--info", DEB], check=True, capture_output=True)

    def test_contents(self):
        listing = subprocess.run(["dpkg-deb", "--contents", DEB], check=True, capture_output=True,
                                 text=True).stdout
        entries = {}
        for line in listing.splitlines():
            parts = line.split()
            entries[parts[-1].lstrip(".")] = (parts[0], parts[1])
        expected = ["/usr/bin/trelm", "/usr/lib/trelm/trelm-install-update",
                    "/usr/share/polkit-1/actions/app.trelm.install-update.policy",
                    "/usr/share/applications/trelm.desktop", "/usr/share/doc/trelm/copyright"]
        expected += ["/usr/share/icons/hicolor/%dx%d/apps/trelm.png" % (s, s) for s in ICON_SIZES]
        for path in expected:
            self.assertIn(path, entries)
            self.assertEqual(entries[path][1], "root/root", path)
        self.assertTrue(entries["/usr/bin/trelm"][0].startswith("-rwxr-xr-x"))
        extensions = [p for p in entries if p.startswith("/usr/lib/trelm/webext/") and p.endswith(".so")]
        self.assertEqual(len(extensions), 1, "the web extension beside the install tool")
        for test_program in ("trelm-headless", "trelm-test-window"):
            self.assertFalse([p for p in entries if p.endswith("/" + test_program)], test_program)

    def test_desktop_entry(self):
        desktop = self.path("usr/share/applications/trelm.desktop")
        done = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout.strip(), "", "no warnings either")
        with open(desktop, encoding="utf-8") as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual((entry["Type"], entry["Name"], entry["Exec"], entry["Icon"]),
                         ("Application", "Trelm", "trelm", "trelm"))
        self.assertEqual(entry["Comment"], "Bibliothèque personnelle pour parcourir et lancer ses jeux Steam")
        self.assertIn("Game", entry["Categories"].split(";"))

    def test_polkit_action(self):
        tree = ElementTree.parse(self.path("usr/share/polkit-1/actions/app.trelm.install-update.policy"))
        action = tree.getroot().find("action")
        self.assertIn("Trelm", action.findtext("message"))
        annotations = {a.get("key"): a.text for a in action.findall("annotate")}
        self.assertEqual(annotations["org.freedesktop.policykit.exec.path"], "/usr/lib/trelm/trelm-install-update")
        self.assertEqual(action.findtext("defaults/allow_active"), "auth_admin")

    def test_icons_and_copyright(self):
        for size in ICON_SIZES:
            with open(self.path("usr/share/icons/hicolor/%dx%d/apps/trelm.png" % (size, size)), "rb") as f:
                png = f.read()
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", png[16:24]), (size, size))
            # The whole mark is drawn at every size: the rounded square covers most of the picture
            # (rows are written unfiltered by tools/draw_icon.py).
            start = png.index(b"IDAT")
            rows = zlib.decompress(png[start + 4:start + 4 + struct.unpack(">I", png[start - 4:start])[0]])
            alpha = [rows[y * (size * 4 + 1) + 1 + x * 4 + 3] for y in range(size) for x in range(size)]
            self.assertGreater(sum(1 for a in alpha if a == 255), size * size * 3 // 4, size)
        with open(self.path("usr/share/doc/trelm/copyright"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("SIL OPEN FONT LICENSE Version 1.1", text)
        self.assertIn("Bricolage Grotesque", text)

    def test_packaged_program_refuses_test_options(self):
        trelm = self.path("usr/bin/trelm")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for option in (["--endpoints", "/dev/null"], ["--vault", "memory"], ["--update-pubkey", "x"],
                       ["--installer-log", "/tmp/x"], ["--save-answer", "cancel"], ["--opener-log", "/tmp/x"]):
            with self.subTest(option[0]):
                done = subprocess.run([trelm, *option], capture_output=True, text=True, timeout=30, env=env)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("option inconnue", done.stderr)

    def test_install_tool_refuses_bad_arguments(self):
        tool = self.path("usr/lib/trelm/trelm-install-update")
        for args in ([], ["relative.deb", "0" * 64], ["/tmp/x.deb", "pas-une-empreinte"]):
            with self.subTest(args):
                done = subprocess.run([tool, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)


    @unittest.skipUnless(os.geteuid() == 0, "the install tool runs as root only")
    def test_install_tool_installs_nothing_it_did_not_check(self):
        sys.path.insert(0, os.path.join(REPO, "tests", "headless"))
        from fake_update import build_deb
        tool = self.path("usr/lib/trelm/trelm-install-update")
        trelm = os.path.join(self.tmp.name, "trelm.deb")
        with open(trelm, "wb") as f:
            f.write(build_deb(self.tmp.name))
        other = os.path.join(self.tmp.name, "autre.deb")
        with open(other, "wb") as f:
            f.write(build_deb(self.tmp.name, package="autre"))
        link = os.path.join(self.tmp.name, "link.deb")
        os.symlink(trelm, link)

        def digest(path):
            with open(path, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()

        def leftovers():
            return sorted(n for n in os.listdir("/var/tmp") if n.startswith("trelm-update-"))

        before = leftovers()
        # (reason, package, SHA-256, exit status): each stops before apt-get is run
        cases = [
            ("swapped since the check", trelm, digest(other), 3),
            ("another package", other, digest(other), 4),
            ("a link", link, digest(trelm), 1),
        ]
        for reason, package, sha, status in cases:
            with self.subTest(reason):
                done = subprocess.run([tool, package, sha], capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn("trelm-install-update", done.stderr)
        self.assertEqual(leftovers(), before, "the root copies are removed")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--deb")
    parser.add_argument("--build-dir", help="package the programs of this build tree instead of a Release build")
    options, rest = parser.parse_known_args()
    REPO = options.repo
    if options.deb:
        DEB = options.deb
    else:
        env = dict(os.environ)
        if options.build_dir:
            env["TRELM_PACKAGE_BUILD_DIR"] = options.build_dir
        made = subprocess.run([os.path.join(REPO, "scripts", "package")], check=True, capture_output=True,
                              text=True, env=env)
        DEB = made.stdout.strip().splitlines()[-1]
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
