"""The interface's npm packages in ui/node_modules are shared by every build folder and by the tests
that read them: scripts/ui-packages installs them only when they are missing or older than the lock
file, under a lock on the lock file, and a second build folder that finds them current leaves them
alone. The rule is checked with an npm that only records its calls; the build with the real one."""

import fcntl
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]
SCRIPT = os.path.join(SOURCE, "scripts", "ui-packages")

# An npm that logs its arguments and installs nothing but npm's record of an install. With
# STARTED_FD and GO_FD it first says that it started and waits to be let go on.
FAKE_NPM = """#!/bin/sh
echo "$*" >> "$NPM_LOG"
if [ -n "${STARTED_FD:-}" ]; then
  printf s >&"$STARTED_FD"
  head -c1 <&"$GO_FD" >/dev/null
fi
mkdir -p node_modules && touch node_modules/.package-lock.json
"""


class Folder:
    """A scratch interface folder with a lock file and the fake npm."""

    def __init__(self, scratch):
        self.path = os.path.join(scratch, "ui")
        os.mkdir(self.path)
        self.lock = os.path.join(self.path, "package-lock.json")
        self.record = os.path.join(self.path, "node_modules", ".package-lock.json")
        self.log = os.path.join(scratch, "npm.log")
        self.npm = os.path.join(scratch, "npm")
        with open(self.npm, "w") as f:
            f.write(FAKE_NPM)
        os.chmod(self.npm, 0o755)
        with open(self.lock, "w") as f:
            f.write("{}\n")
        os.utime(self.lock, (1000, 1000))

    def start(self, **env):
        return subprocess.Popen([SCRIPT, self.path], env={**os.environ, "NPM": self.npm, "NPM_LOG": self.log, **env},
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                pass_fds=[int(v) for k, v in env.items() if k.endswith("_FD")])

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()


class Rule(unittest.TestCase):
    def test_installs_only_when_missing_or_older_than_the_lock_file(self):
        # (name, node_modules/.package-lock.json's time or None for none, whether node_modules exists, installs)
        cases = [
            ("no node_modules", None, False, True),
            ("node_modules without npm's record (an install cut short)", None, True, True),
            ("record older than the lock file", 999, True, True),
            ("record as old as the lock file", 1000, True, False),
            ("record newer than the lock file", 2000, True, False),
        ]
        for name, record_time, folder_exists, installs in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                ui = Folder(scratch)
                if folder_exists:
                    os.mkdir(os.path.dirname(ui.record))
                if record_time is not None:
                    open(ui.record, "w").close()
                    os.utime(ui.record, (record_time, record_time))
                done = ui.start()
                out, _ = done.communicate(timeout=60)
                self.assertEqual(done.returncode, 0, out)
                self.assertEqual(ui.calls(), ["ci --no-audit --no-fund --loglevel=error"] if installs else [], out)

    def test_install_holds_the_lock_and_the_next_finds_the_packages_current(self):
        with tempfile.TemporaryDirectory() as scratch:
            ui = Folder(scratch)
            started_r, started_w = os.pipe()
            go_r, go_w = os.pipe()
            first = ui.start(STARTED_FD=str(started_w), GO_FD=str(go_r))
            os.close(started_w)
            os.close(go_r)
            try:
                # Empty when the script ended without starting npm.
                self.assertEqual(os.read(started_r, 1), b"s", "npm was not started")
                with open(ui.lock) as lock:
                    with self.assertRaises(BlockingIOError, msg="the lock file is not locked during the install"):
                        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            finally:
                os.write(go_w, b"g")
                os.close(go_w)
                os.close(started_r)
                out, _ = first.communicate(timeout=60)
            self.assertEqual(first.returncode, 0, out)
            second = ui.start()
            out, _ = second.communicate(timeout=60)
            self.assertEqual(second.returncode, 0, out)
            self.assertEqual(len(ui.calls()), 1, ui.calls())


def packages(modules):
    """What an install would replace: the folder itself, npm's record and every package in it, each by
    its inode and modification time. The tools' caches beside them (.vite, .cache), which a test
    running at the same time may create, are not the packages: their arrival alone changes the
    folder's own time, so that is left out."""
    def identity(path):
        st = os.stat(path)
        return st.st_ino, st.st_mtime_ns
    entries = {name: identity(os.path.join(modules, name))
               for name in os.listdir(modules) if not name.startswith(".") or name == ".package-lock.json"}
    return os.stat(modules).st_ino, entries


class SecondBuildFolder(unittest.TestCase):
    def test_configuring_and_building_the_interface_leaves_the_packages_alone(self):
        modules = os.path.join(SOURCE, "ui", "node_modules")
        record = os.path.join(modules, ".package-lock.json")
        lock = os.path.join(SOURCE, "ui", "package-lock.json")
        self.assertTrue(os.path.exists(record) and os.stat(record).st_mtime_ns >= os.stat(lock).st_mtime_ns,
                        "ui/node_modules is not current: build this tree first")
        before = packages(modules)
        with tempfile.TemporaryDirectory(dir=BUILD) as scratch:
            for command in (["cmake", "-S", SOURCE, "-B", scratch, "-G", "Ninja", "-DCORVANE_TESTS=OFF",
                             "-DCORVANE_BENCH=OFF", "-DCORVANE_E2E=OFF"],
                            ["cmake", "--build", scratch, "--target", "corvane_ui"]):
                done = subprocess.run(command, capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertTrue(os.path.exists(os.path.join(scratch, "ui", "dist", "index.html")))
        self.assertEqual(packages(modules), before, "ui/node_modules was replaced or changed")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
