"""A layout from the service in the real window: the launcher points every Vexa origin at its local
service, which holds the virtual Pellion's layout under the keyboard's handshake ids; the page
connects the keyboard and loads that layout, the key list and the newer-revision check."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import LAUNCHER, Program  # noqa: E402


class VexaLayoutInThePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("vexa_e2e", binary=LAUNCHER)
        cls.program.start("--keyboard", "pellion", "--vexa")

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def handshake(self):
        status = self.program.invoke("get_connection")["value"]
        return status["handshake"] if status["status"] == "Ready" else None

    def test_layout_of_the_connected_keyboard(self):
        p = self.program
        self.assertIn("corvane-e2e: vexa at http://127.0.0.1:", p.log_text())
        p.wait_until(lambda: [d["id"] for d in p.invoke("list_devices")["value"]] == ["usb:0"], "the keyboard listed")
        reply = p.invoke("connect_device", {"id": "usb:0"})
        self.assertTrue(reply["ok"], reply)
        handshake = p.wait_until(self.handshake, "the keyboard's handshake")
        self.assertEqual((handshake["layout_id"], handshake["revision_id"]), ("pel", "rev-d"))

        reply = p.invoke("get_layout", {"layoutId": handshake["layout_id"], "revisionId": handshake["revision_id"],
                                        "geometry": "pellion"})
        self.assertTrue(reply["ok"], reply)
        layout = reply["value"]
        self.assertEqual((layout["hashId"], layout["title"]), ("pel", "Pellion test layout"))
        revision = layout["revision"]
        self.assertEqual((revision["hashId"], revision["createdAt"]), ("rev-d", "2026-01-02T03:04:05Z"))
        self.assertEqual([layer["title"] for layer in revision["layers"]], ["Base", "Symbols"])
        self.assertEqual(revision["layers"][0]["keys"][1]["hold"]["code"], "KC_LSFT")
        p.wait_log("corvane::vexa: Layout loaded from Vexa")

        # Ids the service does not hold get its answer, not the keyboard's layout.
        other = p.invoke("get_layout", {"layoutId": "pel", "revisionId": "rev-x", "geometry": "pellion"})
        self.assertEqual(other, {"ok": False, "error": "Vexa does not know this layout revision."})

        metadata = p.invoke("get_metadata")
        self.assertTrue(metadata["ok"], metadata)
        self.assertEqual([k["code"] for k in metadata["value"]["keys"]], ["KC_A", "KC_B"])

        # The service's latest revision is the one the keyboard runs.
        check = p.invoke("flash_check_vexa")
        self.assertEqual(check, {"ok": True, "value": None})
        p.wait_log("corvane::vexa: Vexa's newest revision is the one running")


if __name__ == "__main__":
    unittest.main(verbosity=2)
