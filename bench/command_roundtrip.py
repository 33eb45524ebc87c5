"""Command round trip from the page, in the real window.

For a command answered on the main thread (get_settings), one answered by a
task (list_running_apps) and one on the blocking pool (battery_sessions), each
beside the floor: a bare script message answered with its own text straight
from WebKit's signal in the same window ("echo", test builds only). p50 and p99
of 1,000 calls made one after another, and the time for 1,000 calls in flight
at once. Times are taken
in the page with performance.now(), from invoke() to the resolved promise.
WebKit coarsens performance.now() to whole milliseconds, so single calls read as
0 or 1 ms; the mean over the 1,000 calls gives the finer figure.

Run from a build with CORVANE_E2E=ON:
  dbus-run-session -- xvfb-run -a /usr/bin/python3 bench/command_roundtrip.py build/corvane
"""

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from corvane_e2e import Driver, isolated_env, new_root  # noqa: E402

MEASURE = """
const [cmd, n, done] = arguments;
const echo = async (c, a) => JSON.parse(await window.webkit.messageHandlers.echo.postMessage(JSON.stringify({ cmd: c, args: a })));
const invoke = cmd === "echo" ? echo : window.__CORVANE__.core.invoke;
(async () => {
  for (let i = 0; i < 50; i++) await invoke(cmd, {});
  const times = [];
  const start = performance.now();
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    await invoke(cmd, {});
    times.push(performance.now() - t0);
  }
  const total = performance.now() - start;
  times.sort((a, b) => a - b);
  const t0 = performance.now();
  await Promise.all(Array.from({ length: n }, () => invoke(cmd, {})));
  const burst = performance.now() - t0;
  done({ p50: times[Math.floor(n * 0.5)], p99: times[Math.floor(n * 0.99)], max: times[n - 1], mean: total / n, burst });
})().catch((e) => done({ error: String(e) }));
"""


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/corvane")
    root = new_root("corvane-bench-")
    env = isolated_env(root)
    driver = Driver(binary, ["--automation"], env, os.path.join(root, "driver.log"))
    try:
        driver.wait_for("return document.documentElement.dataset.ready === 'true'")
        commands = ["echo", "get_settings", "list_running_apps", "battery_sessions"]
        if len(sys.argv) > 2:
            commands = sys.argv[2:]
        for cmd in commands:
            r = driver.async_script(MEASURE, cmd, int(os.environ.get("N", "1000")))
            if "error" in r:
                raise SystemExit(f"{cmd}: {r['error']}")
            print(f"{cmd:18} 1000 sequential: mean {r['mean']:.3f} ms  p50 {r['p50']:.0f} ms  p99 {r['p99']:.0f} ms"
                  f"  max {r['max']:.0f} ms;"
                  f"  1000 in flight: {r['burst']:.1f} ms total")
            print(json.dumps({"command": cmd, **r}))
    finally:
        driver.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
