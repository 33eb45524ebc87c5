"""The shell's commands from the real page: settings on disk, the activity log
and its export to the X clipboard, start at login, and clearing the
application data, which restarts the program."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import IDENTIFIER, Program, WebDriverError  # noqa: E402

DEFAULTS = {
    "pinned": None, "update_check": None, "key_type_colors": None, "theme": None,
    "smart_layers": {"enabled": False, "links": []}, "known_ble": [], "start_minimized": False,
    "vexa_staging": False, "dismissed_radio": None, "tray": None,
}

# Clears the application data and, in the same breath, reads the settings: the theme read, if any.
CLEAR_AND_READ = """
const done = arguments[0];
window.__CORVANE__.core.invoke('clear_app_data', {});
window.__CORVANE__.core.invoke('get_settings', {}).then((s) => done(s.theme), (e) => done('failed: ' + e));
"""


class ShellCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("shell_e2e").start()
        cls.driver = cls.program.driver
        cls.env = cls.program.env
        cls.config, cls.data, cls.cache = cls.program.config, cls.program.data, cls.program.cache

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def invoke(self, cmd, args=None):
        return self.program.invoke(cmd, args)

    def ok(self, cmd, args=None):
        reply = self.invoke(cmd, args)
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def log_text(self):
        return self.program.log_text()

    def settings_file(self):
        with open(os.path.join(self.config, "settings.json"), "rb") as f:
            return f.read()

    def test_1_settings_reach_the_file(self):
        self.assertEqual(self.program.invoke_text("get_settings"),
                         json.dumps(DEFAULTS, separators=(",", ":")))
        expected = dict(DEFAULTS)
        cases = [
            ("set_theme", {"theme": "dark"}, {"theme": "dark"}),
            ("set_pinned", {"pinned": {"pid": 4097, "layout_id": "xR9", "bond": "ab"}},
             {"pinned": {"pid": 4097, "layout_id": "xR9", "bond": "ab"}}),
            ("set_pinned", {"pinned": {"layout_id": "é\n"}}, {"pinned": {"pid": 0, "layout_id": "é\n"}}),
        ]
        for cmd, args, change in cases:
            with self.subTest(cmd=cmd, args=args):
                expected.update(change)
                self.assertEqual(self.ok(cmd, args), expected)
                # The file form: Python's own indented writer gives the same bytes.
                want = json.dumps(expected, indent=2, ensure_ascii=False).encode()
                self.assertEqual(self.settings_file(), want)
        self.assertFalse(os.path.exists(os.path.join(self.config, "settings.json.tmp")))
        refused = self.invoke("set_theme", {"theme": "blue"})
        self.assertEqual(refused, {"ok": False, "error": "invalid args `theme` for command `set_theme`: "
                                   "unknown variant `blue`, expected `light` or `dark`"})

    def test_2_logs_and_clipboard(self):
        logs = json.loads(self.program.invoke_text("get_logs"))
        self.assertEqual(list(logs), ["started_ms", "entries"])
        started = [e for e in logs["entries"] if e["message"] == "Corvane 2.1.1 started"]
        self.assertEqual(len(started), 1, logs["entries"])
        self.assertEqual(started[0]["target"], "corvane::app")

        self.assertIsNone(self.ok("copy_logs", {"exportedAt": "14 Dec 2026", "startedAt": "06:00"}))
        text = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.env, capture_output=True,
                              timeout=20, check=True).stdout.decode()
        self.assertTrue(text.startswith("Corvane 2.1.1 · Linux · 14 Dec 2026\nStarted 06:00\n\n"), text[:200])
        self.assertIn(f"{started[0]['at_ms']} INFO  corvane::app: Corvane 2.1.1 started\n", text)

    def test_3_start_at_login(self):
        entry = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart", IDENTIFIER + ".desktop")
        self.assertEqual(self.ok("get_startup"), {"at_login": False, "minimized": False, "tray": True})
        self.assertIs(self.ok("set_start_at_login", {"enabled": True}), True)
        check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=20)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        with open(entry) as f:
            exec_lines = [line for line in f if line.startswith("Exec=")]
        self.assertEqual(len(exec_lines), 1)
        self.assertNotIn(" --", exec_lines[0], "the login start passes no arguments")
        self.assertEqual(self.ok("get_startup")["at_login"], True)
        self.assertIs(self.ok("set_start_at_login", {"enabled": False}), False)
        self.assertFalse(os.path.exists(entry))

    def test_9_clear_app_data_restarts(self):
        # Something in every folder the program keeps.
        self.ok("set_theme", {"theme": "light"})
        for path in [os.path.join(self.data, "heatmaps", "L-R.json"), os.path.join(self.data, "battery", "s.json"),
                     os.path.join(self.cache, "layouts", "x.json"), os.path.join(self.cache, "metadata.json")]:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("{}")
        self.ok("set_start_at_login", {"enabled": True})
        # The webview's own storage is program data too: a local-storage value, once on disk.
        marker = "corvane-e2e-local-storage-marker"
        self.driver.script("localStorage.setItem('e2e', arguments[0]); return true;", marker)
        webview = [os.path.join(self.data, "webview"), os.path.join(self.cache, "webview")]
        deadline = time.monotonic() + 30
        while not self.stored(webview, marker):
            self.assertLess(time.monotonic(), deadline, "the local-storage value never reached the disk")
            time.sleep(0.2)
        starts = self.log_text().count("corvane::app: Corvane 2.1.1 started")

        # The page gets no answer: the program goes away and starts again. A call sent right behind
        # it waits until the clear has ended, so it never answers with the settings of before (and
        # normally not at all: the program restarts first).
        try:
            behind = self.driver.async_script(CLEAR_AND_READ)
        except WebDriverError:
            behind = None  # the program may be gone before the script's answer
        self.assertNotEqual(behind, "light", "a call behind the clear ran while it was clearing")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.log_text().count("corvane::app: Corvane 2.1.1 started") > starts:
                break
            time.sleep(0.1)
        text = self.log_text()
        self.assertIn("corvane::app: Application data cleared", text)
        self.assertGreater(text.count("corvane::app: Corvane 2.1.1 started"), starts, "the program started again")
        # What is left is only the webview's own storage, which the new process opened again.
        for folder in (self.config, self.data, self.cache):
            left = os.listdir(folder) if os.path.exists(folder) else []
            self.assertLessEqual(set(left), {"webview"}, folder)
        self.assertFalse(os.path.exists(os.path.join(self.env["XDG_CONFIG_HOME"], "autostart", IDENTIFIER + ".desktop")))
        self.assertFalse(self.stored(webview, marker), "the local-storage value survived the clear")

    @staticmethod
    def stored(folders, text):
        """Whether a file below `folders` holds `text` (UTF-8 or UTF-16, as WebKit may keep it)."""
        needles = [text.encode(), text.encode("utf-16-le")]
        for folder in folders:
            for dirpath, _, files in os.walk(folder):
                for name in files:
                    try:
                        with open(os.path.join(dirpath, name), "rb") as f:
                            data = f.read()
                    except OSError:
                        continue
                    if any(n in data for n in needles):
                        return True
        return False


class StartUpWindow(unittest.TestCase):
    """What setup asks of window "main", read from the window layer's request log."""

    def start(self, extra_env, settings):
        program = Program("shell_e2e_start", extra_env=extra_env)
        for name in ("NIRI_SOCKET", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE"):
            if name not in extra_env:
                program.env.pop(name, None)
        if settings is not None:
            os.makedirs(program.config, exist_ok=True)
            with open(os.path.join(program.config, "settings.json"), "w") as f:
                f.write(settings)
        try:
            program.start()
        finally:
            program.close()
        text = program.log_text()
        return [line.split("window main: ", 1)[1] for line in text.splitlines() if "window main: " in line], text

    def test_requests(self):
        cases = [
            ("plain desktop", {}, None, ["show"]),
            ("start minimized", {}, '{"start_minimized": true}', ["minimize", "show"]),
            ("empty niri variable", {"NIRI_SOCKET": ""}, None, ["show"]),
            ("sway, minimized", {"SWAYSOCK": "/run/sway.sock"}, '[null,null,null,null,{},[],true]',
             ["decorations off", "minimize", "show"]),
            ("unreadable settings", {"HYPRLAND_INSTANCE_SIGNATURE": "h"}, '{"start_minimized": true',
             ["decorations off", "show"]),
        ]
        for name, env, settings, expected in cases:
            with self.subTest(name):
                requests, text = self.start(env, settings)
                self.assertEqual(requests, expected)
                self.assertEqual(text.count("corvane_lib::settings: ignoring unreadable"),
                                 1 if name == "unreadable settings" else 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
