#!/usr/bin/python3
"""Whole-process start-up figures of the desktop window, against a bare
WebKitGTK page program:

  1. exec to the page's first answered command (median of N runs each);
  2. idle memory of all processes (the program and its WebKit children),
     summed PSS from /proc/*/smaps_rollup, 10 s after start.

The program runs twice per round: on this machine's application folders, and with
XDG_DATA_DIRS starting with a generated tree of 2,000 desktop entries with a hicolor theme (the installed
applications' catalogue is built before the first command is answered). `--before PROBE` adds a
probe built from an earlier revision, on the machine's folders.

Run under a display and a session bus, e.g.
  dbus-run-session -- xvfb-run -a /usr/bin/python3 bench/desktop_startup.py build [--before PROBE]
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
from bench_args import build_and_before  # noqa: E402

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


def application_tree(root, count=2000):
    """`count` entries, a third in vendor subfolders; half with a 64 px icon, a quarter with only a
    48 px one, a quarter with none; a tenth shown only in GNOME."""
    sizes = [16, 22, 24, 32, 48, 64, 128, 256, 512]
    dirs = [f"{n}x{n}/apps" for n in sizes]
    theme = os.path.join(root, "icons", "hicolor")
    os.makedirs(theme)
    with open(os.path.join(theme, "index.theme"), "w") as f:
        f.write("[Icon Theme]\nName=Hicolor\nDirectories=" + ",".join(dirs) + ",scalable/apps\n\n")
        for n, d in zip(sizes, dirs):
            f.write(f"[{d}]\nSize={n}\nType=Threshold\n\n")
        f.write("[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n")
    for i in range(count):
        name = f"app{i}"
        sub = os.path.join(f"vendor{i % 7}", name) if i % 3 == 0 else f"org.example.{name}"
        path = os.path.join(root, "applications", sub + ".desktop")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Application {i}\nName[de]=Anwendung\n"
                    f"Exec={name} %U\nIcon={name}\nStartupWMClass=App{i}\nCategories=Utility;\n"
                    + ("OnlyShowIn=GNOME;\n" if i % 10 == 0 else "")
                    + "\n[Desktop Action new]\nName=New\nExec=x\n")
        icon = {0: 64, 1: 64, 2: 48}.get(i % 4)
        if icon:
            folder = os.path.join(theme, f"{icon}x{icon}", "apps")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name + ".png"), "wb") as f:
                f.write(b"png")


def one_run(binary, measure_memory, extra_env):
    root = tempfile.mkdtemp(prefix="corvane-bench-")
    env = isolated_env(root)
    env.update(extra_env)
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
    build, before = build_and_before(sys.argv[1:])
    tree = tempfile.mkdtemp(prefix="corvane-bench-apps-")
    application_tree(tree)
    probe = os.path.join(build, "bench", "bench_corvane_probe")
    programs = {"bare": (os.path.join(build, "bench", "bench_bare_webview"), {}),
                "corvane": (probe, {}),
                "corvane, 2,000 apps": (probe, {"XDG_DATA_DIRS": tree + ":/usr/local/share:/usr/share",
                                                         "XDG_CURRENT_DESKTOP": "GNOME"})}
    if before:
        programs["before"] = (before, {})
    times = {name: [] for name in programs}
    memory = {name: [] for name in programs}
    try:
        for i in range(RUNS):
            for name, (binary, extra_env) in programs.items():  # alternate so drift hits all alike
                ms, mem = one_run(binary, (i < MEMORY_RUNS), extra_env)
                times[name].append(ms)
                if mem is not None:
                    memory[name].append(mem)
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    for name in programs:
        print(f"{name:20s} first answer: median {statistics.median(times[name]):7.1f} ms "
              f"(min {min(times[name]):.1f}, max {max(times[name]):.1f}, n={RUNS}); "
              f"idle PSS median {statistics.median(memory[name]):.1f} MiB (n={MEMORY_RUNS})")
    print(f"ratio corvane/bare: time {statistics.median(times['corvane']) / statistics.median(times['bare']):.2f}x, "
          f"memory {statistics.median(memory['corvane']) / statistics.median(memory['bare']):.2f}x")


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
