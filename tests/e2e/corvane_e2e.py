"""What every e2e test of the real window shares: a small W3C WebDriver client for
WebKitWebDriver, the program started in a home of its own, commands invoked
from its page, its output, and the end of every process the test started (by
process id, never by name).

The tests run under dbus-run-session and xvfb-run (see CMakeLists.txt), so each
has a session bus and a display of its own."""

import contextlib
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

BINARY = os.environ.get("CORVANE_BINARY", "")
OUT = os.environ.get("CORVANE_E2E_OUT", tempfile.gettempdir())
IDENTIFIER = "com.norvik.corvane"

# A command from the page, its answer as {"ok": true, "value": ...} or {"ok": false, "error": ...}.
INVOKE = """
const [cmd, args, done] = arguments;
window.__CORVANE__.core.invoke(cmd, args).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error }));
"""

# The reply as the page's own JSON text, which keeps the key order of the native side.
INVOKE_TEXT = """
const [cmd, args, done] = arguments;
window.__CORVANE__.core.invoke(cmd, args).then((value) => done(JSON.stringify(value)), (error) => done(null));
"""

PAGE_READY = "return document.documentElement.dataset.ready === 'true'"

# How long a wait on the program or its page may last before the test fails. A start-up alone can
# take tens of seconds on a machine that runs builds beside the tests; nothing here waits for time to
# pass, so a long deadline costs a passing test nothing, and ctest's timeout of the script stays the
# last word.
WAIT = 120

# Every event of the given names is kept in the page, as the JSON text the page received.
LISTEN = """
const [names, done] = arguments;
window.__seen = window.__seen || [];
Promise.all(names.map((name) =>
  window.__CORVANE__.event.listen(name, (e) => window.__seen.push([name, JSON.stringify(e.payload)]))))
  .then(() => done(true), () => done(false));
"""


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def new_root(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def isolated_env(root):
    """HOME, TMPDIR and the XDG folders inside `root`."""
    env = dict(os.environ)
    for name, sub in [("HOME", "home"), ("TMPDIR", "tmp"), ("XDG_CONFIG_HOME", "home/.config"),
                      ("XDG_DATA_HOME", "home/.local/share"), ("XDG_CACHE_HOME", "home/.cache"),
                      ("XDG_RUNTIME_DIR", "runtime")]:
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    env["NO_AT_BRIDGE"] = "1"
    env["GTK_A11Y"] = "none"
    env["GDK_BACKEND"] = "x11"
    return env


def stat_of(pid):
    """The fields of /proc/PID/stat after the command name (state, parent, group, ...); none once
    the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def processes():
    """(pid, parent pid, process group) of every process."""
    for entry in os.listdir("/proc"):
        fields = stat_of(entry) if entry.isdigit() else None
        if fields and len(fields) > 2:
            yield int(entry), int(fields[1]), int(fields[2])


def children_of(pid, table=None):
    """Process ids whose parent is `pid`, recursively, from one reading of /proc (or `table`, a list
    from processes())."""
    table = list(processes()) if table is None else table
    found = [p for p, parent, _ in table if parent == pid]
    return found + [c for p in found for c in children_of(p, table)]


def alive(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    fields = stat_of(pid)
    return bool(fields) and fields[0] != "Z"


def stop(proc, timeout=10):
    """Ends a process we started and everything below it. A process started in a group of its own
    (start_new_session) takes along what its descendants started and left behind when they ended:
    what the launcher started outlives it once the browser session is closed."""
    if proc is None:
        return
    table = list(processes())
    below = children_of(proc.pid, table)
    below += [pid for pid, _, group in table if group == proc.pid and pid != proc.pid and pid not in below]
    for pid in [proc.pid] + below:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + timeout
    for pid in below:
        try:
            ended = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            if not select.select([ended], [], [], max(0, deadline - time.monotonic()))[0]:
                with contextlib.suppress(ProcessLookupError):
                    signal.pidfd_send_signal(ended, signal.SIGKILL)
        finally:
            os.close(ended)


# Moves the page to a route the way a link of its own does (a driver script; the route is its
# argument).
GO = """
const a = document.createElement('a');
a.href = arguments[0];
document.body.append(a);
a.click();
a.remove();
"""

DRAG_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py")


def grab_screen(env, path, left, top, width, height):
    """Writes the rectangle of the X display `env` names, clipped to the screen, to `path` as PNG."""
    from PIL import Image
    from Xlib import X, display
    screen = display.Display(env["DISPLAY"])
    try:
        root = screen.screen().root
        geometry = root.get_geometry()
        left, top = max(0, left), max(0, top)
        width, height = min(width, geometry.width - left), min(height, geometry.height - top)
        image = root.get_image(left, top, width, height, X.ZPixmap, 0xFFFFFFFF)
        Image.frombytes("RGB", (width, height), image.data, "raw", "BGRX").save(path, "PNG")
    finally:
        screen.close()


def xdotool(env, *args):
    subprocess.run(["xdotool", *map(str, args)], check=True, env=env, timeout=20)


@contextlib.contextmanager
def dragging_file(driver, env, path, steps=24):
    """Drags `path` from our GTK drag source, which sits beside the window, to the middle of the
    window in small pointer steps, and holds it there; the drop happens when the block ends. Yields
    nothing; the source has ended its drag when the block is left without an error."""
    left, top, width, height = driver.script(
        "return [window.screenX, window.screenY, window.innerWidth, window.innerHeight];")
    source = subprocess.Popen(["/usr/bin/python3", DRAG_SOURCE, path, str(left + width + 20), str(top + 20)],
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        if source.stdout.readline().strip() != "ready":
            raise AssertionError("the drag source did not start")
        start = (left + width + 60, top + 60)
        end = (left + width // 2, top + height // 2)
        xdotool(env, "mousemove", *start)
        xdotool(env, "mousedown", 1)
        for i in range(1, steps + 1):
            xdotool(env, "mousemove", start[0] + (end[0] - start[0]) * i // steps,
                    start[1] + (end[1] - start[1]) * i // steps)
        yield
        xdotool(env, "mouseup", 1)
        if source.stdout.readline().strip() != "ended":
            raise AssertionError("the drag source did not end its drag")
    finally:
        stop(source)
        source.stdout.close()


class Driver:
    """WebKitWebDriver with one session on the program `binary` started with `args`."""

    def __init__(self, binary, args, env, log_path):
        self.env = env
        self.port = free_port()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        self._wait_ready()
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]

    def _wait_ready(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                self.request("GET", "/status")
                return
            except (OSError, WebDriverError):
                time.sleep(0.1)
        raise WebDriverError("WebKitWebDriver did not start")

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None

    def s(self, path):
        return f"/session/{self.session}{path}"

    def script(self, source, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.request("POST", self.s("/execute/async"), {"script": source, "args": list(args)})

    def navigate(self, url):
        self.request("POST", self.s("/url"), {"url": url})

    def url(self):
        return self.request("GET", self.s("/url"))

    def screenshot(self, path):
        """The window as the X server shows it, as PNG. The program draws without GL compositing, so
        WebDriver has no composited frame to hand out: the pixels come from the display itself."""
        left, top, width, height = self.script(
            "return [window.screenX, window.screenY, window.outerWidth, window.outerHeight];")
        grab_screen(self.env, path, left, top, width, height)

    def wait_for(self, source, timeout=WAIT, *args):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.script(source, *args)
                if last:
                    return last
            except WebDriverError as e:
                last = e
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {source!r}; last {last!r}")

    def close(self):
        try:
            self.request("DELETE", self.s(""), timeout=15)
        except (OSError, WebDriverError):
            pass
        stop(self.proc)
        self.log.close()


class Program:
    """The program in a home folder of its own; start() opens its window under WebKitWebDriver.

    Between the two, a test may put files in the home folder or change `env`. The program's
    output (with the driver's) goes to OUT/<name>.log."""

    def __init__(self, name, binary=None, extra_env=None):
        os.makedirs(OUT, exist_ok=True)
        self.binary = binary or BINARY
        self.root = new_root(f"corvane-{name}-")
        self.env = isolated_env(self.root)
        self.env.update(extra_env or {})
        self.config = os.path.join(self.env["XDG_CONFIG_HOME"], IDENTIFIER)
        self.data = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        self.cache = os.path.join(self.env["XDG_CACHE_HOME"], IDENTIFIER)
        self.log_path = os.path.join(OUT, f"{name}.log")
        self.driver = None

    def start(self, *args, wait_ready=True):
        """Starts the program with `args` (after --automation) and, unless told otherwise, waits for
        its page. On failure everything started is ended and the folder removed."""
        try:
            self.driver = Driver(self.binary, ["--automation", *args], self.env, self.log_path)
            if wait_ready:
                self.driver.wait_for(PAGE_READY)
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        if self.driver:
            self.driver.close()
            self.driver = None
        shutil.rmtree(self.root, ignore_errors=True)

    def invoke(self, cmd, args=None):
        return self.driver.async_script(INVOKE, cmd, args or {})

    def invoke_text(self, cmd, args=None):
        return self.driver.async_script(INVOKE_TEXT, cmd, args or {})

    def listen(self, *names):
        """Keeps every event of these names that reaches the page from now on (see seen())."""
        if not self.driver.async_script(LISTEN, list(names)):
            raise AssertionError(f"could not listen to {names}")

    def seen(self):
        """The events kept so far, in order: (name, payload)."""
        return [(name, json.loads(text)) for name, text in self.driver.script("return window.__seen;")]

    def wait_event(self, name, predicate, what, timeout=WAIT):
        """Waits for a kept event of that name whose payload satisfies `predicate`; its payload."""
        def found():
            return [p for n, p in self.seen() if n == name and predicate(p)]
        return self.wait_until(found, what, timeout)[0]

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_until(self, predicate, what, timeout=WAIT):
        """Polls `predicate` until it is true; fails with `what` after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.05)

    def wait_log(self, text, count=1, timeout=WAIT):
        """Waits until `text` is in the program's output `count` times."""
        self.wait_until(lambda: self.log_text().count(text) >= count, f"{text!r} x{count} in the program's output",
                        timeout)


LAUNCHER = os.environ.get("CORVANE_E2E_LAUNCHER", "")


class Control:
    """The launcher's control socket: plugs and unplugs its device models by name."""

    def __init__(self, path):
        self.path = path

    def request(self, line, timeout=20):
        """Sends one request line ("unplug kb1") and returns the answer line ("ok", "error: ...")."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.path)
            s.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(256)
                if not chunk:
                    break
                answer += chunk
        return answer.decode().strip()
