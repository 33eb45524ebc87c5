"""A Wireless Pellion over Bluetooth in the real window: the launcher serves it on BlueZ's stand-in
(a private system bus), the page lists it, connects it with connect_device and hears its handshake,
a layer change and a key press as "connection-event"."""

import os
import select
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import LAUNCHER, WAIT, Control, Program, WebDriverError, alive, children_of  # noqa: E402


def is_event(kind):
    return lambda e: isinstance(e, dict) and kind in e


class BluetoothInThePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("bluetooth_e2e", binary=LAUNCHER)
        cls.control = Control(os.path.join(cls.program.env["TMPDIR"], "control.sock"))
        cls.program.start("--bluetooth", "--control", cls.control.path)

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def bluetooth_devices(self):
        reply = self.program.invoke("list_devices")
        self.assertTrue(reply["ok"], reply)
        return [d for d in reply["value"] if d["transport"] == "Ble"]

    def test_connect_and_type_over_bluetooth(self):
        p = self.program
        p.wait_until(lambda: len(self.bluetooth_devices()) == 1, "the board listed")
        device = self.bluetooth_devices()[0]
        self.assertEqual(device["model"], "WirelessPellion")

        p.listen("connection-event")
        reply = p.invoke("connect_device", {"id": device["id"]})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["value"]["device"]["id"], device["id"])
        p.wait_event("connection-event", is_event("Opened"), "Opened")
        # The program holds the board's write socket now: the keyboard starts talking.
        self.assertEqual(self.control.request("attach bt1"), "ok")
        handshake = p.wait_event("connection-event", is_event("Handshake"), "Handshake")
        self.assertEqual(handshake["Handshake"]["layout_id"], "wpel")

        self.assertEqual(self.control.request("layer bt1 2"), "ok")
        p.wait_event("connection-event", lambda e: e == {"LayerChanged": 2}, "LayerChanged 2")
        self.assertEqual(self.control.request("key bt1 4 4"), "ok")
        p.wait_event("connection-event", lambda e: e == {"Key": {"index": 23, "pressed": True}}, "key 23 down")
        status = p.invoke("get_connection")["value"]
        self.assertEqual((status["status"], status["device"]["transport"], status["layer"]), ("Ready", "Ble", 2))


def running(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


class LauncherEnd(unittest.TestCase):
    def test_what_the_launcher_started_ends_with_the_program(self):
        # Closing the browser session ends the launcher first; the private bus and BlueZ's stand-in
        # it started are then no longer below the driver, and must end all the same.
        program = Program("bluetooth_e2e_end", binary=LAUNCHER)
        program.start("--bluetooth")
        try:
            driver = program.driver
            (launcher,) = [pid for pid in children_of(driver.proc.pid) if running(pid) == os.path.realpath(LAUNCHER)]
            started = children_of(launcher)
            self.assertTrue(started, "the launcher started nothing")
            ended = os.pidfd_open(launcher)
            try:
                try:
                    driver.request("DELETE", driver.s(""), timeout=WAIT)
                except (OSError, WebDriverError):  # the window may be gone before the answer
                    pass
                self.assertTrue(select.select([ended], [], [], WAIT)[0], "the launcher did not end")
            finally:
                os.close(ended)
        finally:
            program.close()
        self.assertEqual([pid for pid in started if alive(pid)], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
