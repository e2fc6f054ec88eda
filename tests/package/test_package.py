#!/usr/bin/env python3
"""The Debian package as scripts/package makes it: lintian's verdict, `dpkg-deb --info` and
`--contents`, md5sums, the hardening of every program, the manual page, the changelog, the
AppStream record through appstreamcli, the desktop entry through desktop-file-validate, the
polkit action, the icons, the copyright file, and the packaged `trelm` refusing every test option.
`--deb PATH` checks a package already made."""
import argparse
import gzip
import hashlib
import os
import re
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
# lintian's spelling list is English: French words of the program's messages ("invalide",
# "existant") and words cut out of the embedded page meet it.
KEPT_INFO_TAGS = {"spelling-error-in-binary"}
PROGRAMS = ("usr/bin/trelm", "usr/lib/trelm/trelm-install-update")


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
        self.assertEqual(f["Section"], "utils")
        for library in ("libwebkit2gtk-4.1-0", "libsodium23", "libcurl4", "libsqlite3-0", "libc6"):
            self.assertIn(library, f["Depends"])
        self.assertTrue(f["Description"].startswith("Bibliothèque personnelle pour parcourir et lancer ses jeux Steam"))
        for line in f["Description"].splitlines():
            self.assertLessEqual(len(line), 80, line)
        subprocess.run(["dpkg-deb", "--info", DEB], check=True, capture_output=True)

    def test_lintian(self):
        done = subprocess.run(["lintian", "--allow-root", "--display-info", DEB], capture_output=True, text=True,
                              timeout=600)
        tags = [line for line in done.stdout.splitlines() if re.match(r"^[EWIPXON]: ", line)]
        self.assertEqual([t for t in tags if t[0] in "EW"], [], done.stdout + done.stderr)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        kept = sorted({t.split()[2] for t in tags if t[0] == "I"})
        self.assertLessEqual(set(kept), KEPT_INFO_TAGS, kept)

    def test_contents(self):
        listing = subprocess.run(["dpkg-deb", "--contents", DEB], check=True, capture_output=True,
                                 text=True).stdout
        entries = {}
        for line in listing.splitlines():
            parts = line.split()
            entries[parts[-1].lstrip(".")] = (parts[0], parts[1])
        expected = ["/usr/bin/trelm", "/usr/lib/trelm/trelm-install-update",
                    "/usr/share/polkit-1/actions/app.trelm.install-update.policy",
                    "/usr/share/applications/trelm.desktop", "/usr/share/doc/trelm/copyright",
                    "/usr/share/doc/trelm/changelog.gz", "/usr/share/man/man1/trelm.1.gz",
                    "/usr/share/metainfo/app.trelm.Trelm.metainfo.xml"]
        expected += ["/usr/share/icons/hicolor/%dx%d/apps/trelm.png" % (s, s) for s in ICON_SIZES]
        for path in expected:
            self.assertIn(path, entries)
            self.assertEqual(entries[path][1], "root/root", path)
        self.assertTrue(entries["/usr/bin/trelm"][0].startswith("-rwxr-xr-x"))
        extensions = [p for p in entries if p.startswith("/usr/lib/trelm/webext/") and p.endswith(".so")]
        self.assertEqual(len(extensions), 1, "the web extension beside the install tool")
        for test_program in ("trelm-headless", "trelm-test-window"):
            self.assertFalse([p for p in entries if p.endswith("/" + test_program)], test_program)

    def test_md5sums(self):
        control = os.path.join(self.tmp.name, "control")
        subprocess.run(["dpkg-deb", "-e", DEB, control], check=True)
        with open(os.path.join(control, "md5sums")) as f:
            sums = dict(reversed(line.rstrip("\n").split("  ", 1)) for line in f)
        files = sorted(os.path.relpath(os.path.join(d, n), self.root) for d, _, names in os.walk(self.root)
                       for n in names)
        self.assertEqual(sorted(sums), files)
        for path, digest in sums.items():
            with open(self.path(path), "rb") as f:
                self.assertEqual(hashlib.md5(f.read()).hexdigest(), digest, path)

    def test_hardening(self):
        extension = [os.path.join(d, n) for d, _, names in os.walk(self.path("usr/lib/trelm/webext")) for n in names]
        for program in [self.path(p) for p in PROGRAMS] + extension:
            with self.subTest(os.path.basename(program)):
                headers = subprocess.run(["readelf", "-W", "-h", "-l", "-d", program], check=True,
                                         capture_output=True, text=True).stdout
                self.assertIn("DYN (", headers, "position-independent")
                self.assertIn("GNU_RELRO", headers)
                self.assertRegex(headers, r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\).*NOW")
                if program in extension:
                    continue  # it makes no call that fortification changes
                symbols = subprocess.run(["readelf", "-W", "--dyn-syms", program], check=True,
                                         capture_output=True, text=True).stdout
                self.assertRegex(symbols, r"__\w+_chk@", "fortified calls")

    def test_manual_page_and_changelog(self):
        with gzip.open(self.path("usr/share/man/man1/trelm.1.gz"), "rt", encoding="utf-8") as f:
            page = f.read()
        for section in ("NOM", "SYNOPSIS", "DESCRIPTION", "FICHIERS", "ENVIRONNEMENT"):
            self.assertIn(".SH " + section, page)
        self.assertIn("XDG_DATA_HOME/trelm/trelm.db", page)
        done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", self.path("usr/share/man/man1/trelm.1.gz")],
                              capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "", "groff finds nothing to warn about")
        with gzip.open(self.path("usr/share/doc/trelm/changelog.gz"), "rt", encoding="utf-8") as f:
            first = f.readline()
        self.assertTrue(first.startswith("trelm (%s) " % fields(DEB)["Version"]), first)

    def test_appstream_record(self):
        record = self.path("usr/share/metainfo/app.trelm.Trelm.metainfo.xml")
        done = subprocess.run(["appstreamcli", "validate", "--no-net", "--no-color", record], capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Validation was successful", done.stdout)
        root = ElementTree.parse(record).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        self.assertEqual(root.findtext("id"), "app.trelm.Trelm")
        self.assertEqual(root.findtext("name"), "Trelm")
        self.assertEqual(root.findtext("summary"), "Bibliothèque personnelle pour parcourir et lancer ses jeux Steam")
        self.assertEqual(root.find("launchable").get("type"), "desktop-id")
        self.assertTrue(os.path.exists(self.path("usr/share/applications/" + root.findtext("launchable"))))
        self.assertEqual(root.find("content_rating").get("type"), "oars-1.1")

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
        for args in ([], ["/tmp/x.deb", "/tmp/x.minisig"], ["relative.deb", "/tmp/x.minisig", "0.4.0"],
                     ["/tmp/x.deb", "/tmp/x.minisig", "0.4.0 ; x"], ["/tmp/x.deb", "/tmp/x.minisig", "0.4.0", "clé"]):
            with self.subTest(args):
                done = subprocess.run([tool, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("trelm-install-update : "), done.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--deb")
    options, rest = parser.parse_known_args()
    REPO = options.repo
    if options.deb:
        DEB = options.deb
    else:
        made = subprocess.run([os.path.join(REPO, "scripts", "package")], check=True, capture_output=True, text=True)
        DEB = made.stdout.strip().splitlines()[-1]
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
