"""The live layout in the real window: the virtual Pellion's layout from the local service drawn on
"/layout", and a key pressed on the virtual keyboard drawn pressed."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import LAUNCHER, OUT, Control, Program  # noqa: E402

# Goes to a route the way the page's own links do.
GO = """
history.pushState(null, "", arguments[0]);
window.dispatchEvent(new PopStateEvent("popstate", { state: null }));
"""

# Keeps the index of every key that turns pressed on the board.
WATCH = """
window.__pressed = [];
const board = document.querySelector("svg.keyboard");
if (!board) return false;
new MutationObserver((records) => {
  for (const r of records) {
    const el = r.target;
    if (el.classList && el.classList.contains("is-pressed")) window.__pressed.push(el.getAttribute("data-index"));
  }
}).observe(board, { subtree: true, attributes: true, attributeFilter: ["class"] });
return true;
"""


class LayoutInThePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("layout_e2e", binary=LAUNCHER)
        cls.control = Control(os.path.join(cls.program.env["TMPDIR"], "control.sock"))
        cls.program.start("--vexa", "--keyboard", "pellion", "--control", cls.control.path)

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def test_layout_drawn_and_a_key_pressed(self):
        p = self.program
        d = p.driver
        p.wait_until(lambda: [x["id"] for x in p.invoke("list_devices")["value"]] == ["usb:0"], "the keyboard listed")
        reply = p.invoke("connect_device", {"id": "usb:0"})
        self.assertTrue(reply["ok"], reply)
        p.wait_until(lambda: p.invoke("get_connection")["value"]["handshake"], "the keyboard's handshake")
        d.script(GO, "/layout")
        title = "return document.querySelector('.page-header h1')?.textContent"
        p.wait_until(lambda: d.script(title) == "Pellion test layout", "the layout's title")
        legend = "return document.querySelector(`.key[data-index='${arguments[0]}'] .key-legend`)?.textContent"
        self.assertEqual([d.script(legend, 0), d.script(legend, 1)], ["A", "B"])
        chips = "return [...document.querySelectorAll('.layer-chips .chip')].map((c) => c.getAttribute('aria-pressed'))"
        self.assertEqual(d.script(chips), ["true", "false"])
        d.screenshot(os.path.join(OUT, "layout-e2e.png"))

        self.assertTrue(d.script(WATCH))
        self.assertEqual(self.control.request("key kb1 4 4"), "ok")
        p.wait_until(lambda: "23" in d.script("return window.__pressed"), "key 23 drawn pressed")
        # Released again at once: nothing stays pressed.
        p.wait_until(lambda: d.script("return document.querySelectorAll('.key.is-pressed').length") == 0,
                     "key 23 released")


if __name__ == "__main__":
    unittest.main(verbosity=2)
