"""The real window driven through WebKitWebDriver: the page comes from the
private scheme, routes fall back to the page, commands and events cross the
bridge, and a second launch hands its link to the running instance."""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import BINARY, OUT, PAGE_READY, Program, dragging_file, stop  # noqa: E402



class DesktopWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("desktop_e2e").start(wait_ready=False)
        cls.driver = cls.program.driver
        cls.env = cls.program.env

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def log_text(self):
        return self.program.log_text()

    def invoke(self, cmd, args=None):
        return self.program.invoke(cmd, args)

    def test_1_page_from_private_scheme(self):
        d = self.driver
        d.wait_for(PAGE_READY)
        self.assertTrue(d.url().startswith("corvane://localhost/"), d.url())
        self.assertEqual(d.script("return document.querySelector('[data-testid=title]').textContent"), "Corvane")
        kind, text = d.script("const s = document.querySelector('[data-testid=status]'); return [s.dataset.kind, s.textContent];")
        self.assertIn(kind, ("answer", "error"), text)
        # Let the answer reach the screen before taking the picture.
        d.async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        d.screenshot(os.path.join(OUT, "corvane-window.png"))

    def test_2_routes_and_files(self):
        d = self.driver
        fetch = "const [p, done] = arguments; fetch(p).then(async r => done([r.status, r.headers.get('content-type'), await r.text()]), e => done(['error', String(e)]));"
        cases = [
            ("/_redirects", "text/plain", "/* /index.html 200"),
            ("/battery/sessions/7", "text/html", "<title>Corvane</title>"),
            ("/%2Fnot%2Fhere", "text/html", "<title>Corvane</title>"),
        ]
        for path, ctype, needle in cases:
            with self.subTest(path=path):
                status, content_type, body = d.async_script(fetch, path)
                self.assertEqual(status, 200)
                self.assertEqual(content_type, ctype)
                self.assertIn(needle, body)
        d.navigate("corvane://localhost/layout")
        d.wait_for(PAGE_READY)
        self.assertEqual(d.url(), "corvane://localhost/layout")
        self.assertEqual(d.script("return document.querySelector('[data-testid=title]').textContent"), "Corvane")

    def test_3_commands(self):
        cases = [
            ("unknown command", "no_such_command", {}, {"ok": False, "error": "Command no_such_command not found"}),
            ("framework op outside the allow-list", "plugin:clipboard-manager|write_text", {"text": "x"},
             {"ok": False, "error": "Command plugin:clipboard-manager|write_text not allowed by ACL"}),
            ("framework op off the allow-list", "plugin:app|version", {},
             {"ok": False, "error": "Command plugin:app|version not allowed by ACL"}),
            ("framework op on the allow-list", "plugin:window|set_always_on_top", {"value": False},
             {"ok": True, "value": None}),
            ("allowed op with a bad argument", "plugin:window|set_always_on_top", {"value": "yes"},
             {"ok": False, "error": "invalid args `value` for command `set_always_on_top`: "
                          "invalid type: string \"yes\", expected a boolean"}),
            ("opener outside its URL scope", "plugin:opener|open_url", {"url": "file:///etc/passwd"},
             {"ok": False, "error": "Not allowed to open url file:///etc/passwd"}),
        ]
        for name, cmd, args, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.invoke(cmd, args), expected)

    def test_4_event_from_native_thread(self):
        got = self.driver.async_script("""
const done = arguments[0];
window.__CORVANE__.event.listen("e2e-ping", (e) => done(e.payload)).then(() =>
  window.__CORVANE__.core.invoke("plugin:e2e|emit_from_thread", { event: "e2e-ping", payload: { n: 7, text: "h\\u00e9" } }));
""")
        self.assertEqual(got, {"n": 7, "text": "hé"})

    def test_5_navigation_off_the_private_scheme_is_refused(self):
        d = self.driver
        # A refused load never finishes; do not let the driver wait long for it.
        d.request("POST", d.s("/timeouts"), {"pageLoad": 1500})
        self.addCleanup(d.request, "POST", d.s("/timeouts"), {"pageLoad": 300000})
        for url in ["http://127.0.0.1:9/", "file:///etc/passwd"]:
            with self.subTest(url=url):
                try:
                    d.navigate(url)
                except Exception:  # the driver may report the refused load itself
                    pass
                self.assertTrue(d.url().startswith("corvane://localhost/"), d.url())
                self.assertEqual(d.script("return typeof window.__CORVANE__"), "object")

    def test_6_second_launch_hands_over_its_link(self):
        marker = "deep link opened: "
        cases = [
            ("one flash link", ["corvane://flash/abc"], "corvane://flash/abc"),
            ("no argument", [], None),
            ("two arguments", ["corvane://flash/x", "more"], None),
            ("another scheme", ["https://example.com/"], None),
        ]
        for name, args, link in cases:
            with self.subTest(name):
                links_before = self.log_text().count(marker)
                raises_before = self.log_text().count("window main: focus")
                second = subprocess.Popen([BINARY] + args, env=self.env,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                try:
                    out, _ = second.communicate(timeout=30)
                finally:
                    stop(second)
                self.assertEqual(second.returncode, 0, out.decode(errors="replace"))
                deadline = time.monotonic() + 20
                while self.log_text().count("window main: focus") == raises_before:
                    self.assertLess(time.monotonic(), deadline, "the window was not raised")
                    time.sleep(0.1)
                log = self.log_text()
                if link:
                    self.assertIn(marker + link, log)
                self.assertEqual(log.count(marker), links_before + (1 if link else 0))
    def test_7_local_files_only_inside_the_scope(self):
        home = self.env["HOME"]
        icon = os.path.join(os.path.dirname(__file__), "..", "..", "data", "icons", "hicolor", "32x32", "apps",
                            "com.norvik.corvane.png")
        icons = os.path.join(home, ".local", "share", "icons")
        os.makedirs(icons, exist_ok=True)
        shutil.copy(icon, os.path.join(icons, "allowed.png"))
        shutil.copy(icon, os.path.join(home, "private.png"))
        os.symlink(os.path.join(home, "private.png"), os.path.join(icons, "link-out.png"))
        load = """
const [path, done] = arguments;
const img = new Image();
img.onload = () => done("loaded");
img.onerror = () => done("refused");
// The page's own conversion (ui/src/bridge/files.ts) of a local path to the asset scheme.
img.src = "corvane-asset://localhost" + encodeURI(path).replace(/[?#]/g, encodeURIComponent);
"""
        cases = [
            ("icon folder of the user", os.path.join(icons, "allowed.png"), "loaded"),
            ("home folder outside the icon folders", os.path.join(home, "private.png"), "refused"),
            ("link leading out of the scope", os.path.join(icons, "link-out.png"), "refused"),
            ("dot-dot out of the scope", os.path.join(icons, "..", "..", "..", "private.png"), "refused"),
        ]
        for name, path, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.driver.async_script(load, path), expected)

    def test_8_file_dropped_on_the_window(self):
        """A file dragged from another program onto the window reaches the page as its path; the
        page stays where it was."""
        d = self.driver
        d.navigate("corvane://localhost/")
        d.wait_for(PAGE_READY)
        url = d.url()
        path = os.path.join(self.env["HOME"], "fw 100% é.hex")
        with open(path, "w") as f:
            f.write(":00000001FF\n")
        self.program.listen("drag-enter", "drag-over", "drag-leave", "drag-drop")
        with dragging_file(d, self.env, path):
            self.program.wait_event("drag-over", lambda p: True, "the drag over the window")
        drop = self.program.wait_event("drag-drop", lambda p: True, "the drop")
        self.assertEqual(drop, {"paths": [path]})
        names = [name for name, _ in self.program.seen()]
        self.assertEqual(names[0], "drag-enter", names)
        self.assertEqual(names[-1], "drag-drop", names)
        self.assertNotIn("drag-leave", names)
        self.assertEqual(self.program.seen()[0][1], {"paths": [path]})
        self.assertEqual(d.url(), url, "the dropped file was not opened")
        self.assertTrue(d.script("return document.documentElement.dataset.ready === 'true'"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
