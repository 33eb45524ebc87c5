"""Flashing in the real window: keyboards on the launcher's test bed restart into their bootloader
models when the test presses their reset button ("reset kb1"), a Skelmir QV into HalfKay and a
Pellion into the STM32's DFU bootloader. A HEX file dragged from another program onto the flash
view is prepared and flashed from the view onto HalfKay; the STM32 path is driven by the flash
commands alone."""

import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import GO, LAUNCHER, OUT, WAIT, Control, Program, dragging_file  # noqa: E402

TITLE = "const t = document.querySelector('.flash-title'); return t && t.textContent;"


def intel_hex(data, width=16):
    """`data` from address 0 as Intel HEX records, with the end-of-file record."""
    lines = []
    for at in range(0, len(data), width):
        chunk = data[at:at + width]
        record = bytes([len(chunk), at >> 8, at & 0xFF, 0]) + chunk
        lines.append(":" + record.hex().upper() + f"{-sum(record) & 0xFF:02X}")
    lines.append(":00000001FF")
    return "\n".join(lines) + "\n"


def dfu_file(data, vid, pid):
    """`data` with a DFU suffix naming the device it is for (its CRC as DFU files carry it)."""
    body = data + struct.pack("<HHHH3sB", 0xFFFF, pid, vid, 0x011A, b"UFD", 16)
    return body + struct.pack("<I", zlib.crc32(body) ^ 0xFFFFFFFF)


def state_name(state):
    return state if isinstance(state, str) else next(iter(state))


class FlashInTheWindow(unittest.TestCase):
    """One program for the three tests, in their order: the second flashes what the first dropped."""

    @classmethod
    def setUpClass(cls):
        cls.program = Program("flash_e2e", binary=LAUNCHER)
        cls.control = Control(os.path.join(cls.program.env["TMPDIR"], "control.sock"))
        cls.program.start("--keyboard", "skelmir-qv", "--bootloader", "halfkay",
                          "--keyboard", "pellion", "--bootloader", "stm32", "--control", cls.control.path)
        home = cls.program.env["HOME"]
        data = bytes((i * 7 + 3) & 0xFF for i in range(300))
        cls.firmware = os.path.join(home, "fw 100% é.hex")
        with open(cls.firmware, "w") as f:
            f.write(intel_hex(data))
        cls.dfu_firmware = os.path.join(home, "pellion.bin")
        with open(cls.dfu_firmware, "wb") as f:
            f.write(dfu_file(data, 0x0483, 0xDF11))

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def wait_screen(self, screen, timeout=WAIT):
        d = self.program.driver
        try:
            d.wait_for("const s = document.querySelector('.page.flash'); return !!s && s.dataset.screen === arguments[0];",
                       timeout, str(screen))
        except AssertionError:
            shown = d.script("const s = document.querySelector('.page.flash'); return s && [s.dataset.screen, s.innerText];")
            raise AssertionError(f"screen {screen} not reached; the view shows {shown!r}") from None

    def test_1_dropped_file_is_prepared(self):
        """The connected Skelmir QV is chosen on the flash view; a file dragged onto the window shows
        the veil and, dropped, is prepared from its path."""
        p, d = self.program, self.program.driver
        keyboard = self.keyboard("SkelmirQv")
        reply = p.invoke("connect_device", {"id": keyboard["id"]})
        self.assertTrue(reply["ok"], reply)
        # The page takes the session's readiness as its own event; until it has, that event would still
        # move the page to the live layout, away from the flash view.
        d.wait_for("return !document.querySelector(\"a[href='/layout']\").hasAttribute('disabled')")
        d.wait_for("return !!document.querySelector('.update-prompt, .board')")
        d.script("const b = [...document.querySelectorAll('.update-prompt button')]"
                 ".find((b) => b.textContent === 'Not now'); if (b) b.click();")
        d.wait_for("return !document.querySelector(\"a[href='/flash']\").hasAttribute('disabled')")
        d.script(GO, "/flash")
        self.wait_screen(1)
        self.assertEqual(d.script(TITLE), "Flash new firmware")

        p.listen("drag-over", "drag-drop")
        with dragging_file(d, p.env, self.firmware):
            p.wait_event("drag-over", lambda e: True, "the drag over the window")
            d.wait_for("return !!document.querySelector('.drop-veil')")
            self.assertEqual(d.script("return document.querySelector('.drop-veil').textContent.trim()"),
                             "Drop to flash this file")
            d.screenshot(os.path.join(OUT, "flash-drop-veil.png"))
        p.wait_event("drag-drop", lambda e: True, "the drop")
        # The native side read the file at that path: its name and image are the prepared firmware.
        self.wait_screen(2)
        self.assertIsNone(d.script("return document.querySelector('.drop-veil')"))
        firmware = p.invoke("get_flash")["value"]["firmware"]
        self.assertEqual((firmware["source"], firmware["format"]), ({"File": {"name": "fw 100% é.hex"}}, "IntelHex"))
        self.assertIn("fw 100% é.hex", d.script("return document.querySelector('.page.flash').textContent"))

    def test_2_flashed_from_the_view_onto_halfkay(self):
        """"Flash now" waits for the reset button; the HalfKay that comes up is written and the view
        ends on its done screen."""
        p, d = self.program, self.program.driver
        self.wait_screen(2)
        d.script("document.querySelector('.flash-now').click()")
        self.wait_screen(3)
        self.assertEqual(d.script(TITLE), "Press your keyboard's reset button")
        self.assertEqual(self.control.request("reset kb1"), "ok")
        # The bootloader model erases and writes on the real clock; a busy machine stretches that.
        self.wait_screen(6, timeout=150)
        self.assertEqual(d.script(TITLE), "Flash complete")
        buttons = d.script("return [...document.querySelectorAll('.page.flash button')].map((b) => b.textContent.trim());")
        self.assertEqual(buttons, ["Flash again"])
        d.screenshot(os.path.join(OUT, "flash-done.png"))
        d.script("document.querySelector('.page.flash .btn-primary').click()")
        reset = lambda f: f["state"] == "SelectingFirmware" and f["firmware"] is None  # noqa: E731
        p.wait_until(lambda: reset(p.invoke("get_flash")["value"]), "the flash reset")

    def keyboard(self, model):
        p = self.program
        listed = lambda: [d for d in p.invoke("list_devices")["value"] if d["model"] == model]  # noqa: E731
        return p.wait_until(listed, f"the {model} listed")[0]

    def test_3_pellion_restarts_into_the_stm32_bootloader(self):
        """A Pellion waited for by flash_start comes back as the STM32's DFU bootloader and is written."""
        p = self.program
        keyboard = self.keyboard("Pellion")
        p.listen("flash-state")
        prepared = p.invoke("flash_prepare_file", {"path": self.dfu_firmware})
        self.assertTrue(prepared["ok"], prepared)
        self.assertEqual(prepared["value"]["format"], "DfuBinary")
        started = p.invoke("flash_start", {"deviceId": keyboard["id"], "force": False})
        self.assertTrue(started["ok"], started)
        self.assertEqual(state_name(started["value"]["state"]), "WaitingForBootloader")

        self.assertEqual(self.control.request("reset kb2"), "ok")
        ended = lambda s: state_name(s["state"]) in ("Complete", "Failed")  # noqa: E731
        p.wait_event("flash-state", ended, "the end of the flash", timeout=150)
        names = [state_name(s["state"]) for n, s in p.seen() if n == "flash-state"]
        self.assertEqual(names[-1], "Complete", p.seen())
        self.assertIn("Flashing", names)


if __name__ == "__main__":
    unittest.main(verbosity=2)
