"""The deb and rpm packages, made by scripts/package from the test build's programs of each package
type and signed with the build's test key pair: their files and modes, the linters, the deb's
dependencies on this machine, the packaged program in its window, and the signatures."""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from corvane_e2e import IDENTIFIER, Program  # noqa: E402

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ["CORVANE_BUILD_DIR"]
KEY_DIR = os.environ["CORVANE_UPDATE_KEY_DIR"]
VERIFY = os.environ["CORVANE_VERIFY_SIGNATURE"]
VERSION = os.environ["CORVANE_VERSION"]
ICON_SIZES = ["16x16", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"]

# Every file of both packages with its mode.
FILES = sorted(
    [("/usr/bin/corvane", 0o755),
     (f"/usr/share/applications/{IDENTIFIER}.desktop", 0o644),
     ("/usr/lib/udev/rules.d/50-norvik.rules", 0o644),
     ("/usr/share/doc/corvane/copyright", 0o644),
     ("/usr/share/doc/corvane/changelog.gz", 0o644)] +
    [(f"/usr/share/icons/hicolor/{s}/apps/{IDENTIFIER}.png", 0o644) for s in ICON_SIZES])


def run(args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, timeout=kw.pop("timeout", 300), **kw)
    return done.returncode, (done.stdout + done.stderr).strip()


def mode_of(text):
    """The permission bits of an `ls -l` mode text such as -rwxr-xr-x."""
    bits = 0
    for i, c in enumerate(text[1:10]):
        if c != "-":
            bits |= 1 << (8 - i)
    return bits


def regular_files(listing, path_column):
    """(path, mode) of the regular files of a `dpkg-deb --contents` or `rpm -qlvp` listing."""
    found = []
    for line in listing.splitlines():
        fields = line.split()
        if fields and fields[0].startswith("-"):
            found.append(("/" + fields[path_column].lstrip("./"), mode_of(fields[0])))
    return sorted(found)


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="corvane-packages-")
        notes = os.path.join(cls.out, "notes.md")
        with open(notes, "w") as f:
            f.write("Test notes.\n")
        code, text = run([os.path.join(SOURCE, "scripts", "package"), "--from-build", BUILD,
                          "--key", os.path.join(KEY_DIR, "update.key"), "--notes", notes,
                          "--url", "https://example.test/files", "--out", cls.out], timeout=600)
        if code != 0:
            shutil.rmtree(cls.out, ignore_errors=True)
            raise AssertionError(text)
        cls.deb = glob.glob(os.path.join(cls.out, "corvane_*.deb"))[0]
        cls.rpm = glob.glob(os.path.join(cls.out, "corvane-*.rpm"))[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def test_files_and_modes(self):
        code, listing = run(["dpkg-deb", "--contents", self.deb])
        self.assertEqual(code, 0, listing)
        self.assertEqual(regular_files(listing, 5), FILES)
        code, listing = run(["rpm", "-qlvp", self.rpm])
        self.assertEqual(code, 0, listing)
        self.assertEqual(regular_files(listing, 8), FILES)

    def test_linters_find_no_error(self):
        code, report = run(["lintian", "--no-tag-display-limit", self.deb])
        self.assertEqual([l for l in report.splitlines() if l.startswith("E:")], [], report)
        # no-signature: the rpm carries no OpenPGP signature of rpm's own; like the deb it is signed
        # by the minisign signature beside it, which the program checks before installing.
        code, report = run(["rpmlint", self.rpm])
        errors = [l for l in report.splitlines() if ": E: " in l and not l.endswith(": E: no-signature")]
        self.assertEqual(errors, [], report)

    def test_deb_resolves_here(self):
        code, report = run(["apt-get", "install", "--simulate", self.deb])
        self.assertEqual(code, 0, report)
        self.assertIn("Inst corvane", report)

    def test_feed_and_signatures(self):
        pub = os.path.join(KEY_DIR, "update.pub")
        for package, kind in ((self.deb, "deb"), (self.rpm, "rpm")):
            with open(glob.glob(os.path.join(self.out, "feed", f"linux-*-{kind}.json"))[0]) as f:
                feed = json.load(f)
            with open(package + ".sig") as f:
                signature = f.read().strip()
            self.assertEqual(feed, {"version": VERSION, "notes": "Test notes.",
                                    "url": "https://example.test/files/" + os.path.basename(package),
                                    "signature": signature})
            code, text = run(["minisign", "-V", "-p", pub, "-m", package])
            self.assertEqual(code, 0, text)
            code, text = run([VERIFY, pub, package, package + ".minisig"])
            self.assertEqual((code, text), (0, ""))
            # One byte flipped in the middle: both refuse.
            flipped = os.path.join(self.out, "flipped." + kind)
            with open(package, "rb") as f:
                data = bytearray(f.read())
            data[len(data) // 2] ^= 0x01
            with open(flipped, "wb") as f:
                f.write(data)
            code, text = run(["minisign", "-V", "-p", pub, "-m", flipped, "-x", package + ".minisig"])
            self.assertNotEqual(code, 0, text)
            code, text = run([VERIFY, pub, flipped, package + ".minisig"])
            self.assertEqual(code, 1, text)

    def test_packaged_program_opens_its_window(self):
        root = os.path.join(self.out, "root")
        code, text = run(["dpkg-deb", "-x", self.deb, root])
        self.assertEqual(code, 0, text)
        code, text = run(["desktop-file-validate", os.path.join(root, "usr/share/applications", IDENTIFIER + ".desktop")])
        self.assertEqual((code, text), (0, ""))
        program = Program("package_program", binary=os.path.join(root, "usr/bin/corvane"))
        try:
            program.start()
            self.assertEqual(program.invoke("app_version"), {"ok": True, "value": VERSION})
        finally:
            program.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
