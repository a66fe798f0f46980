#!/usr/bin/env python3
"""Measures kiv beside tmux in one run, on throw-away nodes, and prints a table of figures.

Run it through scripts/bench, which builds the release and the benchmarks first. Every process
runs in namespaces of its own: nothing leaves loopback and the virtual cable between the nodes.
The words after the command name the groups of rows to measure (ROWS); with none, all of them are.
"""

import contextlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PROJECT / "tests"))

from daemons import Daemon  # noqa: E402
from endpoints import create_shell, endpoint, wait_online  # noqa: E402
from harnesses import bind  # noqa: E402
from messaging import listen, make_endpoint  # noqa: E402
from adapters import add_adapter  # noqa: E402
from busy_cores import busy_cores  # noqa: E402
from hosting import TRANSLATE  # noqa: E402
from soak_endpoints import processor_seconds, run_together, send, start_hosting  # noqa: E402
from subnets import form_subnet  # noqa: E402
from testbed import KIV, Lan, Node, sandbox, wait_until  # noqa: E402

PROBE = PROJECT / "bench/probe.py"
BENCHES = PROJECT / "build/release/bench"
SESSIONS = 30
REMOTE_FLOOD = 15 << 20
SSH_PORT = 2222
SSHD = "/usr/sbin/sshd"
# Its groups of rows, in the order measured: each is a method measure_NAME.
ROWS = ["idle", "start-up", "sends", "send-processor", "turn-processor", "hooks", "terminal",
        "remote", "screen-parser", "stream", "manifest"]
IDLE_SECONDS = 10
# The most that the daemon and its brain may keep, in MB of proportional memory, with SESSIONS idle.
IDLE_MEMORY = 5
# The sends whose cost to the daemon is measured, at this pace, from this many senders at once.
PACED_SENDS = 1000
SENDS_A_SECOND = 45
SENDERS = 4
TICKS = os.sysconf("SC_CLK_TCK")
# The sends of each kind whose cost to the daemon is measured apart: to programs that take a
# message, say that they are busy and then idle, and to endpoints that are away; in blocks of so
# many, the two kinds in turns, so that the machine's load as it changes falls on both, among so
# many endpoints of each kind. The away sends keep the pace of the hosted ones, a send each time a
# hosted program has ended a turn: sent back to back, they would find the daemon's code and data
# still in the processor's caches from the send before, where a hosted send never does, and the
# ratio would measure the caches.
TURN_SENDS = 200
TURN_BLOCK = 50
TURN_ENDPOINTS = 4
# A program that says that it is busy with each line that it reads, and idle once it is done.
TURNING_AGENT = """
state() { kiv api state "$1" "$ID" --session-id="s-$ID" >/dev/null 2>&1; }
kiv api bind "$ID" --set-session-id "s-$ID" >/dev/null 2>&1
state idle
while IFS= read -r line; do
  state busy
  printf '%s\\n' "$line" >> "$ID.lines"
  state idle
done
"""
# The same for the paced sends' sessions, which write down what they read where the soak's do.
PACED_AGENT = """
state() {{ kiv api state "$1" {name} --session-id=s-{name} >/dev/null 2>&1; }}
kiv api bind {name} --set-session-id s-{name} >/dev/null 2>&1
state idle
while IFS= read -r line; do
  state busy
  printf '%s\\n' "$line" >> {lines}
  state idle
done
"""
TURNING_MANIFEST = """
[session.self]
command = "env ID={id} sh {adapter_dir}/agent"
[message-idle-translation-binary]
command = "python3 -u {adapter_dir}/translate.py"
"""


class Table:
    def __init__(self):
        self.rows = []

    def ratio(self, what, unit, ours, theirs, target, most=True, against="tmux"):
        """A row whose target bounds ours / theirs: at most `target`, or at least."""
        ratio = ours / theirs
        met = ratio <= target if most else ratio >= target
        bound = f"{'<=' if most else '>='} {target:g}"
        self.add(what, unit, ours, theirs, f"{ratio:.2f}", f"{bound} x {against}", met)

    def add(self, what, unit, ours, theirs, ratio, target, met):
        self.rows.append((what, unit, _figure(ours), _figure(theirs), ratio, target, met))
        print(f"  measured {what}", file=sys.stderr, flush=True)

    def print(self):
        head = ("", "unit", "kiv", "beside", "ratio", "target", "")
        rows = [(*row[:6], row[6] if isinstance(row[6], str) else ("met" if row[6] else "MISSED"))
                for row in [head, *self.rows]]
        print()
        print("\n".join(aligned(rows, [40, 6, 9, 9, 7, 27])))


def aligned(rows, widths):
    """The rows' lines, each of the first cells of a row as wide as the widest of its column, and at
    least as `widths` says, and the rest of the row after them."""
    widths = [max(width, *(len(row[at]) for row in rows)) for at, width in enumerate(widths)]
    return [" ".join([*(f"{cell:<{width}}" for cell, width in zip(row, widths)),
                      *row[len(widths):]]).rstrip()
            for row in rows]


def _figure(value):
    if isinstance(value, str):
        return value
    return f"{value:.3g}" if value < 100 else f"{value:.0f}"


class Bench:
    def __init__(self):
        self.nodes = []
        self.table = Table()

    def new_node(self, name):
        node = Node(name)
        self.nodes.append(node)
        # The live host's passes belong to an idle node's real cost.
        del node.env["KIV_LIVEHOST_RECONCILE_DISABLE"]
        return node

    def close(self):
        for node in reversed(self.nodes):
            node.close()

    def run(self, rows=ROWS):
        lan = Lan(self.new_node)
        alpha, beta = lan.add("alpha"), lan.add("beta")
        form_subnet(alpha, beta)
        self.daemon = self.start_unshared(alpha)
        Daemon(beta).start()
        self.alpha, self.beta = alpha, beta
        self.start_sessions()
        for name in rows:
            getattr(self, f"measure_{name.replace('-', '_')}")()

    # The daemon and its brain run a copy of the executable that no other process maps, so that
    # their proportional memory holds every page of it that they keep, as on a machine where no
    # command runs meanwhile: the commands that the rows run, and the shells' own, map the one on
    # the path, which would otherwise take a share of those pages.
    @staticmethod
    def start_unshared(node):
        copy = node.dir / "unshared/kiv"
        copy.parent.mkdir()
        shutil.copy2(KIV, copy)
        node.run(copy, "node", "start")
        daemon = Daemon(node)
        daemon.wait_for_brain()
        return daemon

    # The same shells under both: kiv's endpoints and tmux's windows.
    def start_sessions(self):
        node = self.alpha
        for number in range(SESSIONS):
            create_shell(node, f"s{number}")
            endpoint(node, "start", f"s{number}")
        for number in range(SESSIONS):
            wait_online(node, f"s{number}")
        self.tmux("new-session", "-d", "-s", "bench", "-x", "120", "-y", "40", "bash")
        for _ in range(SESSIONS - 1):
            self.tmux("new-window", "-d", "-t", "bench", "bash")
        self.tmux("select-window", "-t", "bench:0")
        self.tmux_server = int(self.tmux("display-message", "-p", "#{pid}").out)

    def tmux(self, *words, **options):
        socket = self.alpha.dir / "tmux.sock"
        return self.alpha.run("tmux", "-S", socket, "-f", "/dev/null", *words, **options)

    def kiv_processes(self):
        ready = json.loads((self.alpha.home / "brain.ready").read_text())
        return [self.daemon.pid, ready["pid"]]

    def measure_idle(self):
        time.sleep(3)  # The sessions' start-up settles; what follows is idleness.
        kiv, tmux = self.kiv_processes(), [self.tmux_server]
        executable = self.alpha.dir / "unshared/kiv"
        before = [_cpu_seconds(kiv), _cpu_seconds(tmux)]
        start = time.monotonic()
        # What the two keep moves as a pass that comes now and then maps code, which stays until
        # they next let go of it: one look would land on a low or a high by chance.
        looks = []
        while time.monotonic() < start + IDLE_SECONDS:
            looks.append((_pss_mb(kiv), _pss_mb(kiv, executable), _pss_mb(tmux)))
            time.sleep(0.5)
        elapsed = time.monotonic() - start
        ours, theirs = (100 * (_cpu_seconds(p) - b) / elapsed for p, b in zip((kiv, tmux), before))
        self.table.add(f"idle, {SESSIONS} shells", "% core", ours, theirs, "", "< 1", ours < 1)
        ours, pages, theirs = (statistics.median(figures) for figures in zip(*looks))
        what = f"memory, {SESSIONS} idle shells (PSS, unshared, median)"
        self.table.add(what, "MB", ours, theirs, f"{ours / theirs:.1f}", f"<= {IDLE_MEMORY} MB",
                       ours <= IDLE_MEMORY)
        self.table.add("  of it, the executable's pages", "MB", pages, "", "", "", "")
        self.table.add("  the most of any look", "MB", max(look[0] for look in looks), "", "", "",
                       "")

    def measure_start_up(self):
        # In turns, so that a change in the machine's load weighs on both alike.
        ours, theirs = [], []
        for _ in range(6):
            ours += self.times(50, "kiv", "--version")
            theirs += self.times(50, "tmux", "-V")
        median = [1000 * statistics.median(seconds) for seconds in (ours, theirs)]
        self.table.ratio("start-up: --version, -V", "ms", *median, 1)

    def measure_sends(self):
        node = self.alpha
        make_endpoint(node, "carol")
        listen(self.beta, "dora")
        text = "a message of a usual length, which waits in the spool\n"
        body = node.write("body", text)
        # Once the pump has carried dora's row over; the first send also dials beta.
        wait_until(lambda: node.kiv("send", "dora@beta", input=text, status=None).status == 0,
                   "alpha to learn where dora is", 180)
        listen(node, "erin")
        # In turns, as the start-up row, so that a change in the machine's load weighs on each
        # alike: every send is measured against send-keys, and the send to another node against
        # the send to a listener here.
        tmux = ["tmux", "-S", self.alpha.dir / "tmux.sock", "-f", "/dev/null"]
        keys, local, hosted, near, remote = [], [], [], [], []
        for _ in range(5):
            keys += self.times(40, *tmux, "send-keys", "-t", "bench:1", "x")
            local += self.times(40, "kiv", "send", "carol", "--from", "ann", input=body)
            hosted += self.times(40, "kiv", "send", "s1", "--from", "ann", input=body)
            near += self.times(20, "kiv", "send", "erin", "--from", "ann", input=body)
            remote += self.times(20, "kiv", "send", "dora@beta", "--from", "ann", input=body)
        self.keys, local, hosted, near, remote = (
            1000 * statistics.median(seconds) for seconds in (keys, local, hosted, near, remote))
        self.table.ratio("send, spooled", "ms", local, self.keys, 2, against="send-keys")
        self.table.ratio("send, to a hosted session", "ms", hosted, self.keys, 1.2,
                         against="send-keys")
        self.table.ratio("send, to a listener here", "ms", near, self.keys, 2, against="send-keys")
        self.table.ratio("send, to a listener on another node", "ms", remote, near, 2,
                         against="here")

    # What the daemon's processor spends on a send should not grow with the endpoints of its node:
    # with 20 endpoints, 10 of them hosted and all sent to, and with 200, 50 hosted, sent to 150.
    # Each hosted session's program takes a turn for each line, as an agent does, and is sent to
    # slower than it takes turns: the sends are typed, not kept for a turn's end.
    def measure_send_processor(self):
        few = self.processor_per_1000_sends("gamma", 20, 10, 20)
        many = self.processor_per_1000_sends("delta", 200, 50, 150)
        what = "processor per 1000 sends, {} endpoints"
        self.table.add(what.format(20), "s", few, "", "", "<= 1", few <= 1)
        ratio = many / few
        self.table.add(what.format(200), "s", many, few, f"{ratio:.2f}", "<= 1, <= 1.2 x 20",
                       many <= 1 and ratio <= 1.2)

    def processor_per_1000_sends(self, name, endpoints, hosted, targets):
        node = Node(name)
        try:
            away, hosted_names, daemon = start_hosting(node, endpoints, hosted, PACED_AGENT)
            chosen = away[: targets - hosted] + hosted_names
            pick = random.Random(1)
            order = [pick.choice(chosen) for _ in range(PACED_SENDS)]
            # A first message makes each spool, once for good: what is measured is the sends after.
            run_together(lambda sender: [send(node, target, "first")
                                         for target in chosen[sender::SENDERS]], range(SENDERS))
            began = time.monotonic()
            spent = processor_seconds(daemon.pid)
            verdicts = [Counter() for _ in range(SENDERS)]  # Each sender's own.

            def each(sender):
                for number in range(sender, PACED_SENDS, SENDERS):
                    time.sleep(max(0.0, began + number / SENDS_A_SECOND - time.monotonic()))
                    target = order[number]
                    verdicts[sender][target in hosted_names, send(node, target, f"b{number}")] += 1

            run_together(each, range(SENDERS))
            spent = processor_seconds(daemon.pid) - spent
            verdicts = sum(verdicts, Counter())
            # A send that finds its session in a turn waits in the spool for the turn's end: the
            # bound is of sends that are typed, or kept for an endpoint that is away.
            to_hosted = verdicts[True, "SENT"] + verdicts[True, "QUEUED"]
            print(f"bench: {verdicts[True, 'QUEUED']} of {to_hosted} sends to a hosted session "
                  f"waited for a turn's end, with {endpoints} endpoints", file=sys.stderr)
            return 1000 * spent / PACED_SENDS
        except BaseException:
            print(f"bench: the files of node {name} are kept in {keep(node)}", file=sys.stderr)
            raise
        finally:
            node.close()

    # A message typed into a program that takes turns costs the daemon its turn: the wait for the
    # program's word, the reports and the row's settling. Beside a message that waits in a spool,
    # on the machine as it is and with two cores that this bench alone uses, each kept busy.
    def measure_turn_processor(self):
        for where, pinned in ("as it is", False), ("2 busy cores", True):
            with busy_cores(2) if pinned else contextlib.nullcontext():
                hosted, queued, turns, load = self.turn_processor(f"turn{int(pinned)}")
            ratio = hosted / queued
            self.table.add(f"processor per send, hosted / away, {where} (load {load:.1f})",
                           "ms", hosted, queued,
                           f"{ratio:.2f} ({min(turns):.2f}-{max(turns):.2f})", "<= 2 x away",
                           ratio <= 2)

    def turn_processor(self, name):
        """The daemon's processor per send, in milliseconds, to a hosted program that takes turns
        and to an endpoint that is away; the one over the other in each turn of a block of each
        kind; and the load average meanwhile."""
        node = Node(name)
        try:
            hosted = [f"turner{number}" for number in range(TURN_ENDPOINTS)]
            away = [f"aside{number}" for number in range(TURN_ENDPOINTS)]
            node.write("turner/agent", TURNING_AGENT)
            node.write("turner/translate.py", TRANSLATE)
            add_adapter(node, TURNING_MANIFEST, name="turner")
            for target in away:
                make_endpoint(node, target)
            for target in hosted:
                (make_endpoint(node, target, status="online", controllable=True) / "ready").touch()
            daemon = Daemon(node)
            daemon.configure(startup_endpoints=[{"id": target, "adapter": "turner"}
                                                for target in hosted])
            daemon.start()
            for target in hosted:
                wait_until((node.home / "fenery" / target / ".idle").exists, f"{target} idle")
            # A first message makes each spool, once for good; the hosted ones give the first pace.
            for target in away:
                send(node, target, "first")
            began = time.monotonic()
            for target in hosted:
                self.turn(node, target, "first")
            paced = {"turns": len(hosted), "seconds": time.monotonic() - began}
            spent = {"hosted": 0.0, "away": 0.0}
            switched = {"hosted": Counter(), "away": Counter()}
            loads, turns = [os.getloadavg()[0]], []
            for turn in range(TURN_SENDS // TURN_BLOCK):
                was = dict(spent)
                for kind in ("hosted", "away") if turn % 2 else ("away", "hosted"):
                    pace = paced["seconds"] / paced["turns"]
                    before = processor_seconds(daemon.pid)
                    switches = thread_switches(daemon.pid)
                    began = time.monotonic()
                    for number in range(TURN_BLOCK):
                        if kind == "away":
                            time.sleep(max(0.0, began + number * pace - time.monotonic()))
                            send(node, away[number % TURN_ENDPOINTS], f"a{turn}-{number}")
                        else:
                            self.turn(node, hosted[number % TURN_ENDPOINTS], f"h{turn}-{number}")
                    spent[kind] += processor_seconds(daemon.pid) - before
                    if kind == "hosted":
                        paced["turns"] += TURN_BLOCK
                        paced["seconds"] += time.monotonic() - began
                    switched[kind] += switches_since(daemon.pid, switches)
                turns.append((spent["hosted"] - was["hosted"]) / (spent["away"] - was["away"]))
                loads.append(os.getloadavg()[0])
            # Steadier than the processor's figures on a busy machine: the daemon's threads' waits
            # for one another, for the program and for the disk.
            pace = paced["seconds"] / paced["turns"]
            print(f"bench: {name}: a hosted turn took {1000 * pace:.1f} ms; the away sends kept "
                  "its pace", file=sys.stderr)
            for kind, counted in switched.items():
                threads = ", ".join(f"{thread} {count / TURN_SENDS:.1f}"
                                    for thread, count in counted.most_common()
                                    if count >= TURN_SENDS / 20)
                print(f"bench: {name}: context switches per {kind} send, "
                      f"{counted.total() / TURN_SENDS:.1f}: {threads}", file=sys.stderr)
            return (1000 * spent["hosted"] / TURN_SENDS, 1000 * spent["away"] / TURN_SENDS, turns,
                    statistics.mean(loads))
        except BaseException:
            print(f"bench: the files of node {name} are kept in {keep(node)}", file=sys.stderr)
            raise
        finally:
            node.close()

    @staticmethod
    def turn(node, target, body):
        """One message typed in, once its program has ended its last turn, until it has ended
        this one: all that the daemon does for it is done."""
        perch, lines = node.home / "fenery" / target, node.dir / f"{target}.lines"
        wait_until((perch / ".idle").exists, f"{target} to be idle")
        typed = lines.read_text().count("\n") if lines.exists() else 0
        # It may find the last turn not yet passed, and wait for it in the spool.
        sent = node.kiv("send", target, "--from", "amy", input=body).err
        if sent not in (f"SENT:{target}\n", f"QUEUED:{target}\n"):
            sys.exit(f"the send to {target} was not taken: {sent}")
        wait_until(lambda: lines.read_text().count("\n") > typed and (perch / ".idle").exists(),
                   f"{target} to take {body}")

    def measure_hooks(self):
        node = self.alpha
        bind(node, "hook")
        session = {"FEN_SESSION_ID": "s1"}
        if not hasattr(self, "keys"):
            tmux = ["tmux", "-S", node.dir / "tmux.sock", "-f", "/dev/null"]
            self.keys = self.repeat(200, *tmux, "send-keys", "-t", "bench:1", "x")
        state = self.repeat(200, "kiv", "api", "state", "busy", "hook", env=session)
        self.table.ratio("api state", "ms", state, self.keys, 2, against="send-keys")
        poll = self.repeat(200, "kiv", "api", "poll", "hook", env=session)
        self.table.ratio("api poll, nothing waiting", "ms", poll, self.keys, 2, against="send-keys")

    def measure_terminal(self):
        node = self.alpha
        flood = node.dir / "flood.txt"
        flood.write_bytes(coloured_text(32 << 20))
        socket = node.dir / "tmux.sock"
        programs = [["kiv", "rc", "s0"], ["tmux", "-S", socket, "attach", "-t", "bench"]]
        ours, theirs = (self.terminal(flood, r"\x02d", *argv) for argv in programs)
        # More echoes in turns, so that a change in the machine's load weighs on both alike.
        echoes = [ours["echoes"], theirs["echoes"]]
        for turn in range(4):
            for side in (0, 1) if turn % 2 else (1, 0):
                echoes[side] += self.terminal("-", r"\x02d", *programs[side])["echoes"]
        echo = [1000 * statistics.median(seconds) for seconds in echoes]
        self.table.ratio("key echo, 120x40, median", "ms", *echo, 1.2)
        self.table.ratio("flood: cat of 32 MB", "s", ours["flood"], theirs["flood"], 0.5)

    # Beside what people do today to reach another machine: ssh, and tmux on the far side.
    def measure_remote(self):
        near, far = self.alpha, self.beta
        rows = ["remote: send to a listener", "remote: key echo, kiv rc, median",
                f"remote: cat of {REMOTE_FLOOD >> 20} MB, kiv rc, median"]
        # Its privilege separation changes to an account of its own, which a sandbox entered
        # without root lacks.
        why = "sshd is missing" if not Path(SSHD).exists() else (
            "sshd needs root" if not sandbox.has_real_root() else None)
        if why:
            for what in rows:
                self.table.add(what, "", "", "", "", f"skipped: {why}", "")
            return
        create_shell(far, "r0")
        endpoint(far, "start", "r0")
        wait_online(far, "r0")
        listen(far, "fern")
        socket = far.dir / "tmux.sock"
        tmux = ["tmux", "-S", socket, "-f", "/dev/null"]
        far.run(*tmux, "new-session", "-d", "-s", "far", "-x", "120", "-y", "40", "bash")
        far.run(*tmux, "new-window", "-d", "-t", "far", "bash")
        ssh = Ssh(near, far)
        body = near.write("body", "a message of a usual length, which crosses to another node\n")
        wait_until(lambda: near.kiv("send", "fern@beta", input=body.read_text(), status=None)
                   .status == 0, "alpha to learn where fern is", 180)
        sent = near.kiv("send", "fern@beta", "--from", "ann", input=body.read_text()).err
        if not re.fullmatch(r"SENT\(WAN\):fern@\w+\n", sent):
            sys.exit(f"the send to fern took another road: {sent}")
        wait_until(lambda: "r0" in near.kiv("endpoint", "list").out, "alpha to list r0", 180)

        sent, keys = [], []
        with ssh.master() as mux:
            for _ in range(5):
                sent += self.times(20, "kiv", "send", "fern@beta", "--from", "ann", input=body)
                keys += self.times(20, *mux, *tmux, "send-keys", "-t", "far:1", "x")
        sent, keys = (1000 * statistics.median(seconds) for seconds in (sent, keys))
        self.table.ratio(rows[0], "ms", sent, keys, 0.7, against="ssh -M + send-keys")

        # Numbered lines, as a build or a test run prints them, so that what is timed is their
        # way across more than the drawing of colours.
        flood = far.dir / "flood.txt"
        numbers = "".join(f"{number}\n" for number in range(1, 1 + REMOTE_FLOOD // 7))
        flood.write_bytes(numbers.encode()[:REMOTE_FLOOD])
        programs = [["kiv", "rc", "r0"], [*ssh.command("-t"), *tmux, "attach", "-t", "far"]]
        # In turns, as the other rows; the output takes a second or two, and varies more than
        # the echoes, so that it is timed three times.
        echoes, floods = ([], []), ([], [])
        for turn in range(5):
            for side in (0, 1) if turn % 2 else (1, 0):
                said = self.terminal(flood if turn < 3 else "-", r"\x02d", *programs[side])
                echoes[side].extend(said["echoes"])
                floods[side].extend([said["flood"]] if turn < 3 else [])
        echo = [1000 * statistics.median(seconds) for seconds in echoes]
        self.table.ratio(rows[1], "ms", *echo, 1.1, against="ssh -t + attach")
        flooded = [statistics.median(seconds) for seconds in floods]
        self.table.ratio(rows[2], "s", *flooded, 1, against="ssh -t + attach")
        ssh.close()

    def measure_screen_parser(self):
        said = _run_bench("screen_bench")
        for name in "coloured text, scrolling", "coloured text, redrawn", "yes":
            ours, theirs = map(float, re.search(rf"^{name} +(\S+) +(\S+)", said, re.M).groups())
            what = f"screen parser: {name}"
            self.table.ratio(what, "MB/s", ours, theirs, 4, most=False, against="libvterm")

    def measure_stream(self):
        said = _run_bench("stream_bench", "1000")
        tcp = float(re.search(r"^TCP +(\S+) MB/s", said, re.M)[1])
        quic = float(re.search(r"^QUIC stream +(\S+) MB/s", said, re.M)[1])
        self.table.ratio("QUIC stream, loopback", "MB/s", quic, tcp, 0.1, most=False, against="TCP")
        # Nothing beside these: what a connection costs before its first byte.
        costs = ("round trip", "QUIC round trip"), ("dial and open", "QUIC dial, a stream")
        for name, what in costs:
            took = float(re.search(rf"^{name} +(\S+) ms", said, re.M)[1])
            self.table.add(what, "ms", took, "", "", "", "")

    def measure_manifest(self):
        said = _run_bench("manifest_bench")
        took = float(re.search(r"^load and validate +(\S+) us", said, re.M)[1])
        self.table.add("manifest of every table, load and check", "ms", took / 1000, "", "", "", "")

    # In milliseconds, the median of many runs.
    def repeat(self, runs, *argv, input=os.devnull, env=None):
        return 1000 * statistics.median(self.times(runs, *argv, input=input, env=env))

    # The seconds of each run.
    def times(self, runs, *argv, input=os.devnull, env=None):
        said = self.alpha.run("python3", PROBE, "repeat", runs, input, *argv, env=env)
        return json.loads(said.out)["seconds"]

    def terminal(self, flood, detach, *argv):
        probe = [PROBE, "terminal", 40, 120, flood, detach, *argv]
        return json.loads(self.alpha.run("python3", *probe, timeout=600).out)


class Ssh:
    """An sshd on `far`, which listens on its cable's address alone and lets in one key, made for
    this run; and the ssh command that `near` reaches it with. The keys lie in the nodes' folders,
    which go with the nodes."""

    def __init__(self, near, far):
        self.near = near
        # Privilege separation's empty folder, on the node's own /run; and a home for root on the
        # node's own /etc, in which it logs in as every program there runs: in the node's folder,
        # with nothing of this machine's own account.
        far.sh("mkdir -p /run/sshd sshd")
        passwd = far.etc / "passwd"
        home = re.compile(r"^(root:(?:[^:\n]*:){4})[^:\n]*", re.M)
        passwd.write_text(home.sub(rf"\g<1>{far.dir}", passwd.read_text()))
        near.sh("mkdir -p ssh")
        for node, key in (far, "sshd/host_key"), (near, "ssh/key"):
            node.run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key)
        allowed = far.write("sshd/allowed", (near.dir / "ssh/key.pub").read_text())
        config = far.write("sshd/config", f"""ListenAddress {far.address}:{SSH_PORT}
HostKey {far.dir}/sshd/host_key
AuthorizedKeysFile {allowed}
AuthenticationMethods publickey
PermitRootLogin prohibit-password
AcceptEnv LANG
UsePAM no
StrictModes no
PidFile none
""")
        self.server = far.start(SSHD, "-D", "-e", "-f", config)
        host_key = (far.dir / "sshd/host_key.pub").read_text()
        known = near.write("ssh/known_hosts", f"[{far.address}]:{SSH_PORT} {host_key}")
        options = [f"UserKnownHostsFile={known}", "StrictHostKeyChecking=yes", "BatchMode=yes",
                   "SendEnv=LANG"]
        self.options = ["-F", "/dev/null", "-i", near.dir / "ssh/key", "-p", SSH_PORT]
        self.options += [word for option in options for word in ("-o", option)]
        self.host = f"root@{far.address}"
        wait_until(lambda: near.run(*self.command(), "true", status=None).status == 0,
                   "sshd to let in")

    def command(self, *options):
        """ssh with those options, up to the host; the remote command follows."""
        return ["ssh", *self.options, *options, self.host]

    @contextlib.contextmanager
    def master(self):
        """The ssh command of a connection kept open, which each run of it shares."""
        control = ["-S", self.near.dir / "ssh/control"]
        master = self.near.start(*self.command(*control, "-M", "-N"))
        check = self.command(*control, "-O", "check")
        wait_until(lambda: self.near.run(*check, status=None).status == 0, "the control socket")
        try:
            yield self.command(*control)
        finally:
            master.signal(15)
            master.wait(None)

    def close(self):
        self.server.signal(15)
        self.server.wait(None)


def keep(node):
    """Copies a node's files, for a row that failed, to KIV_BENCH_KEEP (by default kiv-bench-kept
    in the temporary folder); the copy's path."""
    kept = Path(os.environ.get("KIV_BENCH_KEEP") or Path(tempfile.gettempdir(), "kiv-bench-kept"))
    kept = kept / f"{node.name}-{time.strftime('%Y%m%d-%H%M%S')}"

    def unusual(folder, names):  # Sockets and fifos, which do not copy.
        return [name for name in names
                if not (Path(folder, name).is_file() or Path(folder, name).is_dir())]

    with contextlib.suppress(shutil.Error):  # A file may go while it is copied: all else is kept.
        shutil.copytree(node.dir, kept, symlinks=True, ignore=unusual)
    return kept


def _cpu_seconds(pids):
    total = 0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / TICKS


def _pss_mb(pids, mapped=None):
    """The processes' proportional memory, or only that of their mappings of the file `mapped`."""
    total = 0
    for pid in pids:
        if mapped is None:
            rollup = Path(f"/proc/{pid}/smaps_rollup").read_text()
            total += int(re.search(r"^Pss: +(\d+) kB", rollup, re.M)[1])
            continue
        # Each mapping's line, then its figures: a file's path ends the line.
        inside = False
        for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
            if re.match(r"[0-9a-f]+-[0-9a-f]+ ", line):
                inside = line.endswith(f" {mapped}")
            elif inside and line.startswith("Pss:"):
                total += int(line.split()[1])
    return total / 1024


def thread_switches(pid):
    """Each thread's context switches, the waits and the preemptions, by the thread's id."""
    counted = {}
    for thread in Path(f"/proc/{pid}/task").iterdir():
        with contextlib.suppress(OSError):
            status = (thread / "status").read_text()
            name = re.search(r"^Name:\t(.*)$", status, re.M).group(1)
            counted[thread.name] = (name, sum(int(count) for count in re.findall(
                r"^(?:non)?voluntary_ctxt_switches:\t(\d+)$", status, re.M)))
    return counted


def switches_since(pid, before):
    """The context switches of each kind of thread, by its name, since `before`: those of the
    threads that ended meanwhile are lost."""
    since = Counter()
    for thread, (name, count) in thread_switches(pid).items():
        since[name] += count - before.get(thread, (name, 0))[1]
    return since


def _run_bench(name, *words):
    return subprocess.run([BENCHES / name, *words], check=True, capture_output=True, text=True).stdout


# Lines of words, a third of them coloured and a tenth CJK, as bench/coloured_text.h makes them.
def coloured_text(size):
    words = ["the", "compiler", "src/link/terminal", "warning:", "42"]
    words += ["of", "session", "std::string_view", "return", "日本語の文章"]
    pick = random.Random(1)
    lines = []
    for _ in range(4096):
        line = []
        for _ in range(4 + pick.randrange(14)):
            word = pick.choice(words)
            match pick.randrange(9):
                case 0:
                    line.append(f"\x1b[1;3{pick.randrange(8)}m{word}\x1b[0m")
                case 1:
                    line.append(f"\x1b[38;5;{pick.randrange(256)}m{word}\x1b[39m")
                case 2:
                    line.append(f"\x1b[38;2;215;119;87m{word}\x1b[m")
                case _:
                    line.append(word)
        lines.append(" ".join(line) + "\n")
    block = "".join(lines).encode()
    return (block * (size // len(block) + 1))[:size]


def chosen(rows):
    """Those of `rows` that the command's words name, or all of them if it names none."""
    words = sys.argv[1:]
    return [row for row in rows if not words or row in words]


def main():
    words = sys.argv[1:]
    if words in (["-h"], ["--help"]):
        print(f"{__doc__.strip()}\nIts groups of rows: {' '.join(ROWS)}")
        return
    # Those of the other bench, which scripts/bench hands to both, are passed over here.
    import beside_peers
    unknown = set(words) - set(ROWS) - set(beside_peers.ROWS)
    if unknown:
        sys.exit(f"no such rows: {' '.join(sorted(unknown))}; there are "
                 f"{' '.join(ROWS + beside_peers.ROWS)}")
    rows = chosen(ROWS)
    if not rows:
        return
    if not sandbox.inside():
        sandbox.restart_inside()
    if not shutil.which("tmux"):
        sys.exit("tmux is missing: scripts/install-packages bench")
    bench = Bench()
    try:
        bench.run(rows)
    finally:
        bench.close()
        bench.table.print()


if __name__ == "__main__":
    main()
