"""The heat map in the real window: a virtual Pellion on the launcher's test bed is connected, its
recording started from the page's introduction, three presses typed on it reach the heat map, and
after the program restarts in the same home the counts are there again."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import LAUNCHER, PAGE_READY, Control, Driver, Program  # noqa: E402

GO_HEATMAP = """
const a = document.createElement('a');
a.href = '/heatmap';
document.body.append(a);
a.click();
a.remove();
"""
KEY_LABEL = "const k = document.querySelector(\".key[data-index='23']\"); return k && k.getAttribute('aria-label');"
TOTAL = "const t = document.querySelector('.heat-total'); return t && t.textContent;"


class HeatmapInTheWindow(unittest.TestCase):
    def setUp(self):
        self.program = Program("heatmap_e2e", binary=LAUNCHER)
        self.control = Control(os.path.join(self.program.env["TMPDIR"], "control.sock"))
        self.args = ("--keyboard", "pellion", "--control", self.control.path, "--vexa")

    def tearDown(self):
        self.program.close()

    def open_heatmap(self):
        p = self.program
        # The test bed's keyboard is listed once the program has found it, not necessarily at start.
        listed = p.wait_until(lambda: p.invoke("list_devices")["value"], "the keyboard listed")
        device = listed[0]["id"]
        reply = p.invoke("connect_device", {"id": device})
        self.assertTrue(reply["ok"], reply)
        p.driver.wait_for("return !document.querySelector(\"a[href='/heatmap']\").hasAttribute('disabled')")
        p.driver.script(GO_HEATMAP)
        p.driver.wait_for("return document.querySelector('.heatmap-controls') !== null")

    def test_presses_are_counted_and_kept(self):
        p = self.program
        p.start(*self.args)
        self.open_heatmap()
        p.driver.wait_for("return document.querySelector('.heat-intro') !== null")
        p.driver.script("document.querySelector('.heat-intro .button-primary').click()")
        p.driver.wait_for("return document.querySelector('.heat-record.is-recording') !== null")
        for _ in range(3):
            self.assertEqual(self.control.request("key kb1 4 4"), "ok")
        p.driver.wait_for("const t = document.querySelector('.heat-total'); return t && t.textContent === '3 strokes';")
        self.assertEqual(p.driver.script(KEY_LABEL), "Key 24: 3 strokes, 100.0%")
        # The save lands 400 ms after the last press; the native store has it then.
        stored = p.wait_until(lambda: self.stored_count(23) == 3 and self.stored(), "the stored counts")
        self.assertTrue(stored["enabled"])

        # The same home, a new process: the counts come back and recording is still on.
        p.driver.close()
        p.driver = Driver(p.binary, ["--automation", *self.args], p.env, p.log_path + ".2")
        p.driver.wait_for(PAGE_READY)
        self.open_heatmap()
        p.driver.wait_for("return document.querySelector('.heat-record.is-recording') !== null")
        p.driver.wait_for("const t = document.querySelector('.heat-total'); return t && t.textContent === '3 strokes';")
        self.assertEqual(p.driver.script(TOTAL), "3 strokes")
        self.assertEqual(p.driver.script(KEY_LABEL), "Key 24: 3 strokes, 100.0%")
        self.assertIsNone(p.driver.script("return document.querySelector('.heat-intro')"))

    def stored(self):
        reply = self.program.invoke("get_heatmap", {"layoutId": "pel", "revisionId": self.revision()})
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def stored_count(self, index):
        layers = (self.stored()["heatmap"] or {"layers": []})["layers"]
        row = layers[0] if layers else []
        return row[index] if index < len(row) else 0

    def revision(self):
        return self.program.invoke("get_connection")["value"]["handshake"]["revision_id"]


if __name__ == "__main__":
    unittest.main()
