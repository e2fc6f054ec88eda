#!/usr/bin/env python3
"""The update road for real, as root on Debian: package A (scripts/package's output) is installed
with apt-get; package B is A's files packed again with a newer version and signed with the test
build's release key. The test shell of the same build checks the loopback feed, downloads B,
verifies it and hands it over; the packaged install tool is then run on what the program handed
over, through pkexec as Trelm runs it (a system bus and polkitd are started for the test when none
runs; without pkexec, directly as root), and installs B. A package signed by another key, and a
package swapped in the person's folder after the program's check, install nothing and leave A in
place. The package is purged at the end whatever happened.

`--deb` is A, `--release-key` the test build's secret minisign key, `--headless` that build's
test shell."""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

REPO = DEB = KEY = None
TOOL = "/usr/lib/trelm/trelm-install-update"
POLKITD = "/usr/lib/polkit-1/polkitd"
SYSTEM_BUS = "/run/dbus/system_bus_socket"
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
""" % SYSTEM_BUS


class Polkit:
    """pkexec as Trelm runs it: the machine's system bus when one answers, else a bus and polkitd
    started here for the test and stopped by `close`. `way` says which; `prefix` is [] when
    pkexec cannot be used."""

    def __init__(self, folder):
        self.processes = []
        self.prefix = []
        if not os.access("/usr/bin/pkexec", os.X_OK) or not os.access(POLKITD, os.X_OK) or \
                not shutil.which("dbus-daemon"):
            self.way = "directly as root: pkexec or polkitd is not installed"
            return
        if not os.path.exists(SYSTEM_BUS):
            config = os.path.join(folder, "system-bus.conf")
            with open(config, "w") as f:
                f.write(BUS_CONFIG)
            os.makedirs(os.path.dirname(SYSTEM_BUS), exist_ok=True)
            self.processes.append(subprocess.Popen(["dbus-daemon", "--nofork", "--config-file", config],
                                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self.wait(lambda: os.path.exists(SYSTEM_BUS))
            self.processes.append(subprocess.Popen([POLKITD, "--no-debug"], stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
        if self.wait(self.authorised):
            self.prefix = ["pkexec"]
            self.way = "through pkexec" + (", with a system bus and polkitd started by the test"
                                           if self.processes else ", on the machine's system bus")
        else:
            self.way = "directly as root: pkexec was not authorised here"

    @staticmethod
    def authorised():
        try:
            return subprocess.run(["pkexec", "/bin/true"], capture_output=True, timeout=10).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    @staticmethod
    def wait(condition):
        for _ in range(50):
            if condition():
                return True
            time.sleep(0.1)
        return False

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            process.wait(timeout=30)
        if self.processes and os.path.exists(SYSTEM_BUS):
            os.remove(SYSTEM_BUS)


def skip_reason():
    if os.geteuid() != 0:
        return "installing a package needs root"
    if not os.path.exists("/etc/debian_version") or not shutil.which("apt-get"):
        return "not a Debian system"
    if not KEY or not os.path.isfile(KEY):
        return "the build has no test release key (scripts/test makes one)"
    if installed_version() is not None:
        return "trelm is already installed on this machine and is left alone"
    return None


def installed_version():
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "trelm"], capture_output=True, text=True)
    if done.returncode != 0 or not done.stdout.startswith("install ok installed"):
        return None
    return done.stdout.split()[-1]


def apt(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.run(["apt-get", "-qq", "-o", "DPkg::Lock::Timeout=120", *args], capture_output=True,
                          text=True, env=env, timeout=600)


def sign(key, path, version):
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-x", path + ".sig",
                    "-t", "version:%s file:%s" % (version, os.path.basename(path))], check=True, capture_output=True)
    with open(path + ".sig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def repack(deb, folder, version, touch=None):
    """deb's files and control packed again with another version (and one file changed)."""
    raw = os.path.join(folder, "raw-" + version + ("-changed" if touch else ""))
    subprocess.run(["dpkg-deb", "-R", deb, raw], check=True)
    control = os.path.join(raw, "DEBIAN", "control")
    with open(control) as f:
        lines = [("Version: " + version) if line.startswith("Version:") else line for line in f.read().splitlines()]
    with open(control, "w") as f:
        f.write("\n".join(lines) + "\n")
    if touch:
        with open(os.path.join(raw, touch), "ab") as f:
            f.write(b"\n")
        os.remove(os.path.join(raw, "DEBIAN", "md5sums"))
    out = os.path.join(folder, "trelm_%s.deb" % version + (".changed" if touch else ""))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", raw, out], check=True, capture_output=True)
    shutil.rmtree(raw)
    return out


def copies_left():
    return sorted(n for n in os.listdir("/var/tmp") if n.startswith("trelm-update-"))


class RealInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        sys.path.insert(0, os.path.join(REPO, "tests", "headless"))
        import test_update
        from fake_update import FakeUpdateHost, Signer
        cls.update = test_update
        cls.tmp = tempfile.TemporaryDirectory()
        fields = subprocess.run(["dpkg-deb", "--field", DEB, "Version"], check=True, capture_output=True,
                                text=True).stdout.strip()
        cls.a = fields
        major, minor, patch = (int(n) for n in cls.a.split("."))
        cls.b = "%d.%d.%d" % (major, minor, patch + 1)
        cls.b_deb = repack(DEB, cls.tmp.name, cls.b)
        cls.swapped_deb = repack(DEB, cls.tmp.name, cls.b, touch="usr/share/doc/trelm/copyright")
        cls.signature = sign(KEY, cls.b_deb, cls.b)
        cls.other = Signer(cls.tmp.name)
        with open(cls.b_deb, "rb") as f:
            cls.b_bytes = f.read()
        cls.other_signature = cls.other.sign(cls.b_bytes, "version:%s" % cls.b)
        cls.host = FakeUpdateHost()
        cls.host.package = (200, cls.b_bytes, None)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.tmp.cleanup()

    def shell(self, home):
        return self.update.Shell(home, self.host.feed_url(), "--installer-log", os.path.join(home, "installs.log"))

    def hand_over(self, signature):
        """The program's side: check, download, verify, write; what it hands to the install tool."""
        self.host.publish(self.b, signature)
        home = tempfile.mkdtemp(dir=self.tmp.name)
        shell = self.shell(home)
        found = shell.call("check_app_update")
        self.assertEqual((found["kind"], found["version"]), ("available", self.b), found)
        shell.send("install_app_update", {"version": self.b, "onEvent": self.update.CHANNEL})
        status, rest, stderr = shell.close()
        log = os.path.join(home, "installs.log")
        if not os.path.exists(log):
            return home, None, rest.decode() + stderr
        self.assertEqual(status, 0, stderr)
        with open(log) as f:
            record = json.loads(f.read().splitlines()[-1])
        return home, record, ""

    def tool(self, record):
        return subprocess.run([*self.polkit.prefix, TOOL, record["package"], record["signature"], record["version"]],
                              capture_output=True, text=True, timeout=600)

    def test_the_road(self):
        before = copies_left()
        try:
            done = apt("install", "-y", "--no-install-recommends", DEB)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(installed_version(), self.a)
            self.assertTrue(os.access(TOOL, os.X_OK))
            # After the installation, so polkitd reads the package's action when it starts.
            self.polkit = Polkit(self.tmp.name)
            print("install tool run " + self.polkit.way, file=sys.stderr, flush=True)

            # Signed by another key: the program refuses it, and so does the tool when handed it.
            home, record, output = self.hand_over(self.other_signature)
            self.assertIsNone(record, "refused before any hand-over")
            self.assertIn("updateSignature", output)
            with open(os.path.join(home, "other.deb"), "wb") as f:
                f.write(self.b_bytes)
            with open(os.path.join(home, "other.minisig"), "w") as f:
                f.write(self.other_signature)
            refused = self.tool({"package": os.path.join(home, "other.deb"),
                                 "signature": os.path.join(home, "other.minisig"), "version": self.b})
            self.assertEqual(refused.returncode, 3, refused.stderr)
            self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)
            self.assertEqual(installed_version(), self.a, "A still there")

            # Swapped in the person's folder after the program's check: nothing installed.
            home, record, _ = self.hand_over(self.signature)
            shutil.copyfile(self.swapped_deb, record["package"])
            refused = self.tool(record)
            self.assertEqual(refused.returncode, 3, refused.stderr)
            self.assertIn("rien n’est installé", refused.stderr)
            self.assertEqual(installed_version(), self.a, "A still there")

            # The release itself: installed, and the next start reads the pending record.
            home, record, _ = self.hand_over(self.signature)
            installed = self.tool(record)
            self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
            self.assertEqual(installed.stderr, "")
            self.assertEqual(installed_version(), self.b)
            shell = self.shell(home)
            # B holds A's build, whose program still names A's version: the Part's "not installed"
            # answer for that program, with both versions.
            self.assertEqual(shell.call("get_app_update_status")["lastInstall"],
                             {"kind": "notInstalled", "version": self.b, "current": self.a})
            shell.close()
            self.assertEqual(copies_left(), before, "the tool leaves no copy behind")
        finally:
            if hasattr(self, "polkit"):
                self.polkit.close()
            purged = apt("purge", "-y", "trelm")
            self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
            self.assertIsNone(installed_version())
            self.assertFalse(os.path.exists(TOOL))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--deb", required=True)
    parser.add_argument("--headless", required=True)
    parser.add_argument("--release-key", default="")
    options, rest = parser.parse_known_args()
    REPO, DEB, KEY = options.repo, os.path.abspath(options.deb), options.release_key
    sys.path.insert(0, os.path.join(REPO, "tests", "headless"))
    import test_update  # noqa: E402
    test_update.HEADLESS = os.path.abspath(options.headless)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
