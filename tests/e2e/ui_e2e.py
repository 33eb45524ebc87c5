"""The interface in the real window: saved settings with the update check off and the dark theme,
the keyboards view over the launcher's virtual keyboard, a dark background, and a screenshot; then
the keyboard connected from its card and its cable pulled, the page announcing both."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import LAUNCHER, OUT, PAGE_READY, Control, Program  # noqa: E402

SETTINGS = {
    "pinned": None, "update_check": False, "key_type_colors": None, "theme": "dark",
    "smart_layers": {"enabled": False, "links": []}, "known_ble": [], "start_minimized": False,
    "vexa_staging": False, "dismissed_radio": None, "tray": None,
}


class InterfaceWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("ui_e2e", binary=LAUNCHER)
        os.makedirs(cls.program.config, exist_ok=True)
        with open(os.path.join(cls.program.config, "settings.json"), "w") as f:
            json.dump(SETTINGS, f)
        cls.control = Control(os.path.join(cls.program.env["TMPDIR"], "control.sock"))
        cls.program.start("--keyboard", "pellion", "--control", cls.control.path)
        cls.driver = cls.program.driver

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def test_1_keyboards_view_dark(self):
        d = self.driver
        d.wait_for(PAGE_READY)
        d.wait_for("return document.documentElement.dataset.theme === 'dark'")
        self.assertIsNone(d.script("return document.querySelector('.update-prompt')"))
        background = d.script("return getComputedStyle(document.documentElement).backgroundColor")
        self.assertEqual(background, "rgb(10, 6, 21)")
        # The keyboard's card when the device list reaches the page; the lookup screen otherwise.
        d.wait_for("return !!document.querySelector('.board, .kb-looking')")
        if d.script("return !!document.querySelector('.board')"):
            self.assertEqual(d.script("return document.querySelector('.board-name').textContent"), "Pellion")
        else:
            self.assertEqual(d.script("return document.querySelector('.looking').textContent"),
                             "Looking for compatible keyboards")
        self.painted_screenshot("ui-keyboards-dark.png")

    def test_2_connect_from_the_card_then_unplug(self):
        d = self.driver
        d.wait_for("return !!document.querySelector('.board .btn-primary:not([disabled])')")
        d.script("document.querySelector('.board .btn-primary').click()")
        d.wait_for("const s = document.querySelector('.status-ok');"
                   "return !!s && s.querySelector('.status-title').textContent === 'Connected to Pellion'")
        self.assertEqual(d.script("return document.querySelector('.status-ok .status-detail').textContent"),
                         "Layout pel \u00b7 revision rev-d")
        self.assertEqual(d.script("return document.querySelector('.board .btn-primary').textContent"), "Connected")
        self.painted_screenshot("ui-keyboards-connected.png")

        self.assertEqual(self.control.request("unplug kb1"), "ok")
        d.wait_for("return [...document.querySelectorAll('[aria-live]')]"
                   ".some((e) => e.textContent === 'Pellion disconnected.')")
        d.wait_for("const l = document.querySelector('.looking');"
                   "return !!l && l.textContent === 'Looking for compatible keyboards'")
        self.assertIsNone(d.script("return document.querySelector('.board')"))
        self.assertEqual(self.program.invoke("get_connection")["value"]["status"], "Disconnected")
        self.painted_screenshot("ui-keyboards-unplugged.png")

    def painted_screenshot(self, name):
        self.driver.async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        self.driver.screenshot(os.path.join(OUT, name))


if __name__ == "__main__":
    unittest.main(verbosity=2)
