#!/usr/bin/python3
"""Whole-process start-up figures of the desktop window, against a bare
WebKitGTK page program:

  1. exec to the page's first answered command (median of N runs each);
  2. idle memory of all processes (the program and its WebKit children),
     summed PSS from /proc/*/smaps_rollup, 10 s after start.

Run under a display and a session bus, e.g.
  dbus-run-session -- xvfb-run -a /usr/bin/python3 bench/desktop_startup.py build
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from corvane_e2e import children_of, isolated_env, stop  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "7"))
MEMORY_RUNS = min(RUNS, int(os.environ.get("BENCH_MEMORY_RUNS", "3")))
IDLE_SECONDS = 10


def start(binary, env):
    t0 = time.monotonic_ns()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return proc, t0


def first_answer(proc, t0, timeout=60):
    deadline = time.monotonic() + timeout
    for raw in proc.stderr:
        line = raw.decode(errors="replace")
        if line.startswith("STAMP ") and "first command answered" in line:
            return (int(line.split()[1]) - t0) / 1e6
        if time.monotonic() > deadline:
            break
    raise RuntimeError("no answered command")


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_run(binary, measure_memory):
    root = tempfile.mkdtemp(prefix="corvane-bench-")
    env = isolated_env(root)
    proc, t0 = start(binary, env)
    try:
        ms = first_answer(proc, t0)
        memory = None
        if measure_memory:
            # Keep draining stderr so the program never blocks on it.
            drain = subprocess.Popen(["cat"], stdin=proc.stderr, stdout=subprocess.DEVNULL)
            time.sleep(max(0.0, IDLE_SECONDS - (time.monotonic_ns() - t0) / 1e9))
            pids = [proc.pid] + children_of(proc.pid)
            memory = sum(pss_kib(p) for p in pids) / 1024
            stop(drain)
        return ms, memory
    finally:
        stop(proc)
        shutil.rmtree(root, ignore_errors=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    programs = {"bare": os.path.join(build, "bench", "bench_bare_webview"),
                "corvane": os.path.join(build, "bench", "bench_corvane_probe")}
    times = {name: [] for name in programs}
    memory = {name: [] for name in programs}
    for i in range(RUNS):
        for name, binary in programs.items():  # alternate so drift hits both alike
            ms, mem = one_run(binary, measure_memory=(i < MEMORY_RUNS))
            times[name].append(ms)
            if mem is not None:
                memory[name].append(mem)
    for name in programs:
        print(f"{name:8s} first answer: median {statistics.median(times[name]):7.1f} ms "
              f"(min {min(times[name]):.1f}, max {max(times[name]):.1f}, n={RUNS}); "
              f"idle PSS median {statistics.median(memory[name]):.1f} MiB (n={MEMORY_RUNS})")
    print(f"ratio corvane/bare: time {statistics.median(times['corvane']) / statistics.median(times['bare']):.2f}x, "
          f"memory {statistics.median(memory['corvane']) / statistics.median(memory['bare']):.2f}x")


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
