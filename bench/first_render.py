#!/usr/bin/python3
"""Navigation start to the first rendered frame in the real window: the program's page (its shell
marks the frame that first shows it) against a bare WebKitGTK page that marks its own first frame
the same way; median of N launches each (BENCH_RUNS, default 7), alternating.

Both figures are read inside the page (performance marks, which WebKit rounds to 1 ms). The
program runs under WebKitWebDriver (as the e2e tests do) because nothing else can read its page;
the bare page reports its mark through its one message handler.

`--before BINARY` adds the program built from an earlier revision, launched in turn with the others.

Run under a display and a session bus, e.g.
  dbus-run-session -- xvfb-run -a /usr/bin/python3 bench/first_render.py build [--before BINARY]
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from corvane_e2e import Program, isolated_env, stop  # noqa: E402
from bench_args import build_and_before  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "7"))
MARKED = "return performance.getEntriesByName('corvane-first-render').length > 0"


def bare_run(binary, timeout=60):
    root = tempfile.mkdtemp(prefix="corvane-bench-")
    proc = subprocess.Popen([binary], env=isolated_env(root), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + timeout
        for raw in proc.stderr:
            line = raw.decode(errors="replace")
            if line.startswith("FIRST_RENDER "):
                return json.loads(line.split(" ", 1)[1])["args"]["ms"]
            if time.monotonic() > deadline:
                break
        raise RuntimeError("the bare page marked no frame")
    finally:
        stop(proc)
        shutil.rmtree(root, ignore_errors=True)


def corvane_run(binary):
    program = Program("bench_first_render", binary=binary)
    try:
        program.start(wait_ready=False)
        program.driver.wait_for(MARKED, timeout=60)
        return program.driver.script("return performance.getEntriesByName('corvane-first-render')[0].startTime")
    finally:
        program.close()


def main():
    build, before = build_and_before(sys.argv[1:])
    programs = {"bare": lambda: bare_run(os.path.join(build, "bench", "bench_bare_webview")),
                "corvane": lambda: corvane_run(os.path.join(build, "corvane"))}
    if before:
        programs["before"] = lambda: corvane_run(before)
    runs = {name: [] for name in programs}
    for _ in range(RUNS):  # alternate so drift hits all alike
        for name, run in programs.items():
            runs[name].append(run())
    for name, ms in runs.items():
        print(f"{name:8s} navigation start to first frame: median {statistics.median(ms):6.1f} ms "
              f"(min {min(ms):.1f}, max {max(ms):.1f}, n={RUNS})")
    for name in runs:
        if name != "bare":
            print(f"ratio {name}/bare: {statistics.median(runs[name]) / statistics.median(runs['bare']):.2f}x")


if __name__ == "__main__":
    main()
