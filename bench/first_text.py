#!/usr/bin/env python3
"""Writes src/first_text.ld: the code that a command runs from its start to its end, laid first.

  first_text.py KIV MAP

KIV is a release build and MAP the map of its link (build/release/kiv.map).

A command maps the executable and the kernel reads its code in as it is first run, some pages at a
time. Laid out as the compiler left it, a send's code lies over some two megabytes, and each run
takes a fault for every stretch of it. This runs the commands that hooks and agents run most, as
scripts/bench times them, under callgrind on a throw-away node, and writes a linker script that
puts each function that they ran ahead of the rest, by name, so that the script
changes only with what they run. Names that a later build no longer has are only passed over, so the
script goes stale slowly: run scripts/order-first-text again after large changes, and whenever
scripts/check-release says that it is stale. Only a function that has a section of its own can be
laid anywhere: those of an archive built without -ffunction-sections (most of the C libraries of
cmake/libraries.cmake) stay where they are, and the script does not name them.
"""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PROJECT / "tests"))

from daemons import Daemon  # noqa: E402
from endpoints import create_shell, endpoint, wait_online  # noqa: E402
from harnesses import bind  # noqa: E402
from messaging import make_endpoint  # noqa: E402
from testbed import Node, sandbox  # noqa: E402

BODY = "a message of a usual length, which waits in the spool\n"
RUNS = [
    (["--version"], {}),
    (["send", "s1", "--from", "ann"], {}),
    (["send", "carol", "--from", "ann"], {}),
    (["api", "state", "busy", "hook"], {"FEN_SESSION_ID": "s1"}),
    (["api", "poll", "hook"], {"FEN_SESSION_ID": "s1"}),
]


def profiles(kiv, folder):
    node = Node("first")
    try:
        Daemon(node).start()
        create_shell(node, "s1")
        endpoint(node, "start", "s1")
        wait_online(node, "s1")
        make_endpoint(node, "carol")
        bind(node, "hook")
        node.kiv("send", "s1", "--from", "ann", input=BODY)
        for number, (words, env) in enumerate(RUNS):
            out = folder / f"run{number}.callgrind"
            grind = ["valgrind", "--tool=callgrind", "--compress-strings=no", "--demangle=no"]
            node.run(*grind, f"--callgrind-out-file={out}", kiv, *words, input=BODY, env=env,
                     timeout=300)
            yield out
    finally:
        node.close()


# The functions of the executable that a profile saw run. Valgrind names no file for the code of a
# section that is not .text, so "???" is taken too: only the executable's own names are kept.
def functions_run(profile, kiv):
    names, object_file = set(), None
    for line in profile.read_text(errors="replace").splitlines():
        if line.startswith("ob="):
            object_file = line[3:]
        elif line.startswith("fn=") and object_file in (str(kiv), "???"):
            names.add(line[3:].split("'")[0])
    return names


# Each function's address, and every name at that address: a constructor's complete-object name
# is an alias of the base-object one whose section it lies in, and link-time optimisation renames
# what it makes local.
def symbols(kiv):
    said = subprocess.run(["nm", "--defined-only", kiv], check=True, capture_output=True, text=True)
    at, names_at = {}, {}
    for line in said.stdout.splitlines():
        address, kind, name = line.split()
        if kind in "tTwWi":
            at[name] = int(address, 16)
            names_at.setdefault(int(address, 16), []).append(name)
    return at, names_at


# The section that -ffunction-sections gives a function: main and what runs before it start theirs
# with .text.startup.
def section_of(name):
    startup = name == "main" or name.startswith(("_GLOBAL__sub_I_", "_sub_I_"))
    return f".text.startup.{name}" if startup else f".text.{name}"


# The input sections of the link, by the map that GNU ld wrote of it: each starts a line, after one
# space.
def sections_of_link(link_map):
    lines = link_map.read_text(errors="replace").splitlines()
    return {line.split()[0] for line in lines if line.startswith(" .text")}


def linker_script(run, at, names_at, sections):
    addresses = {at[name] for name in run if name in at}
    names = sorted(name for address in addresses for name in names_at[address])
    names = [name for name in names if re.fullmatch(r"[\w.$]+", name)]
    names = [name for name in names if section_of(name) in sections]
    text = [f"    *({section_of(n)})" for n in names]
    return "\n".join([
        "/* Made by scripts/order-first-text from a profile of the commands that run most: the",
        "   functions that they run come first. Do not edit. */",
        "SECTIONS",
        "{",
        "  .text.first :",
        "  {",
        *text,
        "  }",
        "}",
        "INSERT BEFORE .text;",
        "",
    ])


def main():
    if not sandbox.inside():
        sandbox.restart_inside()
    kiv, link_map = Path(sys.argv[1]).resolve(), Path(sys.argv[2])
    with tempfile.TemporaryDirectory() as folder:
        run = set()
        for profile in profiles(kiv, Path(folder)):
            run |= functions_run(profile, kiv)
    at, names_at = symbols(kiv)
    sys.stdout.write(linker_script(run, at, names_at, sections_of_link(link_map)))


if __name__ == "__main__":
    main()
