"""The installed program: `cmake --install` into a staging folder holds exactly the program, its
desktop entry, its icons and the udev rules; started from there, the program makes its desktop
entry the handler of corvane:// links, so that xdg-open hands a link to the running window, and
its login entry is one the desktop's autostart runs."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import IDENTIFIER, Program, new_root, stop  # noqa: E402

BUILD = os.environ.get("CORVANE_BUILD_DIR", "")
ICON_SIZES = ["16x16", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"]


def run(args, env, timeout=60):
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    return done.returncode, (done.stdout + done.stderr).strip()


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = new_root("corvane-install-")
        env = dict(os.environ, DESTDIR=cls.stage)
        code, out = run(["cmake", "--install", BUILD, "--prefix", "/usr"], env, timeout=120)
        if code != 0:
            shutil.rmtree(cls.stage, ignore_errors=True)
            raise AssertionError(out)
        cls.prefix = os.path.join(cls.stage, "usr")
        cls.program = None

    @classmethod
    def tearDownClass(cls):
        if cls.program:
            cls.program.close()
        shutil.rmtree(cls.stage, ignore_errors=True)

    def test_1_staged_files(self):
        found = sorted(os.path.relpath(os.path.join(d, f), self.stage)
                       for d, _, files in os.walk(self.stage) for f in files)
        want = sorted(["usr/bin/corvane", f"usr/share/applications/{IDENTIFIER}.desktop",
                       "etc/udev/rules.d/50-norvik.rules"] +
                      [f"usr/share/icons/hicolor/{s}/apps/{IDENTIFIER}.png" for s in ICON_SIZES])
        self.assertEqual(found, want)
        code, out = run(["desktop-file-validate", os.path.join(self.prefix, "share/applications", IDENTIFIER + ".desktop")],
                        os.environ)
        self.assertEqual((code, out), (0, ""))
        with open(os.path.join(self.prefix, "share/applications", IDENTIFIER + ".desktop")) as f:
            self.assertIn('\nExec=/usr/bin/corvane %u\n', f.read())

    def test_2_links_reach_the_window(self):
        # Installed under a prefix that is not on PATH: the desktop entry starts the program by its path.
        prefix = os.path.join(self.stage, "opt", "corvane")
        for component in ("program", "data"):
            code, out = run(["cmake", "--install", BUILD, "--prefix", prefix, "--component", component], os.environ,
                            timeout=120)
            self.assertEqual(code, 0, out)
        share = os.path.join(prefix, "share")
        extra = {
            "XDG_DATA_DIRS": share + ":/usr/share",
            # xdg-open's own way, not a desktop environment's.
            "XDG_CURRENT_DESKTOP": "", "DE": "generic",
        }
        program = Program("install_e2e", binary=os.path.join(prefix, "bin", "corvane"), extra_env=extra)
        type(self).program = program
        program.start()
        env = program.env
        code, out = run(["xdg-mime", "query", "default", "x-scheme-handler/corvane"], env)
        self.assertEqual((code, out), (0, IDENTIFIER + ".desktop"))
        self.assertFalse(os.path.exists(os.path.join(env["XDG_DATA_HOME"], "applications", IDENTIFIER + "-handler.desktop")))

        # The interface takes a link itself when "flash-link" arrives; on a page of the program's
        # own that runs no interface (a plain file), only the bridge hears it, and the test takes it.
        program.driver.navigate("corvane://localhost/_redirects")
        program.driver.wait_for("return window.__CORVANE__ !== undefined && document.readyState === 'complete'")
        program.listen("flash-link")
        code, out = run(["xdg-open", "corvane://FLASH/?layout=a&revision=b&geometry=pellion"], env)
        self.assertEqual(code, 0, out)
        program.wait_event("flash-link", lambda p: p is None, "the flash-link event")
        self.assertEqual(program.invoke("take_flash_link"),
                         {"ok": True, "value": "corvane://flash?geometry=pellion&layout=a&revision=b"})
        self.assertEqual(program.invoke("take_flash_link"), {"ok": True, "value": None})

        # The login entry: valid, and what an autostart runs is the installed program.
        self.assertEqual(program.invoke("set_start_at_login", {"enabled": True}), {"ok": True, "value": True})
        entry = os.path.join(env["XDG_CONFIG_HOME"], "autostart", IDENTIFIER + ".desktop")
        code, out = run(["desktop-file-validate", entry], env)
        self.assertEqual((code, out), (0, ""))
        code, out = run(["dex", "-ad"], env)
        self.assertEqual(code, 0, out)
        self.assertIn(os.path.join(prefix, "bin", "corvane"), out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
