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
cmake/libraries.cmake) go by the member of the archive that holds them, whole.

The daemon and its brain run for as long as the node is up, and the kernel maps the executable's
code into them 64 KiB or more around each page that they first run, so that a few functions
scattered over the executable keep all of it resident. Their code comes next: each function that
they run as they start, start thirty shells and then rest, as the kernel's probes on the entry of
every function count them (a daemon spawns its children through a pidfd, which valgrind does not
know, and samples miss the many functions that run once). This needs root, and takes long: the
kernel waits out a grace period for each probe that it lets go, some twenty minutes for all of
them. A member of an archive is laid whole only where it is small or much of it runs: a large one
of which the daemon runs a function or two costs less where it lies.
"""

import bisect
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PROJECT / "tests"))

from daemons import Daemon  # noqa: E402
from endpoints import create_shell, endpoint, wait_online  # noqa: E402
from harnesses import bind  # noqa: E402
from messaging import make_endpoint  # noqa: E402
from testbed import Node, sandbox, wait_until  # noqa: E402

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


SHELLS = 30
RESTING_SECONDS = 15
TRACING = Path("/sys/kernel/tracing")
GROUP = "kivfirst"


def daemon_profile(kiv, folder, at):
    """The functions of the executable that a daemon and its brain ran, from their start, through
    thirty shells started, to the end of a rest. Each function's entry has a probe of the kernel's
    (uprobe_events) on a copy of the executable that they alone run, and the kernel counts its hits;
    the probes go when this is done."""
    copy = folder / "kiv"
    shutil.copy2(kiv, copy)
    entries = sorted({address for address in at.values() if address >= text_start(copy)})
    with tracing() as tracefs, probes(tracefs, copy, entries):
        node = Node("daemon")
        try:
            node.run(copy, "node", "start")
            wait_until((node.home / "brain.ready").exists, "the brain to be ready", 120)
            for number in range(SHELLS):
                create_shell(node, f"s{number}")
                endpoint(node, "start", f"s{number}")
            for number in range(SHELLS):
                wait_online(node, f"s{number}")
            time.sleep(RESTING_SECONDS)
            node.run(copy, "node", "stop", "--force")
        finally:
            node.close()
        hit = set()
        for line in (tracefs / "uprobe_profile").read_text().splitlines():
            words = line.split()
            if len(words) == 3 and words[1].startswith("f") and int(words[2]) > 0:
                hit.add(entries[int(words[1][1:])])
    return {name for name, address in at.items() if address in hit}


# Where the executable's code starts: its file offsets are its addresses there, as a probe takes them.
def text_start(kiv):
    said = subprocess.run(["readelf", "--wide", "--sections", kiv], check=True,
                          capture_output=True, text=True).stdout
    return int(re.search(r"\] \.init +PROGBITS +([0-9a-f]+)", said)[1], 16)


@contextlib.contextmanager
def tracing():
    """The kernel's tracing folder, mounted for the while where it is not."""
    if (TRACING / "uprobe_events").exists():
        yield TRACING
        return
    with tempfile.TemporaryDirectory() as mount:
        subprocess.run(["mount", "-t", "tracefs", "tracefs", mount], check=True)
        try:
            yield Path(mount)
        finally:
            subprocess.run(["umount", mount], check=True)


@contextlib.contextmanager
def probes(tracefs, kiv, entries):
    """A probe on each entry, enabled in a tracing instance of its own that records nothing."""
    events = os.open(tracefs / "uprobe_events", os.O_WRONLY | os.O_APPEND)
    instance = tracefs / "instances" / GROUP
    try:
        for number, address in enumerate(entries):
            os.write(events, f"p:{GROUP}/f{number} {kiv}:{address:#x}\n".encode())
        instance.mkdir()
        (instance / "tracing_on").write_text("0")
        (instance / "events" / GROUP / "enable").write_text("1")
        yield
    finally:
        if instance.exists():
            (instance / "events" / GROUP / "enable").write_text("0")
            instance.rmdir()
        os.close(events)
        # Taken out one by one, each takes longer than the last, as the kernel looks through the
        # rest: all at once where no one else has probes.
        said = (tracefs / "uprobe_events").read_text().splitlines()
        if all(line.startswith(f"p:{GROUP}/") for line in said):
            os.close(os.open(tracefs / "uprobe_events", os.O_WRONLY | os.O_TRUNC))
        else:
            events = os.open(tracefs / "uprobe_events", os.O_WRONLY | os.O_APPEND)
            for number in range(len(entries)):
                with contextlib.suppress(OSError):  # One that was never written.
                    os.write(events, f"-:{GROUP}/f{number}\n".encode())
            os.close(events)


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


class Link:
    """The input sections of the link's code, by the map that GNU ld wrote of it: each starts a line,
    after one space, and a long name has its address, size and file on the next line."""

    def __init__(self, link_map):
        lines = link_map.read_text(errors="replace").splitlines()
        self.sections, self.laid = set(), []
        for number, line in enumerate(lines):
            if not line.startswith(" .text"):
                continue
            words = line.split()
            self.sections.add(words[0])
            if len(words) == 1 and number + 1 < len(lines):
                words += lines[number + 1].split()
            if len(words) == 4 and words[1].startswith("0x") and int(words[1], 16):
                self.laid.append((int(words[1], 16), int(words[2], 16), words[0], words[3]))
        self.laid.sort()
        self.starts = [start for start, *_ in self.laid]

    def member_of(self, address):
        """The archive's member, as a linker script names it, whose one .text holds `address`; and
        that section's size."""
        index = bisect.bisect_right(self.starts, address) - 1
        if index < 0:
            return None
        start, size, section, file = self.laid[index]
        member = re.fullmatch(r".*/(lib[^/]+\.a)\((.+)\)", file)
        if section != ".text" or not member or address >= start + size:
            return None
        return f"*{member[1]}:{member[2]}", size


# A member whose code the daemon runs is laid whole if it is no larger than the span that the kernel
# maps around a fault, or if a function of it runs in every so many bytes of it.
FAULT_SPAN = 64 << 10
BYTES_A_FUNCTION_RUN = 16 << 10


def linker_script(commands, daemon, at, names_at, link):
    def own_sections(run):
        addresses = {at[name] for name in run if name in at}
        names = sorted(name for address in addresses for name in names_at[address])
        names = [name for name in names if re.fullmatch(r"[\w.$]+", name)]
        return [name for name in names if section_of(name) in link.sections]

    first = own_sections(commands)
    daemon_only = [name for name in own_sections(daemon) if name not in set(first)]
    runs, sizes = {}, {}
    for address in {at[name] for name in commands | daemon if name in at}:
        member = link.member_of(address)
        if member:
            runs[member[0]] = runs.get(member[0], 0) + 1
            sizes[member[0]] = member[1]
    members = sorted(member for member, count in runs.items()
                     if sizes[member] <= FAULT_SPAN or count * BYTES_A_FUNCTION_RUN >= sizes[member])
    return "\n".join([
        "/* Made by scripts/order-first-text from a profile of the commands that run most, and of the",
        "   daemon and its brain: the functions that they run come first. Do not edit. */",
        "SECTIONS",
        "{",
        "  .text.first :",
        "  {",
        *[f"    *({section_of(name)})" for name in first],
        "    /* The daemon's and the brain's */",
        *[f"    *({section_of(name)})" for name in daemon_only],
        *[f"    {member}(.text)" for member in members],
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
        commands = set()
        for profile in profiles(kiv, Path(folder)):
            commands |= functions_run(profile, kiv)
        at, names_at = symbols(kiv)
        daemon = daemon_profile(kiv, Path(folder), at)
    sys.stdout.write(linker_script(commands, daemon, at, names_at, Link(link_map)))


if __name__ == "__main__":
    main()
