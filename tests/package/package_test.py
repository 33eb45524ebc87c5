"""The deb and rpm packages, made by scripts/package from the test build's programs of each package
type and signed with the build's test key pair: their files and modes, the linters, the deb's
dependencies on this machine, the packaged program in its window, and the signatures."""

import glob
import json
import os
import re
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

# The relationships of each package. The libraries are Debian 12's (dpkg-shlibdeps and rpm's finder
# name them by package and by soname); a library linked or dropped changes them.
DEB_DEPENDS = {
    "pkexec | policykit-1",
    "libbrotli1", "libc6", "libcurl4", "libfmt9", "libgcc-s1", "libgdk-pixbuf-2.0-0", "libglib2.0-0",
    "libgtk-3-0", "libhidapi-hidraw0", "libicu72", "libjavascriptcoregtk-4.1-0", "libsdbus-c++1",
    "libsodium23", "libsoup-3.0-0", "libssl3", "libstdc++6", "libudev1", "libusb-1.0-0", "libwayland-client0",
    "libwebkit2gtk-4.1-0", "libxcb1", "zlib1g",
}
DEB_RECOMMENDS = "libayatana-appindicator3-1"
# /bin/sh for the scriptlets, polkit for pkexec, then the libraries and rpm's own features.
RPM_REQUIRES = {"/bin/sh", "polkit"} | {f"{lib}()(64bit)" for lib in (
    "libbrotlidec.so.1", "libc.so.6", "libcrypto.so.3", "libcurl.so.4", "libfmt.so.9", "libgcc_s.so.1", "libgdk-3.so.0",
    "libgdk_pixbuf-2.0.so.0", "libgio-2.0.so.0", "libglib-2.0.so.0", "libgobject-2.0.so.0",
    "libgtk-3.so.0", "libhidapi-hidraw.so.0", "libicuuc.so.72", "libjavascriptcoregtk-4.1.so.0",
    "libm.so.6", "libsdbus-c++.so.1", "libsodium.so.23", "libsoup-3.0.so.0", "libstdc++.so.6",
    "libudev.so.1", "libusb-1.0.so.0", "libwayland-client.so.0", "libwebkit2gtk-4.1.so.0",
    "libxcb.so.1", "libz.so.1")} | {
    "rpmlib(CompressedFileNames) <= 3.0.4-1", "rpmlib(FileDigests) <= 4.6.0-1",
    "rpmlib(PayloadFilesHavePrefix) <= 4.0-1", "rtld(GNU_HASH)"}
RPM_RECOMMENDS = "libayatana-appindicator-gtk3"


def package_names(field):
    """The alternatives of a Depends field, each without its version: {"libc6", "pkexec | policykit-1"}."""
    names = set()
    for entry in field.split(","):
        names.add(" | ".join(alt.split("(")[0].strip() for alt in entry.split("|")))
    return names


def run_script(script, argument, udevadm_exit):
    """Runs a maintainer script text with `argument` under /bin/sh, with a udevadm in PATH that logs
    its arguments and ends with `udevadm_exit` (None: no udevadm at all). (exit code, [udevadm calls])."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "script")
        with open(path, "w") as f:
            f.write(script)
        log = os.path.join(folder, "calls")
        bin_dir = os.path.join(folder, "bin")
        os.mkdir(bin_dir)
        if udevadm_exit is not None:
            with open(os.path.join(bin_dir, "udevadm"), "w") as f:
                f.write(f'#!/bin/sh\necho "$*" >> {log}\nexit {udevadm_exit}\n')
            os.chmod(os.path.join(bin_dir, "udevadm"), 0o755)
        done = subprocess.run(["/bin/sh", path, argument], env={"PATH": bin_dir}, capture_output=True,
                              text=True, timeout=60)
        calls = []
        if os.path.exists(log):
            with open(log) as f:
                calls = f.read().splitlines()
        return done.returncode, calls


# What the scripts ask of udev: after install, the rules loaded and applied to the keyboards' hidraw
# nodes and to the USB devices of the keyboards and bootloaders already plugged in; after removal,
# the rules dropped.
RELOAD = ["control --reload-rules"]
APPLY = RELOAD + [
    "trigger --action=change --subsystem-match=hidraw",
    "trigger --action=change --subsystem-match=usb --attr-match=idVendor=2e8b",
    "trigger --action=change --subsystem-match=usb --attr-match=idVendor=16c0 --attr-match=idProduct=0478",
    "trigger --action=change --subsystem-match=usb --attr-match=idVendor=0483 --attr-match=idProduct=df11",
]
# (package type, script, argument, the udevadm calls)
SCRIPT_CASES = [
    ("deb", "postinst", "configure", APPLY),
    ("deb", "postinst", "abort-upgrade", []),
    ("deb", "postrm", "remove", RELOAD),
    ("deb", "postrm", "purge", RELOAD),
    ("deb", "postrm", "upgrade", []),
    ("rpm", "postinst", "1", APPLY),
    ("rpm", "postinst", "2", APPLY),
    ("rpm", "postrm", "0", RELOAD),
    ("rpm", "postrm", "1", []),
]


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


def hardening(program):
    """What readelf finds of the distributions' hardening in `program`: its ELF type, whether its
    relocations are bound at start (BIND_NOW) and read-only after (GNU_RELRO), whether it is a
    position-independent executable, its stack's permissions, and the fortified C library calls it
    imports (__memcpy_chk ...)."""
    found = {}
    for option in ("-hW", "-dW", "-lW", "--dyn-syms"):
        code, found[option] = run(["readelf", "-W", option, program])
        if code != 0:
            raise AssertionError(f"readelf {option} {program}: {found[option]}")
    dynamic = found["-dW"]
    flags = " ".join(m.group(2) for m in re.finditer(r"\((FLAGS|FLAGS_1)\)\s+(?:Flags:)?(.*)", dynamic))
    # GNU_STACK's offset, addresses and sizes, then its flags and alignment.
    stack = re.search(r"^\s*GNU_STACK\s+(?:0x[0-9a-f]+\s+){5}([RWE ]+?)\s+\S+$", found["-lW"], re.M)
    imported = set()
    for line in found["--dyn-syms"].splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            imported.add(fields[7].split("@")[0])
    return {
        "type": re.search(r"^\s*Type:\s+(\S+)", found["-hW"], re.M).group(1),
        "bind_now": "BIND_NOW" in flags.split() or "NOW" in flags.split(),
        "pie": "PIE" in flags.split(),
        "relro": re.search(r"^\s*GNU_RELRO\s", found["-lW"], re.M) is not None,
        "stack": stack.group(1).strip() if stack else None,
        "fortified": sorted(name for name in imported if name.endswith("_chk")),
    }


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
        # Both unpacked: files under roots/TYPE, the deb's control files under control/.
        cls.roots = {t: os.path.join(cls.out, "roots", t) for t in ("deb", "rpm")}
        for t in ("deb", "rpm"):
            os.makedirs(cls.roots[t])
        control = os.path.join(cls.out, "control")
        for args in (["dpkg-deb", "-x", cls.deb, cls.roots["deb"]], ["dpkg-deb", "-e", cls.deb, control],
                     ["sh", "-c", 'rpm2cpio "$0" | cpio -idm --quiet', cls.rpm]):
            code, text = run(args, cwd=cls.roots["rpm"])
            if code != 0:
                raise AssertionError(f"{args}: {text}")
        cls.scripts = {"deb": {}, "rpm": {}}
        for name in ("postinst", "postrm"):
            with open(os.path.join(control, name)) as f:
                cls.scripts["deb"][name] = f.read()
        for name, tag in (("postinst", "POSTIN"), ("postrm", "POSTUN")):
            code, text = run(["rpm", "-qp", "--qf", f"%{{{tag}}}", cls.rpm])
            cls.scripts["rpm"][name] = text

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

    def test_rules_as_in_source(self):
        with open(os.path.join(SOURCE, "udev", "50-norvik.rules")) as f:
            rules = f.read()
        for kind, root in self.roots.items():
            with self.subTest(kind=kind):
                with open(os.path.join(root, "usr/lib/udev/rules.d/50-norvik.rules")) as f:
                    self.assertEqual(f.read(), rules)

    def test_relationships(self):
        fields = {}
        for field in ("Depends", "Recommends"):
            code, fields[field] = run(["dpkg-deb", "-f", self.deb, field])
            self.assertEqual(code, 0, fields[field])
        self.assertEqual(package_names(fields["Depends"]), DEB_DEPENDS)
        self.assertEqual(fields["Recommends"], DEB_RECOMMENDS)
        code, requires = run(["rpm", "-qp", "--requires", self.rpm])
        self.assertEqual(code, 0, requires)
        # The libraries' symbol versions aside (libc.so.6(GLIBC_2.34)(64bit)): they follow which
        # functions the compiler happened to call.
        self.assertEqual({r for r in requires.splitlines() if not re.search(r"\.so[.\d]*\([^)]", r)},
                         RPM_REQUIRES)
        code, recommends = run(["rpm", "-qp", "--recommends", self.rpm])
        self.assertEqual((code, recommends), (0, RPM_RECOMMENDS))
        # Not relocatable: the udev rules' folder is fixed.
        code, prefixes = run(["rpm", "-qp", "--qf", "%{PREFIXES}", self.rpm])
        self.assertEqual((code, prefixes), (0, "(none)"))

    def test_maintainer_scripts(self):
        for kind, name, argument, calls in SCRIPT_CASES:
            script = self.scripts[kind][name]
            with self.subTest(kind=kind, script=name, argument=argument):
                self.assertEqual(run_script(script, argument, 0), (0, calls))
                # Without udev running (a container) the calls fail; without udevadm there are none:
                # the install goes on either way.
                self.assertEqual(run_script(script, argument, 1), (0, calls))
                self.assertEqual(run_script(script, argument, None), (0, []))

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

    def test_packaged_program_is_hardened(self):
        for kind, root in self.roots.items():
            with self.subTest(kind=kind):
                found = hardening(os.path.join(root, "usr/bin/corvane"))
                # Which calls the compiler fortifies follows the code: at least one.
                self.assertEqual({**found, "fortified": bool(found["fortified"])},
                                 {"type": "DYN", "bind_now": True, "pie": True, "relro": True, "stack": "RW",
                                  "fortified": True}, found)

    def test_packaged_program_opens_its_window(self):
        root = self.roots["deb"]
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
