"""A battery recording in the real window: the Wireless Pellion on BlueZ's stand-in is connected, a
recording started from the battery page lists its samples as they come, stops, shows its figures,
is exported as CSV through the save dialog and deleted. The recorder's clock moves one sample slot
per "tick battery", so no sample waits for a real second."""

import csv
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import GO, LAUNCHER, OUT, WAIT, Control, Program  # noqa: E402

# The text of the first element the selector finds, or null.
TEXT = "const e = document.querySelector(arguments[0]); return e && e.textContent;"
# Clicks the first button under `scope` whose text is `label`; false when there is none.
CLICK = """
const [scope, label] = arguments;
const b = [...document.querySelectorAll(scope + ' button')].find((b) => b.textContent.trim() === label);
if (!b) return false;
b.click();
return true;
"""
# The Live page's tile value under a label.
TILE = """
const tile = [...document.querySelectorAll('.battery-tile')]
  .find((t) => t.querySelector('.battery-tile-label').textContent === arguments[0]);
return tile && tile.querySelector('.battery-tile-value').textContent;
"""


# Each half card of a session: its title, class and tile values by label.
FIGURES = """
return [...document.querySelectorAll('.battery-halves .battery-card')].map((card) => {
  const out = { title: card.querySelector('h3').textContent, class: card.querySelector('.battery-class')?.textContent };
  for (const t of card.querySelectorAll('.battery-tile'))
    out[t.querySelector('.battery-tile-label').textContent] = t.querySelector('.battery-tile-value').textContent;
  return out;
});
"""
# The first start asks about update checks; the answer is not these tests' business.
NOT_NOW = """
const b = [...document.querySelectorAll('.update-prompt button')].find((b) => b.textContent === 'Not now');
if (b) b.click();
"""


class BatteryRecording(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("battery_e2e", binary=LAUNCHER)
        cls.control = Control(os.path.join(cls.program.env["TMPDIR"], "control.sock"))
        cls.program.start("--bluetooth", "--battery-ticks", "--control", cls.control.path)

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def connect(self):
        p = self.program
        ble = lambda: [d for d in p.invoke("list_devices")["value"] if d["transport"] == "Ble"]  # noqa: E731
        device = p.wait_until(ble, "the board listed")[0]
        p.listen("connection-event")
        reply = p.invoke("connect_device", {"id": device["id"]})
        self.assertTrue(reply["ok"], reply)
        p.wait_event("connection-event", lambda e: isinstance(e, dict) and "Opened" in e, "Opened")
        self.assertEqual(self.control.request("attach bt1"), "ok")
        p.wait_event("connection-event", lambda e: isinstance(e, dict) and "Handshake" in e, "Handshake")

    def click(self, scope, label):
        self.assertTrue(self.program.driver.script(CLICK, scope, label), f"no button {label!r} in {scope}")

    def wait_text(self, selector, text):
        self.program.driver.wait_for(
            "const e = document.querySelector(arguments[0]); return !!e && e.textContent === arguments[1];",
            WAIT, selector, text)

    def wait_tile(self, label, value):
        # An arrow function reads the script's own arguments.
        self.program.driver.wait_for("return (() => {" + TILE + "})() === arguments[1];", WAIT, label, value)

    def answer_save_dialog(self, path):
        """Types `path` into the program's save dialog and saves."""
        env = self.program.env
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Export session$"],
                               check=True, env=env, timeout=30, capture_output=True, text=True)
        window = found.stdout.split()[0]
        for args in (["windowfocus", "--sync", window], ["key", "--clearmodifiers", "ctrl+a"],
                     ["type", "--delay", "5", path], ["key", "Return"]):
            subprocess.run(["xdotool", *args], check=True, env=env, timeout=30)

    def test_record_stop_analyse_export_delete(self):
        p, d = self.program, self.program.driver
        self.connect()
        d.wait_for("return !!document.querySelector('.update-prompt, .board')")
        d.script(NOT_NOW)
        d.script(GO, "/battery")
        d.wait_for("return document.querySelector('.battery-recorder') !== null")
        self.click(".battery-recorder", "Start recording")
        d.wait_for("return document.querySelector('.battery-state').textContent.startsWith('Recording')")

        # Each slot of the recorder's clock brings one sample to the live page.
        for count in (1, 2, 3):
            self.assertEqual(self.control.request("tick battery"), "ok")
            self.wait_tile("Samples", str(count))
        self.assertNotEqual(d.script(TILE, "Last sample"), "—")
        self.click(".battery-recorder", "Stop recording")
        d.wait_for("return document.querySelector('.battery-state').textContent.startsWith('Stopped')")

        sessions = p.invoke("battery_sessions")["value"]
        self.assertEqual(len(sessions), 1, sessions)
        session = sessions[0]["session"]
        self.assertEqual(session["sampleCount"], 3)
        d.script(GO, "/battery/sessions")
        d.wait_for("return document.querySelector('.battery-session-title') !== null")
        d.script("document.querySelector('.battery-session-title').click()")
        d.wait_for("return document.querySelectorAll('.battery .battery-card h3').length === 2")
        meta = d.script(TEXT, ".battery-meta")
        self.assertIn("3 samples", meta)
        # Each half's figures: two seconds from the first sample to the last, the charge moved at the
        # model's steady currents.
        figures = {half["title"]: half for half in d.script(FIGURES)}
        self.assertEqual(sorted(figures), ["Left half", "Right half"])
        expected = {
            "Left half": {"Duration": "2s", "Current": "-120 mA", "Discharged": "0.1 mAh", "Charged": "0.0 mAh",
                          "Unknown samples": "0 of 3"},
            "Right half": {"Duration": "2s", "Current": "254 mA", "Discharged": "0.0 mAh", "Charged": "0.1 mAh",
                           "Unknown samples": "0 of 3", "class": "charge"},
        }
        for half, want in expected.items():
            with self.subTest(half):
                self.assertEqual({k: figures[half][k] for k in want}, want, figures[half])
        d.screenshot(os.path.join(OUT, "battery-session.png"))

        exported = os.path.join(p.env["HOME"], "recording.csv")
        self.click(".battery-actions", "Export CSV")
        self.answer_save_dialog(exported)
        self.wait_text(".battery-note", "Saved")
        with open(exported, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0][:2], ["time", "epoch_ms"])
        self.assertEqual(len(rows), 4, rows)
        times = [int(r[1]) for r in rows[1:]]
        self.assertEqual([b - a for a, b in zip(times, times[1:])], [1000, 1000])

        self.click(".battery-actions", "Delete")
        self.click(".battery-confirm", "Delete")
        d.wait_for("return location.pathname === '/battery/sessions'")
        self.wait_text(".battery-hint", "No sessions recorded yet.")
        self.assertEqual(p.invoke("battery_sessions")["value"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
