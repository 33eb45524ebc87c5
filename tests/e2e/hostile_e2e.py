"""Hostile page calls: the page posts messages no interface of ours would send (wrong option
types, arguments nested 20,000 deep, a 10 MB argument, operations that do not exist, messages
that are not calls). Each gets an error reply, and the window stays up and keeps answering."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from corvane_e2e import Program  # noqa: E402

# Builds the message text in the page (so 10 MB never crosses the driver), posts it as it is and
# reports the reply: ok, the first 300 characters of the error and the error's length.
POST = """
const [parts, done] = arguments;
let text = "";
for (const [piece, times] of parts) text += piece.repeat(times);
window.webkit.messageHandlers.corvane.postMessage(text).then((reply) => {
  const r = JSON.parse(reply);
  const error = r.ok ? null : (typeof r.error === "string" ? r.error : JSON.stringify(r.error));
  done({ ok: r.ok, error: error === null ? null : error.slice(0, 300), length: error === null ? 0 : error.length });
}, (e) => done({ ok: null, error: String(e), length: 0 }));
"""

MB = 1024 * 1024


def message(cmd, args_text):
    return [['{"cmd":"' + cmd + '","args":' + args_text + "}", 1]]


def deep(cmd, before, after, depth):
    """A message whose argument holds `depth` nested arrays."""
    return [['{"cmd":"' + cmd + '","args":' + before, 1], ["[", depth], ["]", depth], [after + "}", 1]]


def args_error(key, cmd, cause):
    return f"invalid args `{key}` for command `{cmd}`: {cause}"


CASES = [
    # Framework operations read their options type-checked, as commands do.
    ("open dialog, multiple as a number", message("plugin:dialog|open", '{"options":{"multiple":1}}'),
     args_error("options", "open", "invalid type: integer `1`, expected a boolean")),
    ("open dialog, options as text", message("plugin:dialog|open", '{"options":"all"}'),
     args_error("options", "open", 'invalid type: string "all", expected struct OpenDialogOptions')),
    ("open dialog, filter extensions as text", message("plugin:dialog|open", '{"options":{"filters":[{"name":"a","extensions":"txt"}]}}'),
     args_error("options", "open", 'invalid type: string "txt", expected a sequence')),
    ("always on top, null", message("plugin:window|set_always_on_top", '{"value":null}'),
     args_error("value", "set_always_on_top", "invalid type: null, expected a boolean")),
    ("open url, a number", message("plugin:opener|open_url", '{"url":5}'),
     args_error("url", "open_url", "invalid type: integer `5`, expected a string")),
    ("emit, event as a list", message("plugin:e2e|emit_from_thread", '{"event":[]}'),
     args_error("event", "emit_from_thread", "invalid type: sequence, expected a string")),
    # Arguments nested deeper than the reader allows: refused by name, the stack untouched.
    ("heat map record 20,000 deep", deep("put_heatmap", '{"layoutId":"a","revisionId":"b","record":', "}", 20000),
     args_error("record", "put_heatmap", "recursion limit exceeded")),
    ("heat map record 128 deep", deep("put_heatmap", '{"layoutId":"a","revisionId":"b","record":', "}", 128),
     args_error("record", "put_heatmap", "recursion limit exceeded")),
    ("pinned keyboard 20,000 deep", deep("set_pinned", '{"pinned":', "}", 20000),
     args_error("pinned", "set_pinned", "recursion limit exceeded")),
    ("firmware source 20,000 deep", deep("flash_prepare_vexa", '{"source":', "}", 20000),
     args_error("source", "flash_prepare_vexa", "recursion limit exceeded")),
    ("event payload 20,000 deep", deep("plugin:e2e|emit_from_thread", '{"event":"x","payload":', "}", 20000),
     args_error("payload", "emit_from_thread", "recursion limit exceeded")),
    ("message itself 20,000 deep", [['{"cmd":"get_settings","x":', 1], ["[", 20000], ["]", 20000], ["}", 1]],
     None),  # the command takes no arguments: answered normally
    # A 10 MB argument.
    ("10 MB text for a flag", [['{"cmd":"set_tray","args":{"enabled":"', 1], ["x", 10 * MB], ['"}}', 1]],
     args_error("enabled", "set_tray", 'invalid type: string "' + "x" * 100)),
    ("10 MB text inside a record", [['{"cmd":"set_pinned","args":{"pinned":{"layout_id":"', 1], ["y", 10 * MB],
                                    ['","pid":-1}}}', 1]],
     args_error("pinned", "set_pinned", "invalid value: integer `-1`, expected u16")),
    # Operations and messages that are not ours.
    ("unknown command", message("no_such_command", "{}"), "Command no_such_command not found"),
    ("unknown operation of a known module", message("plugin:dialog|format_disk", "{}"),
     "Command plugin:dialog|format_disk not allowed by ACL"),
    ("unknown module", message("plugin:shell|execute", '{"program":"sh"}'), "Command plugin:shell|execute not allowed by ACL"),
    ("not JSON", [["{cmd:", 1]], "invalid command message"),
    ("command not a text", [['{"cmd":7}', 1]], "invalid command message"),
    ("a bare list", [["[1,2]", 1]], "invalid command message"),
]


class HostilePageCalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program("hostile_e2e").start()

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def post(self, parts):
        return self.program.driver.async_script(POST, parts)

    def test_each_gets_an_error_reply_and_the_window_stays(self):
        for name, parts, error in CASES:
            with self.subTest(name):
                reply = self.post(parts)
                if error is None:
                    self.assertTrue(reply["ok"], reply)
                    continue
                self.assertIs(reply["ok"], False, reply)
                if len(error) > 300:
                    error = error[:300]
                self.assertTrue(reply["error"].startswith(error), reply)
                # The window is still there and still answers.
                self.assertEqual(self.post(message("plugin:window|set_always_on_top", '{"value":false}')),
                                 {"ok": True, "error": None, "length": 0})
        self.assertEqual(self.program.driver.script("return typeof window.__CORVANE__"), "object")
        log = self.program.log_text()
        self.assertNotIn("AddressSanitizer", log)
        self.assertNotIn("terminate called", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
