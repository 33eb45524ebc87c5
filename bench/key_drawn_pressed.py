#!/usr/bin/python3
"""A key press on the e2e launcher's virtual keyboard to that key drawn pressed on the live layout
page of the real window: p50/p99 of the time from the control request that makes the keyboard
write the key report to the first animation frame after the key's cap took the pressed class.

Presses paced at 20 per second (BENCH_PRESSES, default 200). The sending side stamps the wall clock
just before the control request; the page stamps performance.timeOrigin + performance.now() in the
animation frame callback, which WebKit rounds to 1 ms, so every figure carries up to 1 ms of
rounding. The control socket's own round trip is inside. The frame goal is 16 ms.

Run under a display and a session bus, e.g.
  dbus-run-session -- xvfb-run -a /usr/bin/python3 bench/key_drawn_pressed.py build
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from corvane_e2e import Control, Program  # noqa: E402

GO = """
history.pushState(null, "", "/layout");
window.dispatchEvent(new PopStateEvent("popstate", { state: null }));
"""

# Numbers the Key presses as they reach the page and stamps, per press, the first animation frame
# after key 23's cap took the pressed class. A press whose release came before any frame showed it
# has no stamp and counts as missed.
WATCH = """
const done = arguments[arguments.length - 1];
window.__drawn = {};
window.__set = {};
window.__presses = 0;
const board = document.querySelector("svg.keyboard");
if (!board) return done(false);
let down = false;
new MutationObserver(() => {
  const pressed = !!board.querySelector(".key.is-pressed[data-index='23']");
  if (pressed && !down) {
    const n = window.__presses;
    if (!(n in window.__set)) window.__set[n] = performance.timeOrigin + performance.now();
    requestAnimationFrame(() => {
      if (!(n in window.__drawn)) window.__drawn[n] = performance.timeOrigin + performance.now();
    });
  }
  down = pressed;
}).observe(board, { subtree: true, attributes: true, attributeFilter: ["class"] });
window.__CORVANE__.event.listen("connection-event", (e) => {
  const p = e.payload;
  if (p && p.Key && p.Key.pressed) window.__presses += 1;
}).then(() => done(true), () => done(false));
"""


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    launcher = sys.argv[2] if len(sys.argv) > 2 else os.path.join(build, "tests", "e2e", "corvane-e2e")
    presses = int(os.environ.get("BENCH_PRESSES", "200"))
    program = Program("bench_key_drawn_pressed", binary=launcher)
    control = Control(os.path.join(program.env["TMPDIR"], "control.sock"))
    program.start("--vexa", "--keyboard", "pellion", "--control", control.path)
    try:
        d = program.driver
        reply = program.invoke("connect_device", {"id": "usb:0"})
        if not reply["ok"]:
            raise RuntimeError(reply)
        program.wait_until(lambda: program.invoke("get_connection")["value"]["handshake"], "the handshake")
        d.script(GO)
        program.wait_until(lambda: d.script("return !!document.querySelector('.layer-chips')"), "the layout drawn")
        if not d.async_script(WATCH):
            raise RuntimeError("no board")
        warm = 20
        sent = []
        start = time.monotonic()
        for i in range(warm + presses):
            delay = start + i / 20 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sent.append(time.time_ns() / 1e6)
            if control.request("key kb1 4 4") != "ok":
                raise RuntimeError("the keyboard did not press")
        total = warm + presses
        program.wait_until(lambda: d.script("return window.__presses") >= total, f"{total} presses in the page",
                           timeout=60)
        time.sleep(0.2)  # the last frame
        for name, what in (("__set", "the pressed class set"), ("__drawn", "the next frame")):
            stamps = d.script(f"return window.{name}")
            ms = [stamps[str(i + 1)] - sent[i] for i in range(warm, total) if str(i + 1) in stamps]
            if os.environ.get("BENCH_VERBOSE"):
                print("slowest:", sorted(round(x, 1) for x in ms)[-10:])
            print(f"{presses:5d} presses at 20/s after {warm} unmeasured, press to {what}: "
                  f"p50 {statistics.median(ms):5.2f} ms, p99 {percentile(ms, 0.99):5.2f} ms, min {min(ms):5.2f} ms, "
                  f"max {max(ms):6.2f} ms, {presses - len(ms)} not drawn pressed "
                  f"(page stamps rounded to 1 ms; goal p99 < 16 ms)")
    finally:
        program.close()


if __name__ == "__main__":
    main()
