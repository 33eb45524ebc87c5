"""CI's test tree compiles every source of the program exactly as scripts/run's build compiles it
(same compiler options and unity batches), so that a warning only scripts/run's build would show fails
CI. The test configures scripts/run's build in a scratch folder with the arguments scripts/run passes,
lists the compiles of its program and finds each one, character for character apart from the folder,
in the test tree's compile commands."""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]


def run_configure_arguments():
    """The arguments of scripts/run's cmake configure step, as CI runs it (warnings are errors)."""
    with open(os.path.join(SOURCE, "scripts", "run"), encoding="utf-8") as f:
        script = f.read()
    line = re.search(r"^cmake -S \. -B build-run (.*?)(?: >/dev/null)?$", script, re.M)
    if not line:
        raise AssertionError("scripts/run has no `cmake -S . -B build-run ...` configure line")
    ci_werror = '"$([ -n "${CI:-}" ] && echo ON || echo OFF)"'
    return shlex.split(line.group(1).replace(ci_werror, "ON"))


def normalised(command, folder):
    """A compile command with the build folder and the object file left out, its words in order."""
    words = shlex.split(command.replace(folder, "@"))
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT"):
            skip = True
        elif word != "-MD":
            kept.append(word)
    return " ".join(sorted(kept))


def compiles(folder):
    """{source: [normalised command]} of a build folder's compile_commands.json."""
    with open(os.path.join(folder, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    out = {}
    for c in commands:
        out.setdefault(c["file"].replace(folder, "@"), []).append(normalised(c["command"], folder))
    return out


class RunBuild(unittest.TestCase):
    def test_every_compile_of_the_program_is_in_the_test_tree(self):
        with tempfile.TemporaryDirectory(dir=BUILD) as scratch:
            configure = ["cmake", "-S", SOURCE, "-B", scratch, *run_configure_arguments()]
            done = subprocess.run(configure, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            listed = subprocess.run(["ninja", "-C", scratch, "-t", "commands", "corvane"], capture_output=True,
                                    text=True, check=True).stdout
            sources = [m.group(1) for m in re.finditer(r" -c (\S+)$", listed, re.M)]
            self.assertGreater(len(sources), 20, listed[:2000])
            run = compiles(scratch)
            tree = compiles(BUILD)
            # The automation of the test tree's framework is compiled into a twin of each library
            # there; their sources are the same.
            twins = {"/cvn_framework.dir/": "/cvn_framework_shipped.dir/",
                     "/cvn_framework_desktop.dir/": "/cvn_framework_desktop_shipped.dir/"}
            missing = []
            for source in sources:
                source = source.replace(scratch, "@")
                for command in run[source]:
                    found = command in tree.get(source, [])
                    for own, twin in twins.items():
                        if own in source:
                            found = command.replace(own, twin) in tree.get(source.replace(own, twin), [])
                    if not found:
                        missing.append(f"{source}\n  scripts/run: {command}\n  test tree:   {tree.get(source)}")
            self.assertEqual(missing, [], "\n".join(missing))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
