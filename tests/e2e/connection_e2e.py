"""The live connection in the real window: a virtual Pellion on the launcher's test bed is plugged
in, connected from the page, types and changes layer, and has its cable pulled; the page hears each
step as "device-event" and "connection-event"."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import LAUNCHER, Control, Program  # noqa: E402


class ConnectionInThePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("connection_e2e", binary=LAUNCHER)
        cls.control = Control(os.path.join(cls.program.env["TMPDIR"], "control.sock"))
        cls.program.start("--keyboard", "pellion", "--control", cls.control.path)

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def seen(self):
        return self.program.seen()

    def wait_event(self, name, predicate, what):
        return self.program.wait_event(name, predicate, what)

    def test_plug_connect_type_unplug(self):
        p = self.program
        p.listen("device-event", "connection-event")
        # A fresh cable: the page hears the arrival.
        self.assertEqual(self.control.request("unplug kb1"), "ok")
        self.assertEqual(self.control.request("plug kb1"), "ok")
        arrived = self.wait_event("device-event", lambda e: "Connected" in e, "the arrival")
        device = arrived["Connected"]
        self.assertEqual((device["id"], device["model"], device["transport"]), ("usb:1", "Pellion", "Usb"))

        reply = p.invoke("connect_device", {"id": "usb:1"})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["value"]["device"]["id"], "usb:1")
        self.wait_event("connection-event", lambda e: isinstance(e, dict) and "Opened" in e, "Opened")
        handshake = self.wait_event("connection-event", lambda e: isinstance(e, dict) and "Handshake" in e, "Handshake")
        self.assertEqual(handshake["Handshake"]["layout_id"], "pel")

        self.assertEqual(self.control.request("layer kb1 2"), "ok")
        self.wait_event("connection-event", lambda e: e == {"LayerChanged": 2}, "LayerChanged 2")
        before = time.time_ns()
        self.assertEqual(self.control.request("key kb1 4 4"), "ok")
        after = time.time_ns()
        verb, stamp = self.control.request("key-time").split()
        self.assertEqual(verb, "ok")
        self.assertTrue(before <= int(stamp) <= after, (before, stamp, after))
        self.wait_event("connection-event", lambda e: e == {"Key": {"index": 23, "pressed": True}}, "key 23 down")
        self.wait_event("connection-event", lambda e: e == {"Key": {"index": 23, "pressed": False}}, "key 23 up")
        status = p.invoke("get_connection")["value"]
        self.assertEqual((status["status"], status["layer"]), ("Ready", 2))

        self.assertEqual(self.control.request("unplug kb1"), "ok")
        self.wait_event("connection-event", lambda e: e == {"Closed": {"reason": "DeviceLost"}}, "Closed DeviceLost")
        self.wait_event("device-event", lambda e: e == {"Disconnected": "usb:1"}, "the removal")
        self.assertEqual(p.invoke("get_connection")["value"]["status"], "Disconnected")
        closed = [e for n, e in self.seen() if n == "connection-event" and isinstance(e, dict) and "Closed" in e]
        self.assertEqual(len(closed), 1)

    def test_control_requests_for_the_keyboard_that_fail(self):
        cases = [
            ("unknown device", "key kb9 1 1", "error: no device kb9"),
            ("missing column", "key kb1 1", "error: unknown request: key kb1 1"),
            ("layer out of range", "layer kb1 300", "error: unknown request: layer kb1 300"),
            ("a key's time takes no name", "key-time kb1", "error: unknown request: key-time kb1"),
        ]
        for name, request, answer in cases:
            with self.subTest(name):
                self.assertEqual(self.control.request(request), answer)


if __name__ == "__main__":
    unittest.main(verbosity=2)
