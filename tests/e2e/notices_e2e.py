"""The keyboards view in the real window at its smallest size (640 x 480) over a cabled Wireless
Pellion whose radio has a newer release and a Skelmir QV: the Pellion connected from its card, the
radio notice and a freeze notice stand together in the corner, both whole and one above the other;
then the Skelmir QV is connected, its cable pulled and plugged back, and its card comes back ready
to connect, with no failure shown and its arrival announced."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import LAUNCHER, OUT, PAGE_READY, Control, Program  # noqa: E402

CARD = ("const card = (name) => [...document.querySelectorAll('.board')]"
        ".find((c) => c.querySelector('.board-name').textContent === name);")
BOXES = ("return ['.freeze-notice', '.radio-notice'].map((s) => {"
         "  const r = document.querySelector(s).getBoundingClientRect();"
         "  return [r.top, r.bottom, r.left, r.right]; })")


class NoticesAndReturn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("notices_e2e", binary=LAUNCHER)
        cls.control = Control(os.path.join(cls.program.env["TMPDIR"], "control.sock"))
        cls.program.start("--keyboard", "wireless-pellion", "--keyboard", "skelmir-qv", "--radio-release", "9.9.0",
                          "--control", cls.control.path)
        cls.driver = cls.program.driver
        cls.driver.request("POST", cls.driver.s("/window/rect"), {"width": 640, "height": 480})

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def test_1_both_notices_at_once(self):
        d = self.driver
        d.wait_for(PAGE_READY)
        # The first start asks about update checks; the answer is not this test's business.
        d.wait_for("return !!document.querySelector('.update-prompt, .board')")
        d.script("const b = [...document.querySelectorAll('.update-prompt button')]"
                 ".find((b) => b.textContent === 'Not now'); if (b) b.click();")
        d.wait_for(CARD + "return !!card('Wireless Pellion')?.querySelector('.btn-primary:not([disabled])')")
        d.script(CARD + "card('Wireless Pellion').querySelector('.btn-primary').click()")
        d.wait_for("return !!document.querySelector('.radio-notice')")
        # The freeze notice as the native side sends it, from a thread of its own.
        sent = self.program.invoke("plugin:e2e|emit_from_thread",
                                   {"event": "freeze-notice", "payload": {"device_id": "usb:0", "freezes": 1}})
        self.assertTrue(sent["ok"], sent)
        d.wait_for("return !!document.querySelector('.freeze-notice')")
        width, height = d.script("return [innerWidth, innerHeight]")
        freeze, radio = d.script(BOXES)
        self.assertLessEqual(freeze[1], radio[0], "the freeze notice stands above the radio notice")
        self.assertGreaterEqual(freeze[0], 0)
        self.assertLessEqual(radio[1], height)
        self.assertLessEqual(max(freeze[3], radio[3]), width)
        self.painted_screenshot("notices-640.png")

    def test_2_unplugged_and_back_shows_no_failure(self):
        d = self.driver
        d.wait_for(CARD + "return !!card('Skelmir QV')?.querySelector('.btn-primary:not([disabled])')")
        d.script(CARD + "card('Skelmir QV').querySelector('.btn-primary').click()")
        d.wait_for("const s = document.querySelector('.status-ok .status-title');"
                   "return !!s && s.textContent === 'Connected to Skelmir QV'")
        self.assertEqual(self.control.request("unplug kb2"), "ok")
        d.wait_for(CARD + "return !card('Skelmir QV')")
        d.wait_for("return [...document.querySelectorAll('[aria-live]')]"
                   ".some((e) => e.textContent === 'Skelmir QV disconnected.')")
        self.assertEqual(self.control.request("plug kb2"), "ok")
        d.wait_for(CARD + "return !!card('Skelmir QV')")
        self.assertIsNone(d.script("return document.querySelector('.status-alert')"))
        self.assertEqual(d.script(CARD + "return card('Skelmir QV').querySelector('.btn-primary').textContent"),
                         "Connect")
        d.wait_for("return [...document.querySelectorAll('[aria-live]')]"
                   ".some((e) => e.textContent === 'Skelmir QV connected.')")
        self.painted_screenshot("keyboards-plugged-back-640.png")

    def painted_screenshot(self, name):
        self.driver.async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        self.driver.screenshot(os.path.join(OUT, name))


if __name__ == "__main__":
    unittest.main(verbosity=2)
