#!/usr/bin/python3
"""The include-direction check on a small tree: what it lets pass and what it reports."""

import contextlib
import importlib.util
import io
import re
import subprocess
import sys
import tempfile
from pathlib import Path

CHECKER = sys.argv[1]

# (file, its text, the problem expected on its line 2 or None)
CASES = [
    ("src/base/log.h", '#pragma once\n#include <string>\n', None),
    ("src/base/clock.cpp", '#include "base/clock.h"\n#include "base/log.h"\n', None),
    ("src/dorn/core/usb.cpp", '#include "dorn/core/usb.h"\n#include "base/log.h"\n', None),
    ("src/cvn/transport/device.h", '#pragma once\n#include "dorn/core/usb.h"\n', None),
    ("src/app/shell/run.cpp", '#include "app/shell/run.h"\n#include "framework/app.h"\n', None),
    ("src/app/shell/setup.cpp", '#include "app/shell/setup.h"\n#include "app/diagnostics/freeze.h"\n', None),
    ("src/app/flash/flash.h", '#pragma once\n#include "app/connection/connection.h"\n', None),
    ("src/app/flash/radio.h", '#pragma once\n#include "app/common/command_result.h"\n', None),
    ("src/app/common/events.h", '#pragma once\n#include "framework/app.h"\n', None),
    ("src/main.cpp", '#include <cstdio>\n#include "app/shell/run.h"\n', None),
    ("tests/app/x_test.cpp", '#include "test_app.h"\n#include "sim/testbed.h"\n', None),
    ("tests/e2e/launcher.cpp", '#include "app/shell/run.h"\n#include "dorn/core/usb.h"\n', None),
    ("bench/b.cpp", '#include "app/shell/run.h"\n#include "dorn/core/usb.h"\n', None),
    ("src/framework/app.cpp", '#include "framework/app.h"\n#include "framework/internal.h"\n', None),
    ("src/base/bad.h", '#pragma once\n#include "dorn/core/usb.h"\n', "base may include only base"),
    ("src/dorn/core/bad.cpp", '#include "dorn/core/usb.h"\n#  include <cvn/transport/device.h>\n',
     "dorn may include only base, dorn"),
    ("src/app/flash/usb.h", '#pragma once\n#include "dorn/core/usb.h"\n', None),
    ("src/cvn/transport/session.cpp", '#include "dorn/core/hid_worker.h"\nusing dorn::core::HidLink;\n', None),
    ("src/cvn/transport/link.h", '#pragma once\n  using dorn::core::HidLink::send;\n', None),
    ("src/app/bad.h", '#pragma once\n#include "sim/testbed.h"\n', "app may include only base, dorn, cvn, framework, app"),
    ("src/cvn/transport/half.h", '#pragma once\nusing dorn::core::Half;\n', "renames a dorn name in cvn"),
    ("src/cvn/transport/update.h", '#pragma once\nnamespace update_event = dorn::update::update_event;\n',
     "renames a dorn name in cvn"),
    ("src/cvn/transport/model.h", '#pragma once\nusing KeyboardModel = dorn::core::KeyboardModel;\n',
     "renames a dorn name in cvn"),
    ("src/app/connection/half.h", '#pragma once\nusing dorn::core::Half;\n', "renames a dorn name in app"),
    ("src/app/flash/image.h", '#pragma once\nusing Image = ::dorn::core::FirmwareImage;\n', "renames a dorn name in app"),
    ("src/app/flash/progress.h", '#pragma once\ntemplate <class T> using Progress = dorn::core::Progress<T>;\n',
     "renames a dorn name in app"),
    ("src/app/flash/flash.h", '#pragma once\n  using Bundle = dorn::update::Bundle;\n', None),
    ("src/app/flash/flash_cable.cpp", '#include "app/flash/flash.h"\nusing Image = dorn::core::FirmwareImage;\n', None),
    ("src/app/diagnostics/bad.cpp", '#include "app/diagnostics/freeze.h"\n#include "app/flash/flash.h"\n',
     'the row to add in scripts/check_layers.py: "diagnostics": {"common", "connection", "flash"}'),
    ("src/app/flash/bad.cpp", '#include "app/flash/flash.h"\n#include "app/shell/setup.h"\n',
     "no feature includes app/shell: it is the composition root"),
    ("src/app/common/bad.h", '#pragma once\n#include "app/connection/device_map.h"\n',
     'app/common may include only itself (the row to add in scripts/check_layers.py: "common": {"connection"})'),
    ("src/app/bad.cpp", '#include <string>\n#include "app/common/events.h"\n',
     "every file of the application belongs in a feature folder"),
    ("src/app/tuning/bad.cpp", '#include <vector>\n#include "app/common/events.h"\n',
     'no feature "tuning" in the map'),
    ("src/framework/bad.cpp", '#include "framework/app.h"\n#include "app/shell/run.h"\n',
     "framework may include only base, framework"),
    ("tests/framework/bad_test.cpp", '#include <gtest/gtest.h>\n#include "app/common/config.h"\n',
     "tests/framework may include only base, framework, sim"),
    ("tests/app/bad_test.cpp", '#include <gtest/gtest.h>\n#include "framework/internal.h"\n',
     "private to src/framework, tests/framework"),
    ("src/base/CMakeLists.txt", 'add_library(cvn_base STATIC log.cpp)\ncorvane_expose_headers(cvn_base base)\n', None),
    ("tests/sim/CMakeLists.txt", 'add_library(sim STATIC a.cpp)\ntarget_include_directories(sim PUBLIC ${PROJECT_SOURCE_DIR}/tests)\n', None),
    ("src/cvn/CMakeLists.txt", 'add_library(cvn_x STATIC x.cpp)\ntarget_include_directories(cvn_x PUBLIC ${PROJECT_SOURCE_DIR}/src)\n',
     "adds the whole of src/ as an include folder"),
    ("src/cvn/bad.cpp", '#include "cvn/transport/device.h"\n#include "sim/testbed.h"\n',
     "cvn may include only base, dorn, cvn"),
]

# Rows added to the application's map (feature -> features it may include), and the cycle the checker
# then prints; None: the map stays without one.
CYCLES = [
    ({"connection": {"flash"}}, "FEATURES has a cycle: connection -> flash -> connection"),
    ({"diagnostics": {"vexa"}, "desktop": {"connection", "diagnostics"}},
     "FEATURES has a cycle: vexa -> desktop -> diagnostics -> vexa"),
    ({"diagnostics": {"common", "connection", "flash"}}, None),
    ({"connection": {"common", "shell"}}, "FEATURES has a cycle: battery -> connection -> shell -> battery"),
]


def run_with_rows(root, rows):
    """The checker's exit code and output on `root` with `rows` replacing those rows of its map."""
    spec = importlib.util.spec_from_file_location("check_layers", CHECKER)
    checker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(checker)
    checker.FEATURES = {**checker.FEATURES, **rows}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        code = checker.main([CHECKER, str(root)])
    return code, out.getvalue().splitlines()


def run(root):
    done = subprocess.run([sys.executable, CHECKER, str(root)], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        clean, dirty = Path(tmp, "clean"), Path(tmp, "dirty")
        for name, text, problem in CASES:
            for root in ((dirty,) if problem else (clean, dirty)):
                path = root / name
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)

        code, out = run(clean)
        if code != 0:
            failures.append(f"a tree that follows the layers failed: {out}")

        code, out = run(dirty)
        if code != 1:
            failures.append(f"a tree with violations exited {code}")
        reported = [line for line in out if re.search(": (includes|adds|renames) ", line)]
        expected = {f"{name}:2": problem for name, _, problem in CASES if problem}
        for line in reported:
            where = re.split(": includes |: adds |: renames ", line, maxsplit=1)[0]
            if where not in expected:
                failures.append(f"reported a line that follows the layers: {line}")
            elif expected[where] not in line:
                failures.append(f"wrong rule for {where}: {line} (expected: {expected[where]})")
        missed = set(expected) - {re.split(": includes |: adds |: renames ", line, maxsplit=1)[0] for line in reported}
        for where in sorted(missed):
            failures.append(f"missed {where}")

        for rows, cycle in CYCLES:
            code, out = run_with_rows(clean, rows)
            printed = [line for line in out if "cycle" in line]
            if cycle is None and (code != 0 or printed):
                failures.append(f"a map without a cycle was refused: {rows}: {out}")
            elif cycle is not None and (code != 1 or not any(cycle in line for line in printed)):
                failures.append(f"the cycle of {rows} was not reported as {cycle!r}: exit {code}, {out}")

    for f in failures:
        print(f)
    print(f"{len(CASES) + len(CYCLES)} cases, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
