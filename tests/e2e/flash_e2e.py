"""Flashing in the real window: keyboards on the launcher's test bed restart into their bootloader
models when the test presses their reset button ("reset kb1"), a Skelmir QV into HalfKay and a
Pellion into the STM32's DFU bootloader, and the firmware prepared through the page is written onto
them."""

import os
import struct
import sys
import unittest
import zlib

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


def dfu_file(data, vid, pid):
    """`data` with a DFU suffix naming the device it is for (its CRC as DFU files carry it)."""
    body = data + struct.pack("<HHHH3sB", 0xFFFF, pid, vid, 0x011A, b"UFD", 16)
    return body + struct.pack("<I", zlib.crc32(body) ^ 0xFFFFFFFF)


def state_name(state):
    return state if isinstance(state, str) else next(iter(state))


class FlashOntoHalfkay(unittest.TestCase):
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

    def keyboard(self, model):
        p = self.program
        listed = lambda: [d for d in p.invoke("list_devices")["value"] if d["model"] == model]  # noqa: E731
        return p.wait_until(listed, f"the {model} listed")[0]

    def test_3_reset_button_brings_the_bootloader_that_is_flashed(self):
        p = self.program
        rows = [("HalfKay", "kb1", "SkelmirQv", self.firmware, "IntelHex"),
                ("STM32 DFU", "kb2", "Pellion", self.dfu_firmware, "DfuBinary")]
        p.listen("flash-state")
        for name, board, model, firmware, image in rows:
            with self.subTest(name):
                keyboard = self.keyboard(model)
                prepared = p.invoke("flash_prepare_file", {"path": firmware})
                self.assertTrue(prepared["ok"], prepared)
                self.assertEqual(prepared["value"]["format"], image)
                started = p.invoke("flash_start", {"deviceId": keyboard["id"], "force": False})
                self.assertTrue(started["ok"], started)
                self.assertEqual(state_name(started["value"]["state"]), "WaitingForBootloader")
                seen = len(p.seen())

                self.assertEqual(self.control.request(f"reset {board}"), "ok")
                ended = lambda s: state_name(s["state"]) in ("Complete", "Failed")  # noqa: E731
                p.wait_until(lambda: any(n == "flash-state" and ended(s) for n, s in p.seen()[seen:]),
                             "the end of the flash")
                names = [state_name(s["state"]) for n, s in p.seen()[seen:] if n == "flash-state"]
                self.assertEqual(names[-1], "Complete", p.seen()[seen:])
                self.assertIn("Flashing", names)
                self.assertTrue(p.invoke("flash_reset")["ok"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
