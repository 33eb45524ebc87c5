#!/usr/bin/python3
"""A change of the focused window to its "active-app" event in the real window's page, on X11.

openbox manages the display; two xterm windows of classes the catalogue does not know take the
focus in turn through `xdotool windowactivate --sync`, BENCH_ACTIVATIONS times (default 200), one
every 250 ms. Three figures, p50/p99 each:
  - xdotool's own round trip: from just before it starts to its exit (the request, the window
    manager setting _NET_ACTIVE_WINDOW on the root window and xdotool seeing it);
  - from just before xdotool starts to the page's listener seeing the event;
  - from the root window's _NET_ACTIVE_WINDOW change, as another X client (this script) hears it,
    to the page: what the program itself adds.
The page stamps performance.timeOrigin + performance.now(), which WebKit rounds to 1 ms.

Run under a display and a session bus, e.g.
  dbus-run-session -- xvfb-run -a /usr/bin/python3 bench/active_app_to_page.py build
"""

import os
import statistics
import subprocess
import sys
import threading
import time

from Xlib import X, display  # python3-xlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from corvane_e2e import Program, stop  # noqa: E402

LISTEN = """
const done = arguments[arguments.length - 1];
window.__active = [];
window.__CORVANE__.event.listen("active-app", (e) => {
  const p = e.payload;
  if (p && p.ActiveChanged) window.__active.push([p.ActiveChanged, performance.timeOrigin + performance.now()]);
}).then(() => done(true), () => done(false));
"""

CLASSES = ("CorvaneBenchA", "CorvaneBenchB")


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def window_of(wm_class, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--class", wm_class], capture_output=True, text=True).stdout.split()
        if found:
            return found[0]
        time.sleep(0.1)
    raise RuntimeError(f"no window of class {wm_class}")


class ActiveWindowStamps(threading.Thread):
    """Stamps (wall clock, ms) each PropertyNotify of _NET_ACTIVE_WINDOW on the root window."""

    def __init__(self):
        super().__init__(daemon=True)
        self.conn = display.Display()
        self.atom = self.conn.intern_atom("_NET_ACTIVE_WINDOW")
        self.root = self.conn.screen().root
        self.root.change_attributes(event_mask=X.PropertyChangeMask)
        self.conn.sync()
        self.stamps = []
        self.lock = threading.Lock()

    def run(self):
        while True:
            event = self.conn.next_event()
            if event.type == X.PropertyNotify and event.atom == self.atom:
                stamp = time.time_ns() / 1e6
                with self.lock:
                    self.stamps.append(stamp)

    def take(self):
        with self.lock:
            taken, self.stamps = self.stamps, []
        return taken


def activate(window):
    subprocess.run(["xdotool", "windowactivate", "--sync", window], check=True, capture_output=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    count = int(os.environ.get("BENCH_ACTIVATIONS", "200"))
    started = []
    program = Program("bench_active_app", binary=os.path.join(build, "corvane"),
                      extra_env={"CVN_APPWATCH_BACKEND": "x11"})
    try:
        started.append(subprocess.Popen(["openbox", "--sm-disable"], env=program.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for wm_class in CLASSES:
            started.append(subprocess.Popen(["xterm", "-name", wm_class.lower(), "-class", wm_class, "-e", "sleep", "600"],
                                            env=program.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        windows = [window_of(c) for c in CLASSES]
        program.start()
        tracking = program.invoke("get_active_app")
        if not program.driver.async_script(LISTEN):
            raise RuntimeError("no listener")
        activate(windows[1])
        program.wait_until(lambda: program.driver.script("return window.__active.length") >= 1, "the first event")
        ids = [None, program.driver.script("return window.__active[0][0]")]

        stamps = ActiveWindowStamps()
        stamps.start()
        sent, round_trips, expected, changed = [], [], [], []
        program.driver.script("window.__active = [];")
        start = time.monotonic()
        for i in range(count):
            delay = start + i * 0.25 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            stamps.take()
            which = i % 2
            t0 = time.time_ns() / 1e6
            activate(windows[which])
            round_trips.append(time.time_ns() / 1e6 - t0)
            sent.append(t0)
            expected.append(which)
            # The first change after the request (openbox may set the property more than once).
            program.wait_until(lambda: program.driver.script("return window.__active.length") > i,
                               f"active-app event {i + 1}", timeout=10)
            changed.append(stamps.take()[:1])
        program.wait_until(lambda: program.driver.script("return window.__active.length") >= count,
                           f"{count} active-app events", timeout=60)
        seen = program.driver.script("return window.__active")
        ids[0] = seen[0][0]
        if ids[0] == ids[1] or any(seen[i][0] != ids[expected[i]] for i in range(count)):
            raise RuntimeError(f"the events do not follow the activations: {seen[:6]}")
        latencies = [page - t0 for (_, page), t0 in zip(seen, sent)]
        after_change = [page - c[0] for (_, page), c in zip(seen, changed) if c]
        print(f"focused application tracking: {tracking['value']}")
        print(f"applications: {ids[0]!r} and {ids[1]!r}")
        for name, ms in (("xdotool round trip", round_trips), ("xdotool start to the page", latencies),
                         ("root property to the page", after_change)):
            print(f"{name:26s}: p50 {statistics.median(ms):6.2f} ms, p99 {percentile(ms, 0.99):6.2f} ms, "
                  f"min {min(ms):6.2f} ms, max {max(ms):6.2f} ms (n={len(ms)})")
        print("(the page's stamps are rounded to 1 ms)")
    finally:
        program.close()
        for proc in reversed(started):
            stop(proc)


if __name__ == "__main__":
    main()
