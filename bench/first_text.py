#!/usr/bin/env python3
"""Writes src/first_text.ld: the code that a command runs from its start to its end, laid first.

  first_text.py KIV MAP PROFILE [EARLIER] [--spread]

KIV is a release build and MAP the map of its link (build/release/kiv.map). The functions that
the commands ran go to PROFILE, or are taken from EARLIER, a PROFILE of an earlier run.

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

The daemon and its brain run for as long as the node is up, and let go every few seconds of the
pages of the executable that they mapped; the kernel maps its code into them again 64 KiB or more
around each page that they run, so that a few functions scattered over the executable would keep
much of it resident. Their code comes next, and their read-only data ahead of the rest of it: the
sections of which they map a page at rest, once they have started thirty shells, on a node in a
subnet, what they map all the while ahead of what a pass that comes now and then maps. A page
tells only that some code on it ran: with --spread, each of those sections, and each of the
commands' functions, gets a page of its own, and a profile of that build, the next run, tells which
of them ran. A member of an archive is laid whole only where much of it is mapped: a large one of
which the daemon runs a function or two costs less where it lies.
"""

import bisect
import collections
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PROJECT / "tests"))

from daemons import Daemon  # noqa: E402
from endpoints import create_shell, endpoint, wait_online  # noqa: E402
from harnesses import bind  # noqa: E402
from messaging import make_endpoint  # noqa: E402
from subnets import form_subnet  # noqa: E402
from testbed import Lan, Node, sandbox  # noqa: E402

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
# The two let go every two seconds of the pages that they mapped (os::start_code_release): what they map at
# rest is sought once the start-up's pages have gone, and in a rest long enough for the passes that
# come less often, each of which maps its pages only until the next release.
SETTLING_SECONDS = 12
RESTING_SECONDS = 36
SAMPLE_SECONDS = 2
# The file system that the daemon's copy lies on: room for the copy, and ext4's own.
IMAGE_BYTES = 96 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")


def daemon_profile(kiv, folder):
    """The pages of the executable that a node's daemon and brain map at rest, once they have
    started thirty shells, on a node in a subnet as the bench runs it: as file offsets, each with
    the number of times, of those that it was looked for, that it was mapped. They run a copy that
    lies alone on a file system of its own, which reads no page ahead of those asked for: the
    kernel maps into a process around each page that it faults on only the pages that are already
    read in, so that what the two map is what they ran. The brain reads the whole executable once,
    for its hash: the pages that no process maps are let go all the while."""
    with unread_copy(kiv, folder) as copy, unmapped_pages_let_go(copy):
        made = []

        def new_node(name):
            node = Node(name)
            made.append(node)
            del node.env["KIV_LIVEHOST_RECONCILE_DISABLE"]  # As the bench runs it.
            return node
        try:
            lan = Lan(new_node)
            alpha, beta = lan.add("alpha"), lan.add("beta")
            form_subnet(alpha, beta)
            alpha.run(copy, "node", "start")
            Daemon(alpha).wait_for_brain()
            Daemon(beta).start()
            for number in range(SHELLS):
                create_shell(alpha, f"s{number}")
                endpoint(alpha, "start", f"s{number}")
            for number in range(SHELLS):
                wait_online(alpha, f"s{number}")
            time.sleep(SETTLING_SECONDS)
            pages = collections.Counter()
            for _ in range(RESTING_SECONDS // SAMPLE_SECONDS):
                pages.update(pages_mapped(copy))
                time.sleep(SAMPLE_SECONDS)
            alpha.run(copy, "node", "stop", "--force")
        finally:
            for node in reversed(made):
                node.close()
    if not pages:
        sys.exit("first_text.py: no process ran the daemon's copy of the executable")
    return pages


@contextlib.contextmanager
def unread_copy(kiv, folder):
    """A copy of `kiv`, read-only, on an ext4 image of its own, mounted with no read-ahead and with
    none of its pages in memory."""
    image, mount = folder / "copy.ext4", folder / "copy"
    with open(image, "wb") as made:
        made.truncate(IMAGE_BYTES)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
    mount.mkdir()
    subprocess.run(["mount", "-o", "loop", image, mount], check=True)
    try:
        shutil.copy2(kiv, mount / "kiv")
    finally:
        subprocess.run(["umount", mount], check=True)  # Which lets the written pages go.
    # The loop device goes with the last unmount.
    subprocess.run(["mount", "-o", "loop,ro", image, mount], check=True)
    try:
        device = subprocess.run(["findmnt", "--noheadings", "--output", "SOURCE", mount],
                                check=True, capture_output=True, text=True).stdout.strip()
        Path(f"/sys/block/{Path(device).name}/queue/read_ahead_kb").write_text("0")
        yield mount / "kiv"
    finally:
        subprocess.run(["umount", mount], check=True)


@contextlib.contextmanager
def unmapped_pages_let_go(copy):
    """Has the kernel let go, over and over, the pages of `copy` in memory that no process maps."""
    done = threading.Event()
    file = os.open(copy, os.O_RDONLY)

    def let_go():
        while not done.is_set():
            os.posix_fadvise(file, 0, 0, os.POSIX_FADV_DONTNEED)
    thread = threading.Thread(target=let_go)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
        os.close(file)


# The daemon and its brain, by their words. The processes that they start for a moment from the same
# copy run the commands' code, which has a profile of its own.
RESTING = [[b"daemon", b"run"], [b"daemon", b"brain"]]


def pages_mapped(copy):
    """The offsets in `copy` of the pages that the daemon or the brain has mapped, by each one's
    page map."""
    pages = set()
    for pid in (entry.name for entry in Path("/proc").iterdir() if entry.name.isdigit()):
        try:
            if Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[1:3] not in RESTING:
                continue
            maps = Path(f"/proc/{pid}/maps").read_text().splitlines()
            pagemap = os.open(f"/proc/{pid}/pagemap", os.O_RDONLY)
        except OSError:  # Gone meanwhile.
            continue
        try:
            for line in maps:
                words = line.split(maxsplit=5)
                if len(words) < 6 or words[5] != str(copy):
                    continue
                start, end = (int(bound, 16) for bound in words[0].split("-"))
                entries = os.pread(pagemap, 8 * ((end - start) // PAGE), 8 * (start // PAGE))
                for number in range(len(entries) // 8):
                    entry = int.from_bytes(entries[8 * number:8 * number + 8], "little")
                    if entry >> 63:  # Present.
                        pages.add(int(words[2], 16) + number * PAGE)
        finally:
            os.close(pagemap)
    return pages


def addresses_of(pages, kiv):
    """`pages`, offsets in the executable's file, by their addresses in its image."""
    segments = []
    for line in subprocess.run(["readelf", "--wide", "--program-headers", kiv], check=True,
                               capture_output=True, text=True).stdout.splitlines():
        words = line.split()
        if words[:1] == ["LOAD"]:
            offset, address, _, size = (int(word, 16) for word in words[1:5])
            segments.append((offset, address, size))
    return {page - offset + address: seen for page, seen in pages.items()
            for offset, address, size in segments if offset <= page < offset + size}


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
            if not line.startswith((" .text", " .rodata")):
                continue
            words = line.split()
            if words[0].startswith(".text"):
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

    def sections_on(self, pages):
        """Each input section that some of `pages`, by address, hold part of: its name, its file,
        its size, how many of them hold part of it, and the most times that one of them was seen
        mapped."""
        held, seen = {}, {}
        for page, times in pages.items():
            index = max(bisect.bisect_left(self.starts, page) - 1, 0)
            while index < len(self.laid) and self.laid[index][0] < page + PAGE:
                start, size, section, file = self.laid[index]
                if start + size > page:
                    held[index] = held.get(index, 0) + 1
                    seen[index] = max(seen.get(index, 0), times)
                index += 1
        for index, count in held.items():
            start, size, section, file = self.laid[index]
            yield section, file, size, count, seen[index]


# A member whose code the commands run is laid whole if it is no larger than the span that the kernel
# maps around a fault, or if a function of it runs in every so many bytes of it; one whose code the
# daemon runs, if it maps one in so many of its pages: a large one of which the daemon runs a
# function or two costs less where it lies.
FAULT_SPAN = 64 << 10
BYTES_A_FUNCTION_RUN = 16 << 10
DAEMON_SHARE_MAPPED = 2
# The read-only data of a member is laid with the daemon's if it is this small, or if the daemon maps
# one in so many of its pages.
SMALL_DATA = 16 << 10
# The files of the link's own code, as link-time optimisation wrote them.
LTO_UNITS = ".ltrans.o"


def linker_script(commands, pages, at, names_at, link, spread=False):
    """The script: the functions that the commands ran, and the sections of which the daemon or the
    brain mapped a page, each on a page of its own where `spread`, so that a profile of that build
    tells which of them ran."""
    names = sorted({name for address in {at[name] for name in commands if name in at}
                    for name in names_at[address]})
    names = [name for name in names if re.fullmatch(r"[\w.$]+", name)]
    first = [section_of(name) for name in names if section_of(name) in link.sections]
    runs, sizes = {}, {}
    for address in {at[name] for name in commands if name in at}:
        member = link.member_of(address)
        if member:
            runs[member[0]] = runs.get(member[0], 0) + 1
            sizes[member[0]] = member[1]
    members = {member for member, count in runs.items()
               if sizes[member] <= FAULT_SPAN or count * BYTES_A_FUNCTION_RUN >= sizes[member]}
    daemon, mapped = set(), {}
    data, data_mapped, data_sizes = set(), {}, {}
    often = collections.Counter()  # How often the daemon's sections were seen mapped.
    for section, file, size, count, seen in link.sections_on(pages):
        member = re.fullmatch(r".*/(lib[^/]+\.a)\((.+)\)", file)
        if section.startswith(".rodata"):
            if not re.fullmatch(r"\.rodata(\.str\d\.\d+|\.cst\d+)?", section):
                if re.fullmatch(r"[\w.$]+", section):
                    data.add(section)
                    often[section] = max(often[section], seen)
            elif member:  # A section of the compiler's own name is told apart by its file alone.
                name = f"*{member[1]}:{member[2]}({section})"
                data_mapped[name] = data_mapped.get(name, 0) + count
                data_sizes[name] = size
                often[name] = max(often[name], seen)
        elif section.startswith(".text.") and not section.startswith(".text.first"):
            daemon.add(section)
            often[section] = max(often[section], seen)
        elif section == ".text" and member:
            name = f"*{member[1]}:{member[2]}"
            mapped[name] = mapped.get(name, 0) + count
            sizes[name] = size
            often[f"{name}(.text)"] = max(often[f"{name}(.text)"], seen)
    members |= {member for member, count in mapped.items()
                if count * PAGE * DAEMON_SHARE_MAPPED >= sizes[member]}
    data |= {member for member, count in data_mapped.items()
             if data_sizes[member] <= SMALL_DATA or
             count * PAGE * DAEMON_SHARE_MAPPED >= data_sizes[member]}
    # The commands' code that the daemon does not run, then the code that both run, then the
    # daemon's own: each of the two runs its code in one stretch. What the daemon maps all the while
    # lies where the last two meet, and what a pass that comes less often maps further from it.
    def by_use(sections):
        return sorted(sections, key=lambda section: (-often[section], section))
    both = by_use(section for section in first if section in daemon)[::-1]
    first = [section for section in first if section not in daemon]
    daemon = by_use(daemon - set(both))
    aligned = f"\n    . = ALIGN({PAGE});" if spread else ""
    return "\n".join([
        "/* Made by scripts/order-first-text from a profile of the commands that run most, and of the",
        "   daemon and its brain: the functions that they run come first. Do not edit. */",
        "SECTIONS",
        "{",
        "  .text.first :",
        "  {",
        *[f"    *({section}){aligned}" for section in first],
        "    /* The commands' and the daemon's */",
        *[f"    *({section}){aligned}" for section in both],
        "    /* The daemon's and the brain's */",
        *[f"    *({section}){aligned}" for section in daemon],
        *[f"    {member}" for member in by_use(f"{member}(.text)" for member in members)],
        "  }",
        "}",
        "INSERT BEFORE .text;",
        "",
        "/* The read-only data that the daemon and its brain read */",
        "SECTIONS",
        "{",
        "  .rodata.first :",
        "  {",
        "    /* What the compiler names after no function or object: small, and read from all over */",
        f"    *{LTO_UNITS}(.rodata .rodata.str1.* .rodata.cst*)",
        *[f"    {section if section.startswith('*') else f'*({section})'}{aligned}"
          for section in by_use(data)],
        "  }",
        "}",
        "INSERT BEFORE .rodata;",
        "",
    ])


def main():
    if not sandbox.inside():
        sandbox.restart_inside()
    spread = "--spread" in sys.argv
    words = [word for word in sys.argv[1:] if word != "--spread"]
    kiv, link_map, profile = Path(words[0]).resolve(), Path(words[1]), Path(words[2])
    earlier = json.loads(Path(words[3]).read_text()) if len(words) > 3 else None
    at, names_at = symbols(kiv)
    with tempfile.TemporaryDirectory() as folder:
        if earlier:
            commands = set(earlier["commands"])
        else:
            commands = set()
            for run in profiles(kiv, Path(folder)):
                commands |= functions_run(run, kiv)
        pages = addresses_of(daemon_profile(kiv, Path(folder)), kiv)
    profile.write_text(json.dumps({"commands": sorted(commands)}))
    sys.stdout.write(linker_script(commands, pages, at, names_at, Link(link_map), spread))


if __name__ == "__main__":
    main()
