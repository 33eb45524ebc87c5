"""The program on a test bed with a virtual keyboard: while the window runs the
test pulls the keyboard's cable and plugs it in again through the launcher's
control socket, and the program's device layer reports both, in its log and in
what the page lists."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import LAUNCHER, Control, Program  # noqa: E402

PLUGGED = "corvane::keyboard: Pellion plugged in on USB"
UNPLUGGED = "corvane::keyboard: Pellion unplugged"


class DevicesOnTheTestBed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("devices_e2e", binary=LAUNCHER)
        cls.control = Control(os.path.join(cls.program.env["TMPDIR"], "control.sock"))
        cls.program.start("--keyboard", "pellion", "--control", cls.control.path)

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def devices(self):
        reply = self.program.invoke("list_devices")
        self.assertTrue(reply["ok"], reply)
        return [(d["id"], d["friendly_name"], d["model"], d["transport"]) for d in reply["value"]]

    def wait_devices(self, expected):
        self.program.wait_until(lambda: self.devices() == expected, f"list_devices to give {expected}")

    def keyboard_lines(self):
        reply = self.program.invoke("get_logs")
        self.assertTrue(reply["ok"], reply)
        return [(e["message"], e["device"]) for e in reply["value"]["entries"] if e["target"] == "corvane::keyboard"]

    def test_1_unplug_and_plug_again(self):
        p = self.program
        # Attached before the start, the keyboard is listed without being announced as an arrival.
        self.wait_devices([("usb:0", "Pellion", "Pellion", "Usb")])
        self.assertEqual(self.keyboard_lines(), [])

        self.assertEqual(self.control.request("unplug kb1"), "ok")
        self.wait_devices([])
        p.wait_log(UNPLUGGED)

        # Plugged in again, the keyboard is a new device with a new id.
        self.assertEqual(self.control.request("plug kb1"), "ok")
        self.wait_devices([("usb:1", "Pellion", "Pellion", "Usb")])
        p.wait_log(PLUGGED)

        self.assertEqual(self.keyboard_lines(), [("Pellion unplugged", "usb:0"), ("Pellion plugged in on USB", "usb:1")])
        log = p.log_text()
        self.assertEqual(log.count(PLUGGED), 1)
        self.assertEqual(log.count(UNPLUGGED), 1)

    def test_2_control_requests_that_fail(self):
        cases = [
            ("unknown device", "unplug kb9", "error: no device kb9"),
            ("plugged in already", "plug kb1", "error: kb1 is plugged in already"),
            ("unknown request", "press kb1", "error: unknown request: press kb1"),
        ]
        for name, request, answer in cases:
            with self.subTest(name):
                self.assertEqual(self.control.request(request), answer)


if __name__ == "__main__":
    unittest.main(verbosity=2)
