"""Flashing in the real window: a Skelmir QV on the launcher's test bed restarts into a HalfKay
bootloader model when the test presses its reset button ("reset kb1"), and the firmware prepared
through the page is written onto it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import LAUNCHER, Control, Program  # noqa: E402


def intel_hex(data, width=16):
    """`data` from address 0 as Intel HEX records, with the end-of-file record."""
    lines = []
    for at in range(0, len(data), width):
        chunk = data[at:at + width]
        record = bytes([len(chunk), at >> 8, at & 0xFF, 0]) + chunk
        lines.append(":" + record.hex().upper() + f"{-sum(record) & 0xFF:02X}")
    lines.append(":00000001FF")
    return "\n".join(lines) + "\n"


def state_name(state):
    return state if isinstance(state, str) else next(iter(state))


class FlashOntoHalfkay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("flash_e2e", binary=LAUNCHER)
        cls.control = Control(os.path.join(cls.program.env["TMPDIR"], "control.sock"))
        cls.program.start("--keyboard", "skelmir-qv", "--bootloader", "halfkay", "--control", cls.control.path)
        cls.firmware = os.path.join(cls.program.env["HOME"], "fw 100% é.hex")
        with open(cls.firmware, "w") as f:
            f.write(intel_hex(bytes((i * 7 + 3) & 0xFF for i in range(300))))

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def keyboard(self):
        p = self.program
        devices = p.wait_until(lambda: p.invoke("list_devices")["value"], "the keyboard listed")
        self.assertEqual(devices[0]["model"], "SkelmirQv", devices)
        return devices[0]

    def test_reset_button_brings_the_bootloader_that_is_flashed(self):
        p = self.program
        keyboard = self.keyboard()
        p.listen("flash-state")
        prepared = p.invoke("flash_prepare_file", {"path": self.firmware})
        self.assertTrue(prepared["ok"], prepared)
        self.assertEqual(prepared["value"]["format"], "IntelHex")
        started = p.invoke("flash_start", {"deviceId": keyboard["id"], "force": False})
        self.assertTrue(started["ok"], started)
        self.assertEqual(state_name(started["value"]["state"]), "WaitingForBootloader")

        self.assertEqual(self.control.request("reset kb1"), "ok")
        p.wait_event("flash-state", lambda s: state_name(s["state"]) in ("Complete", "Failed"), "the end of the flash")
        names = [state_name(s["state"]) for n, s in p.seen() if n == "flash-state"]
        self.assertEqual(names[-1], "Complete", p.seen())
        self.assertIn("Flashing", names)


if __name__ == "__main__":
    unittest.main(verbosity=2)
