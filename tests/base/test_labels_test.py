"""Every test of the binaries whose tests carry several labels has all of them: the labels reach each
discovered case through gtest_discover_tests, which loses all but the first unless the binary lists
its cases at test time (DISCOVERY_MODE PRE_TEST, tests/sim's CORVANE_LABEL_SEP)."""

import json
import os
import subprocess
import sys
import unittest

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()

# Test binary -> the labels of each of its tests.
LABELS = {
    "base_minisign_test": {"base", "radio"},
    "dorn_radio_download_test": {"update", "radio"},
    "dorn_radio_key_test": {"update", "radio"},
    "dorn_radio_key_release_test": {"update", "radio"},
    "dorn_update_ble_session_test": {"update", "wireless-update"},
    "dorn_update_ble_run_test": {"update", "wireless-update"},
    "smp_board_ble_test": {"smp", "wireless-update"},
    "selfupdate_install_tests": {"update", "package"},
    "restart_tests": {"framework", "package"},
    "handler_entry_tests": {"framework", "deep_link"},
}


def tests_by_binary():
    """{binary name: [(test name, labels)]} of every test ctest lists in the build."""
    done = subprocess.run(["ctest", "--show-only=json-v1"], cwd=BUILD, capture_output=True, text=True,
                          timeout=600, check=True)
    found = {}
    for test in json.loads(done.stdout)["tests"]:
        command = test.get("command", [])
        # A test under an emulator (umockdev) names the binary after the emulator's own arguments.
        binaries = [os.path.basename(c) for c in command if os.path.basename(c) in LABELS]
        if not binaries:
            continue
        labels = set()
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels.update(prop["value"])
        found.setdefault(binaries[0], []).append((test["name"], labels))
    return found


class Labels(unittest.TestCase):
    def test_every_case_has_all_labels_of_its_binary(self):
        found = tests_by_binary()
        for binary, labels in LABELS.items():
            with self.subTest(binary=binary):
                self.assertIn(binary, found, "no test of this binary is listed")
                wrong = [(name, sorted(have)) for name, have in found[binary] if have != labels]
                self.assertEqual(wrong, [], f"expected {sorted(labels)}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
