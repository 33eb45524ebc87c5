#!/usr/bin/python3
"""A key press on the e2e launcher's virtual keyboard to its "connection-event" in the real
window's page: p50/p99 of the time from the keyboard queuing the key's report to the page's listener
seeing the Key event.

Two runs over one connection: presses paced at 20 per second (BENCH_PRESSES, default 200), then
1,000 presses at 100 per second. The launcher stamps the wall clock just before the keyboard queues
the press report (its control request "key-time" tells the stamp); the page stamps Date.now(), which
WebKit gives in whole milliseconds, so each figure is within 1 ms of the true one (a few come out
below zero). Unlike performance.timeOrigin + performance.now(), both rounded, it carries no offset
for the run. The figures from the sender's stamp before its control request follow in brackets:
they add the control socket's round trip.

Run under a display and a session bus, e.g.
  dbus-run-session -- xvfb-run -a /usr/bin/python3 bench/key_to_page.py build

The same runs with the log at Debug: pass the launcher whose log filter is "debug" (the program's
filter is fixed at build time; CMake target corvane-e2e-logdebug, run_bench_key_to_page_logdebug):
  dbus-run-session -- xvfb-run -a /usr/bin/python3 bench/key_to_page.py build \
      build/bench/corvane-e2e-logdebug
"""

import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from corvane_e2e import Control, Program  # noqa: E402

LISTEN = """
const done = arguments[arguments.length - 1];
window.__keys = [];
window.__CORVANE__.event.listen("connection-event", (e) => {
  const p = e.payload;
  if (p && p.Key && p.Key.pressed) window.__keys.push(Date.now());
}).then(() => done(true), () => done(false));
"""


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def run(program, control, presses, per_second):
    program.driver.script("window.__keys = [];")
    sent = []
    pressed = []
    start = time.monotonic()
    for i in range(presses):
        slot = start + i / per_second
        delay = slot - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        sent.append(time.time_ns() / 1e6)
        if control.request("key kb1 4 4") != "ok":
            raise RuntimeError("the keyboard did not press")
        verb, stamp = control.request("key-time").split()
        if verb != "ok":
            raise RuntimeError("no time for the press")
        pressed.append(int(stamp) / 1e6)
    program.wait_until(lambda: program.driver.script("return window.__keys.length") >= presses,
                       f"{presses} key events in the page", timeout=60)
    seen = program.driver.script("return window.__keys")
    return ([page - at for at, page in zip(pressed, seen)], [page - send for send, page in zip(sent, seen)])


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    launcher = sys.argv[2] if len(sys.argv) > 2 else os.path.join(build, "tests", "e2e", "corvane-e2e")
    program = Program("bench_key_to_page", binary=launcher)
    control = Control(os.path.join(program.env["TMPDIR"], "control.sock"))
    program.start("--keyboard", "pellion", "--control", control.path)
    try:
        if not program.driver.async_script(LISTEN):
            raise RuntimeError("no listener")
        reply = program.invoke("connect_device", {"id": "usb:0"})
        if not reply["ok"]:
            raise RuntimeError(reply)
        program.wait_until(lambda: program.invoke("get_connection")["value"]["status"] == "Ready", "Ready")
        for presses, rate in ((int(os.environ.get("BENCH_PRESSES", "200")), 20), (1000, 100)):
            ms, from_request = run(program, control, presses, rate)
            print(f"{presses:5d} presses at {rate:3d}/s: p50 {statistics.median(ms):5.2f} ms, "
                  f"p99 {percentile(ms, 0.99):5.2f} ms, min {min(ms):5.2f} ms, max {max(ms):6.2f} ms "
                  f"(from the request: p50 {statistics.median(from_request):5.2f} ms, "
                  f"p99 {percentile(from_request, 0.99):5.2f} ms; page stamps in whole ms)")
        # Shows which filter the build has: the built-in one keeps the application's Debug lines out.
        entries = json.loads(program.invoke_text("get_logs"))["entries"]
        print(f"activity log: {len(entries)} entries, {sum(e.get('level') == 'Debug' for e in entries)} at Debug")
    finally:
        program.close()


if __name__ == "__main__":
    main()
