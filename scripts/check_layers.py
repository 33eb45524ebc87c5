#!/usr/bin/python3
"""Fails on an #include that goes against the direction of the layers.

    base <- dorn <- cvn <- app
    base <- framework <- app

    base <- dorn <- app                (the application names dorn's types by dorn's own names)

A file may include headers of its own layer and of the layers below it. cvn holds only what it adds to
dorn (sessions, watches, the cloud client, the focus watch, self-update): a cvn header never renames a
dorn name into its own namespace (`using dorn::...;`, `using X = dorn::...;`, a template alias,
`namespace x = dorn::...;`), and neither does an application header, so every layer names the type
dorn::...; a class that extends a dorn type may still bring in a member of its base. Inside the
application each feature is a folder (src/app/<feature>/), and FEATURES below is its map: which
feature may include which. The framework's internal header is
its own. Tests follow the rule of the layer they test and may also use the test bench (sim); the
end-to-end tests and the benchmarks may use anything. No CMakeLists.txt adds the whole of src/ as
an include folder (each library exposes its own folder, so the compiler keeps layers that do not
link each other apart).

Usage: check_layers.py [ROOT]   (ROOT: the source tree, default: this script's parent folder)
Prints each offending file:line with the rule it breaks, and a cycle of FEATURES; exits 1 when there
is one.
"""

import re
import sys
from pathlib import Path

# Top folders of our own headers ("base/log.h", "sim/testbed.h", ...).
OURS = {"base", "dorn", "cvn", "framework", "app", "sim"}

# What each layer may include.
SRC_RULES = {
    "base": {"base"},
    "dorn": {"base", "dorn"},
    "cvn": {"base", "dorn", "cvn"},
    "framework": {"base", "framework"},
    "app": {"base", "dorn", "cvn", "framework", "app"},
}

# Tests: their layer's rule plus the test bench. The bench's device models sit beside the
# transport layers and never reach the framework or the application.
TEST_RULES = {layer: allowed | {"sim"} for layer, allowed in SRC_RULES.items()}
TEST_RULES["sim"] = {"base", "dorn", "cvn", "sim"}

# Why a layer may not include another, said once per pair.
WHY = {
    ("framework", "app"): "the framework knows nothing of the application",
    ("framework", "cvn"): "the framework does not depend on the device layers",
    ("framework", "dorn"): "the framework does not depend on the device layers",
    ("cvn", "framework"): "the device layers do not depend on the framework",
    ("dorn", "framework"): "the device layers do not depend on the framework",
    ("base", "framework"): "base depends on nothing of ours",
}

# The application's map: which feature folder of src/app may include headers of which other one.
# `common` is the ground floor every feature stands on (command rows, events, settings, files, the
# window, the configuration) and includes no feature. `shell` is the composition root: setup, clearing
# data, exit and the dispatcher list every feature, so shell includes them all and no feature includes
# shell. A type two features share belongs in the lower one, in common or in cvn, rather than in a
# new row. The map has no cycle: a feature that must hear of another that it may not include listens
# to it (as the features listen to the connection).
FEATURES = {
    "common": set(),
    "shell": {"common", "connection", "flash", "battery", "vexa", "desktop", "diagnostics"},
    "connection": {"common"},
    "flash": {"common", "connection"},
    "battery": {"common", "connection", "vexa"},
    "vexa": {"common", "connection", "flash", "desktop"},
    "desktop": {"common", "connection"},
    "diagnostics": {"common", "connection"},
}
COMPOSITION_ROOT = "shell"

# Headers that belong to one layer alone: header -> folders whose files may include it.
PRIVATE = {
    "framework/internal.h": ("src/framework/", "tests/framework/"),
    "framework/desktop.h": ("src/framework/",),
    "framework/appindicator.h": ("src/framework/",),
}

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
# A dorn name brought into a cvn or app namespace at namespace scope: a using-declaration, an alias
# (a template alias too) or a namespace alias. A member's using-declaration or alias inside a class or
# function is indented and stays.
FORWARD = re.compile(r'^(?:(?:template\s*<.*>\s*)?using\s+(?:(?:::)?dorn::[\w:]+\s*;|\w+\s*=\s*(?:typename\s+)?(?:::)?dorn::)'
                     r'|namespace\s+\w+\s*=\s*(?:::)?dorn::)')
# The whole of src/ as an include folder would let the target and everything linking it reach every
# layer again; each library names its own folder with corvane_expose_headers instead.
WHOLE_SRC = re.compile(r'include_directories\s*\([^)]*\$\{(?:PROJECT|CMAKE)_SOURCE_DIR\}/src/?(?=[\s)"])')


def rule_for(rel):
    """(name, allowed layers) for a file given relative to the root; None: no rule applies."""
    parts = rel.parts
    if parts[0] == "src":
        if len(parts) == 2:  # src/main.cpp: the program's entry, part of the application
            return "app", SRC_RULES["app"]
        if parts[1] in SRC_RULES:
            return parts[1], SRC_RULES[parts[1]]
        return None
    if parts[0] == "tests" and len(parts) > 2 and parts[1] in TEST_RULES:
        return f"tests/{parts[1]}", TEST_RULES[parts[1]]
    return None  # tests/e2e, bench and anything else: free


def feature_problem(rel, header):
    """Why src/app/<feature>/... may not include `header` ("app/<other>/x.h"); None when it may."""
    parts = rel.parts
    if len(parts) < 4:
        return "every file of the application belongs in a feature folder (src/app/<feature>/)"
    feature = parts[2]
    if feature not in FEATURES:
        return f'no feature "{feature}" in the map: add its row to FEATURES in scripts/check_layers.py'
    target = header.split("/")
    if len(target) < 3:
        return "the application's headers are named by their feature folder (app/<feature>/x.h)"
    other = target[1]
    if other == feature or other in FEATURES[feature]:
        return None
    if other not in FEATURES:
        return f'no feature "{other}" in the map'
    if other == COMPOSITION_ROOT:
        return (f"no feature includes app/{COMPOSITION_ROOT}: it is the composition root, which includes every feature; "
                "what features share lives in app/common")
    allowed = sorted(FEATURES[feature])
    row = '", "'.join(sorted(FEATURES[feature] | {other}))
    return (f"app/{feature} may include only itself" + "".join(f", app/{a}" for a in allowed) +
            f' (the row to add in scripts/check_layers.py: "{feature}": {{"{row}"}})')


def feature_cycle(features):
    """A cycle of the map as the list of its features (the first repeated at the end); None without one."""
    done, path = set(), []

    def visit(feature):
        if feature in path:
            return path[path.index(feature):] + [feature]
        if feature in done:
            return None
        path.append(feature)
        for other in sorted(features.get(feature, ())):
            cycle = visit(other)
            if cycle:
                return cycle
        path.pop()
        done.add(feature)
        return None

    for feature in sorted(features):
        cycle = visit(feature)
        if cycle:
            return cycle
    return None


def sentence(layers):
    order = ["base", "dorn", "cvn", "framework", "app", "sim"]
    return ", ".join(l for l in order if l in layers)


def check_file(root, path):
    rel = path.relative_to(root)
    rule = rule_for(rel)
    problems = []
    try:
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    except OSError as e:
        return [f"{rel.as_posix()}: unreadable: {e}"]
    forwards = len(rel.parts) > 2 and rel.parts[0] == "src" and rel.parts[1] in {"cvn", "app"} \
        and path.suffix in {".h", ".hpp"}
    for number, line in enumerate(lines, start=1):
        if forwards and FORWARD.match(line):
            problems.append(f"{rel.as_posix()}:{number}: renames a dorn name in {rel.parts[1]}: the layers above "
                            "include dorn's header and name dorn's own (dorn::...)")
            continue
        m = INCLUDE.match(line)
        if not m:
            continue
        header = m.group(1)
        top = header.split("/", 1)[0]
        if top not in OURS or "/" not in header:
            continue  # a system or library header, or one beside the file
        where = f"{rel.as_posix()}:{number}"
        owners = PRIVATE.get(header)
        if owners and not rel.as_posix().startswith(owners):
            folders = ", ".join(o.rstrip("/") for o in owners)
            problems.append(f'{where}: includes "{header}": that header is private to {folders}')
            continue
        if rule is None:
            continue
        if top == "app" and rel.parts[:2] == ("src", "app"):
            why = feature_problem(rel, header)
            if why:
                problems.append(f'{where}: includes "{header}": {why}')
            continue
        name, allowed = rule
        if top in allowed:
            continue
        layer = name.removeprefix("tests/")
        why = WHY.get((layer, top), f"{top} is not below {layer}")
        problems.append(f'{where}: includes "{header}": {name} may include only {sentence(allowed)} ({why})')
    return problems


def check_cmake(root, path):
    rel = path.relative_to(root).as_posix()
    text = path.read_text(encoding="utf-8", errors="replace")
    return [
        f"{rel}:{text.count(chr(10), 0, m.start()) + 1}: adds the whole of src/ as an include folder: "
        "each library exposes only its own folder (corvane_expose_headers)"
        for m in WHOLE_SRC.finditer(text)
    ]


def main(argv):
    root = Path(argv[1]).resolve() if len(argv) > 1 else Path(__file__).resolve().parent.parent
    problems = []
    checked = 0
    cycle = feature_cycle(FEATURES)
    if cycle:
        problems.append("scripts/check_layers.py: FEATURES has a cycle: " + " -> ".join(cycle) +
                        " (one of them listens to the other instead of including it)")
    for top in ("src", "tests", "bench"):
        base = root / top
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                checked += 1
                problems += check_file(root, path)
            elif path.name == "CMakeLists.txt":
                problems += check_cmake(root, path)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} line(s) against the layers ({checked} source files and their CMakeLists.txt)")
        return 1
    print(f"{checked} files follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
