"""Messages to an endpoint that the daemon hosts, which are typed into its terminal."""

import ctypes
import errno
import json
import os
import random
import re
import signal
import sqlite3
import termios
import threading
import time
from contextlib import closing, suppress
from pathlib import Path

import pytest
import daemons
from harnesses import bind, record
from hosting import Hosted
from messaging import collect, listen, make_endpoint, msg, session_of, spool_rows, without_ids
from testbed import is_running, wait_until

# A message is typed at once only if nothing is being typed before it; otherwise it waits its turn.
TAKEN = ("SENT:bob\n", "QUEUED:bob\n")


@pytest.fixture
def bob(node):
    return Hosted(node)


def test_a_message_to_an_idle_endpoint_is_typed_exactly_once(node, bob):
    bodies = [f"message {n} " + "é" * 300 for n in range(8)]
    senders = [node.start("kiv", "send", "bob", "--from", "amy") for _ in bodies]
    for sender, body in zip(senders, bodies):
        sender.write(body)
        sender.close_input()
    for sender in senders:
        sender.wait(0)
        assert sender.err in TAKEN

    # A native message is typed now, ahead of those that wait their turn.
    wait_until(lambda: bob.waiting() == 0, "every message to be typed")
    assert sorted(bob.entered()) == [msg("amy", body) for body in bodies]
    assert bob.waiting() == 0
    assert (bob.perch / "io-events.log").read_text().count("MSG_IN") == len(bodies) + 1


def test_an_active_endpoint_is_interrupted_only_on_request(bob):
    bob.set_idle(False)
    assert bob.send("waits") == "QUEUED:bob\n"
    assert bob.send("preferred", "--prefer-native", "--active-only") == "SENT:bob\n"
    bob.set_idle(True)
    assert bob.send("for its poll", "--active-only") == "DEFERRED:bob\n"

    # Whether "waits" has been offered again by now is the daemon's affair.
    entered = [line for line in bob.entered() if line != msg("amy", "waits")]
    assert entered == [msg("amy", "preferred")]


def test_a_crashing_translation_program_loses_no_message(node, bob):
    bob.set_idle(False)
    node.write("crash", "")
    for faults in range(1, 5):
        assert bob.send(f"number {faults}", "--force-native") == "SENT:bob\n"
        wait_until(lambda: bob.daemon.log.count("TRANSLATION_FAULT:") == faults)
    assert json.loads((bob.perch / "info.json").read_text())["translation_fault"]

    assert "(leg=broker-spooled-active)" in bob.send("x", "--force-native", status=1)
    bob.set_idle(True)
    assert "(leg=broker-spooled-no-binary)" in bob.send("x", "--force-native", status=1)
    assert bob.send("number 5") == "QUEUED:bob\n"
    bob.daemon.wait_for("TRANSLATION_RESPAWN_GIVEUP:bob: respawn budget (3) exhausted")

    bob.daemon.stop()
    assert collect(node, "bob") == [msg("amy", f"number {n}") for n in range(1, 6)]


def test_stopping_the_daemon_loses_no_message_that_waits_to_be_typed(node, bob):
    bob.set_idle(False)
    node.write("dawdle", "")
    for number in range(3):
        assert bob.send(f"number {number}", "--force-native") == "SENT:bob\n"

    bob.daemon.stop()
    wait_until(lambda: bob.waiting() == 3)
    assert collect(node, "bob") == [msg("amy", f"number {n}") for n in range(3)]


def test_reporting_idle_types_what_waited(node, bob):
    token = bind(node, "bob")
    node.kiv("api", "state", "busy", "bob", "--token", token)
    bob.send("waited")
    assert bob.waiting() == 1
    node.kiv("api", "state", "idle", "bob", "--token", token)
    assert bob.waiting() == 0
    assert bob.entered() == [msg("amy", "waited")]


def test_a_program_that_says_it_is_idle_before_its_session_is_in_place_has_what_waited_typed(node):
    # Its program runs while the session is being set up, and its report's offer of what waited
    # finds no session to type into yet: the session offers it once in place.
    hold, go = node.write("hold", ""), node.dir / "go"
    node.env["KIV_TEST_SPAWN_HOLD"] = str(hold)
    agent = f"until [ -e {go} ]; do sleep 0.02; done; {{ready}}rm {hold}; exec cat >> {{lines}}"
    bob = Hosted(node, agent, started=False)
    bob.daemon.wait_for("SPAWN_PHASE:bob phase=translation_ready")
    assert bob.send("waited") == "QUEUED:bob\n"
    go.touch()
    bob.wait_ready()
    bob.daemon.wait_for("SPAWN_PHASE:bob phase=row_inserted")
    wait_until(lambda: bob.waiting() == 0, "what waited to be offered")
    assert bob.entered() == [msg("amy", "waited")]


def test_a_program_that_binds_before_its_session_is_listed_is_never_taken_offline(node):
    # A program that binds while its session is being set up is seen bound by passes that find no
    # session for it in the broker's table: one that the broker is building counts as one. The
    # session is held out of the table across two whole passes.
    hold = node.write("hold", "")
    node.env["KIV_TEST_SPAWN_HOLD"] = str(hold)
    # Carol has no session, and each pass that finds her online takes her offline: her lines count
    # the passes.
    carol = {"status": "online", "controllable": True}
    make_endpoint(node, "carol", **carol)
    bob = Hosted(node, started=False)
    bob.wait_ready()
    bound = len(bob.daemon.log)
    for passes in (1, 2):
        make_endpoint(node, "carol", **carol)
        wait_until(lambda: bob.daemon.log[bound:].count("LIVENESS_RECONCILE_OFFLINE:carol")
                   == passes, f"pass {passes} with bob bound")
    assert "LIVENESS_RECONCILE_OFFLINE:bob" not in bob.daemon.log[bound:]
    hold.unlink()
    bob.daemon.wait_for("SPAWN_PHASE:bob phase=row_inserted")
    assert record(node, "bob")["status"] == "online"
    assert bob.send("after") == "SENT:bob\n"
    assert bob.entered() == [msg("amy", "after")]


def test_a_session_that_begins_after_a_passs_census_is_never_taken_offline(node):
    # A pass asks for the broker's sessions before it reads the records: a session that begins
    # between the two, and whose program binds, is missing from the census that judges it. The pass
    # is held just after its census while bob's session begins and his program binds.
    hold = node.dir / "census-hold"
    node.env["KIV_TEST_CENSUS_HOLD"] = str(hold)
    bob = Hosted(node)
    assert node.kiv("endpoint", "stop", "bob").err == "STOPPED:bob\n"
    while True:
        hold.write_text("")
        wait_until(hold.read_text, "a pass to take its census")
        if hold.read_text() == "census: \n":
            break
        hold.unlink()  # The census of a pass that began before bob's session ended.
    assert "session=" in node.kiv("endpoint", "resume", "bob").err
    bob.wait_ready()
    held = len(bob.daemon.log)
    hold.unlink()
    bob.daemon.wait_for("LIVENESS_RECONCILE_DEFER:bob: no broker session when the pass began, but "
                        "one now")
    assert "LIVENESS_RECONCILE_OFFLINE:bob" not in bob.daemon.log[held:]
    assert record(node, "bob")["status"] == "online"
    assert bob.send("after") == "SENT:bob\n"
    wait_until(lambda: msg("amy", "after") in bob.entered(), "the message to be typed")


def test_killing_the_daemon_loses_no_message_that_waits_to_be_typed(node, bob):
    node.write("dawdle", "")
    for number in range(5):
        assert bob.send(f"number {number}") in TAKEN

    bob.daemon.signal(signal.SIGKILL)
    wait_until(lambda: not is_running(bob.daemon.pid))
    assert collect(node, "bob") == [msg("amy", f"number {n}") for n in range(5)]


def test_a_daemon_killed_before_the_typing_program_commits_types_the_message_again(node, bob):
    # Whether its last key reached the terminal cannot be told afterwards: twice, never not at all.
    pause = node.write("pause", "")
    assert bob.send("again") == "SENT:bob\n"
    # A row is marked in doubt as its keys may go in, which may be before they are read.
    bob.wait_typed(">again<")
    [row] = spool_rows(node, "bob")
    assert row["in_doubt"]
    assert row["delivered"] and row["held"]
    assert " held by idle-inject " in node.kiv("spool-audit", "bob").out
    bob.daemon.signal(signal.SIGKILL)
    wait_until(lambda: not is_running(bob.daemon.pid))
    # Before anything else opens the spool, the audit shows it as it will be offered again.
    [row] = spool_rows(node, "bob")
    assert (row["delivered"], row["held"], row["in_doubt"]) == (False, False, True)
    pause.unlink()
    bob.daemon.start()
    node.kiv("api", "state", "idle", "bob", "--token", bind(node, "bob"))
    # It is taken as the program says that it is idle, and settled once the program has read it.
    wait_until(lambda: not spool_rows(node, "bob")[0]["held"], "it to be seen read")
    [row] = spool_rows(node, "bob")
    assert row["delivered"] and row["in_doubt"]
    assert node.kiv("spool-audit", "bob").out.endswith(" (in doubt: may have arrived twice)\n")
    assert bob.entered() == [msg("amy", "again")] * 2



def test_a_message_whose_commit_never_came_is_typed_again_in_doubt(node):
    # The keys went ahead of the commit, and the program read them: the message is offered again,
    # as it would be after a kill, and may arrive twice, so its row says so for good.
    node.env["KIV_INJECT_COMMIT_DEADLINE_MS"] = "1000"
    bob = Hosted(node)
    pause = node.write("pause", "")
    assert bob.send("again") == "SENT:bob\n"
    bob.wait_typed(">again<")
    bob.daemon.wait_for("TRANSLATION_COMMIT_MISS:bob")
    pause.unlink()
    node.kiv("api", "state", "idle", "bob", "--token", bind(node, "bob"))
    wait_until(lambda: bob.lines.read_text().count(">again<") == 2, "it to be typed again")
    wait_until(lambda: not spool_rows(node, "bob")[0]["held"], "it to be seen read")
    [row] = spool_rows(node, "bob")
    assert row["delivered"] and row["in_doubt"]
    assert node.kiv("spool-audit", "bob").out.endswith(" (in doubt: may have arrived twice)\n")


# The example's answer, once a process holds the spool's lock while ~/hold is there, as a commit
# that a stalled disk holds up does: the keys are due while nothing may be written to the spool.
STALLING_TRANSLATE = """
import json, os, subprocess, sys, time
home = os.path.expanduser("~")
HOLDER = '''
import os, sqlite3, sys, time
spool = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
spool.execute("BEGIN IMMEDIATE")
open(sys.argv[2] + ".locked", "w").close()
while os.path.exists(sys.argv[2]):
    time.sleep(0.02)
spool.execute("COMMIT")
os.unlink(sys.argv[2] + ".locked")
'''
for request in map(json.loads, sys.stdin):
    if request["type"] != "event":
        continue
    if os.path.exists(home + "/hold"):
        subprocess.Popen([sys.executable, "-c", HOLDER, os.environ["STALLED_SPOOL"], home + "/hold"])
        while not os.path.exists(home + "/hold.locked"):
            time.sleep(0.01)
    keys = {"key": "ctrl+u"}, {"text": request["envelope"].strip()}, {"key": "enter"}, {"commit": True}
    sys.stdout.write("".join(json.dumps(key) + "\\n" for key in keys))
"""


def stalled_host(node):
    """bob, whose translation holds the spool's lock as it is given a message, while ~/hold is
    there, as a commit that a stalled disk holds up does."""
    node.env["KIV_REGISTRY_BUSY_TIMEOUT_MS"] = "1000"
    bob = Hosted(node)
    node.write("demo/translate.py", STALLING_TRANSLATE)
    node.env["STALLED_SPOOL"] = str(bob.perch / "spool.db")
    bob.daemon.stop()
    bob.daemon.start()
    bob.wait_ready()
    return bob


def send_queued(node, bob, body):
    """Sends while bob is at work, and offers what waits as bob says that it is idle."""
    token = bind(node, "bob")
    node.kiv("api", "state", "busy", "bob", "--token", token)
    assert bob.send(body) == "QUEUED:bob\n"
    node.kiv("api", "state", "idle", "bob", "--token", token)


def test_a_message_is_typed_only_once_its_row_can_say_that_it_may_arrive_twice(node):
    # Its last key going in cannot be told from a kill just before it: a message typed while its
    # row could not be marked, and the daemon killed then, would be typed again as if never seen.
    # One that waited in the spool is marked as it is typed.
    bob = stalled_host(node)
    locked = node.dir / "hold.locked"
    hold = node.write("hold", "")
    send_queued(node, bob, "stalled")
    wait_until(locked.exists, "the spool's lock to be taken")
    # Past a few waits for the lock, the message is not typed yet, and a kill finds it untyped.
    time.sleep(3)
    assert ">stalled<" not in bob.lines.read_text()
    bob.daemon.signal(signal.SIGKILL)
    wait_until(lambda: not is_running(bob.daemon.pid))
    hold.unlink()
    wait_until(lambda: not locked.exists(), "the lock to be let go")
    bob.daemon.start()
    bob.wait_ready()
    wait_until(lambda: all_seen_read(bob), "it to be seen read")
    assert bob.entered() == [msg("amy", "stalled")]
    # A lock let go within the wait holds the message up only for as long as it is held.
    hold.touch()
    send_queued(node, bob, "held up")
    wait_until(locked.exists, "the spool's lock to be taken")
    time.sleep(1.5)
    hold.unlink()
    bob.wait_typed(">held up<")
    wait_until(lambda: all_seen_read(bob), "it to be seen read")
    assert not any(row["in_doubt"] for row in spool_rows(node, "bob"))


def test_a_message_typed_at_once_has_its_row_marked_as_it_is_kept(node):
    # The commit that keeps it says already that it may arrive twice, so nothing that holds the
    # spool after that keeps it from being typed, and a kill before it is seen read has it typed
    # again, in doubt.
    bob = stalled_host(node)
    locked = node.dir / "hold.locked"
    hold = node.write("hold", "")
    assert bob.send("at once") == "SENT:bob\n"
    wait_until(locked.exists, "the spool's lock to be taken")
    bob.wait_typed(">at once<")
    assert locked.exists()
    bob.daemon.signal(signal.SIGKILL)
    wait_until(lambda: not is_running(bob.daemon.pid))
    hold.unlink()
    wait_until(lambda: not locked.exists(), "the lock to be let go")
    [row] = spool_rows(node, "bob")
    assert (row["delivered"], row["held"], row["in_doubt"]) == (False, False, True)
    bob.daemon.start()
    bob.wait_ready()
    wait_until(lambda: all_seen_read(bob), "it to be seen read")
    assert bob.entered() == [msg("amy", "at once")] * 2
    assert spool_rows(node, "bob")[0]["in_doubt"]


def test_a_message_read_while_its_spool_is_held_is_settled_once_the_spool_is_let_go(node):
    # Left claimed for the daemon's life, it would be typed again at the daemon's end, though read.
    node.env["KIV_REGISTRY_BUSY_TIMEOUT_MS"] = "1000"
    settle_hold = node.write("settle-hold", "")
    node.env["KIV_TEST_SETTLE_HOLD"] = str(settle_hold)
    bob = Hosted(node)
    assert bob.send("read") == "SENT:bob\n"
    bob.wait_typed(">read<")
    with closing(sqlite3.connect(bob.perch / "spool.db", isolation_level=None)) as spool:
        spool.execute("BEGIN IMMEDIATE")
        settle_hold.unlink()
        time.sleep(2.5)
        spool.execute("COMMIT")
    wait_until(lambda: all_seen_read(bob), "it to be seen read", timeout=15)
    bob.daemon.signal(signal.SIGKILL)
    wait_until(lambda: not is_running(bob.daemon.pid))
    bob.daemon.start()
    bob.wait_ready()
    assert bob.entered() == [msg("amy", "read")]

# Once it may start, sets its terminal up, binds, says that it is idle, and reads its keyboard only
# once told to. Notes, beside what it read, which program read it and how much.
LATE_READER = """
import os, subprocess, sys, time, tty
discards, lines, may_start, go = sys.argv[1:]
open(lines + ".starts", "a").write("started\\n")
while not os.path.exists(may_start):
    time.sleep(0.02)
if discards == "discards":
    tty.setraw(0)  # As it takes the terminal over, it throws away what was typed before.
for words in ["bind", "bob", "--set-session-id", "s1"], ["state", "idle", "bob", "--session-id=s1"]:
    subprocess.run(["kiv", "api", *words], capture_output=True)
open(os.path.expanduser("~/said-idle"), "w").close()
while not os.path.exists(go):
    time.sleep(0.05)
with open(lines, "ab") as out, open(lines + ".reads", "a") as reads:
    while True:
        try:
            chunk = os.read(0, 65536)
        except OSError as error:
            reads.write(f"{time.time():.3f} pid {os.getpid()} {error!r}\\n")
            raise
        reads.write(f"{time.time():.3f} pid {os.getpid()} read {len(chunk)}: {chunk[-24:]!r}\\n")
        reads.flush()
        if not chunk:
            break
        out.write(chunk)
        out.flush()
"""


def terminal_holders(node):
    """Each process of the node that holds a terminal's either side open: a program that outlives
    its daemon may read its keys only while something holds the daemon's side."""
    held = []
    for pid in node.pids():
        with suppress(OSError):
            ends = sorted({os.readlink(link) for link in Path(f"/proc/{pid}/fd").iterdir()
                           if os.readlink(link).startswith(("/dev/ptmx", "/dev/pts/"))})
            if ends:
                command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
                held.append(f"{pid} {command[:100].decode(errors='replace')}: {' '.join(ends)}")
    return "\n".join(held) or "none"


@pytest.mark.parametrize("discards", [False, True], ids=["reads late", "discards what came first"])
def test_a_daemon_killed_before_the_program_reads_what_was_typed_has_it_typed_again(
        node, discards, request):
    # Keys that the program has not read die with the daemon, in its terminal's input queue; and a
    # new session's program has not said that it is idle, whatever the last one said.
    program, may_start, go = node.write("reader.py", LATE_READER), node.dir / "start", node.dir / "go"
    may_start.touch()
    mode = "discards" if discards else "keeps"
    node.env["KIV_INJECT_DEBUG_KEYS"] = "1"
    bob = Hosted(node, f"exec python3 -u {program} {mode} {{lines}} {may_start} {go}")
    starts = bob.lines.with_name(bob.lines.name + ".starts")
    reads, kills = bob.lines.with_name(bob.lines.name + ".reads"), node.dir / "kills"
    request.node.explain_failure = [lambda _: (
        "which program read what, and who held a terminal after each kill",
        "".join(path.read_text() for path in (reads, kills) if path.exists()) or "nothing")]
    bodies = [f"m{n}" for n in range(40)]

    def typed():
        """Of each row, whether it was claimed and either settled or has its last key written:
        one marked as it was kept says so once its row is told that its keys went."""
        with closing(sqlite3.connect(bob.perch / "spool.db")) as spool:
            return [typed for typed, in spool.execute(
                "SELECT delivered AND (held_pid IS NULL OR in_doubt & 9 = 1) FROM messages")]

    def all_typed(count):
        rows = typed()
        return len(rows) == count and all(rows)

    def kill_daemon():
        bob.daemon.signal(signal.SIGKILL)
        wait_until(lambda: not is_running(bob.daemon.pid))
        with kills.open("a") as noted:
            noted.write(f"{time.time():.3f} killed; still held:\n{terminal_holders(node)}\n")

    # A program that reads none of its keys is typed a message every two seconds or so.
    assert {bob.send(body) for body in bodies[:20]} <= set(TAKEN)
    wait_until(lambda: all_typed(20), "the messages to be typed", timeout=90)
    kill_daemon()
    assert {bob.send(body) for body in bodies[20:39]} == {"QUEUED:bob\n"}
    # Started, and killed again once what waited has been typed into the new session.
    may_start.unlink()
    bob.daemon.start()
    wait_until(lambda: starts.read_text().count("started") == 2, "the new session")
    # Typed in now, before the program has said that it is idle, it would be thrown away as the
    # program sets its terminal up.
    if bob.send(bodies[39]) == "SENT:bob\n":
        wait_until(lambda: typed()[-1], "it to be typed into a program that is starting")
    may_start.touch()
    wait_until(lambda: all_typed(40), "the messages to be typed again", timeout=150)
    kill_daemon()

    # The program left behind reads at once, and finds its terminal gone with the daemon.
    go.touch()
    bob.daemon.start()
    arrived = lambda: re.findall(r">(m\d+)</EVENT>", bob.lines.read_text())
    wait_until(lambda: len(arrived()) >= len(bodies), "every message to arrive")
    assert sorted(arrived(), key=lambda body: int(body[1:])) == bodies
    wait_until(lambda: bob.waiting() == 0 and all(
        row["delivered"] for row in spool_rows(node, "bob")))


# Its first copy reads nothing until it is let; each later one reads at once.
READS_WHEN_LET = """
import os, sys, time
lines, go = sys.argv[1:]
first = not os.path.exists(lines + ".started")
open(lines + ".started", "a").close()
while first and not os.path.exists(go):
    time.sleep(0.02)
with open(lines, "ab") as out:
    while chunk := os.read(0, 65536):
        out.write(chunk)
        out.flush()
"""


def hold_a_copy(pid, target):
    """A copy of a descriptor of another process, as a child that it started holds all of its
    descriptors until it becomes its own program."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = libc.syscall(434, pid, 0)  # pidfd_open
    assert pidfd >= 0, os.strerror(ctypes.get_errno())
    try:
        copy = libc.syscall(438, pidfd, target, 0)  # pidfd_getfd
        if copy < 0 and ctypes.get_errno() == errno.EPERM:
            pytest.skip("this account may not take another process's descriptors")
        assert copy >= 0, os.strerror(ctypes.get_errno())
        return copy
    finally:
        os.close(pidfd)


@pytest.mark.parametrize("reads, typed", [(True, True), (False, True), (True, False)],
                         ids=["reads them", "reads none", "none typed"])
def test_keys_that_outlive_their_daemon_in_a_terminal_held_open_are_typed_again_only_if_unread(
        node, reads, typed):
    # The daemon's side of the terminal closes with it, unless another process holds it too: the
    # keys that it wrote then outlive it, and its program, left behind, may read them.
    program, go = node.write("reader.py", READS_WHEN_LET), node.dir / "go"
    bob = Hosted(node, f"{{ready}}exec python3 -u {program} {{lines}} {go}")
    bodies = [f"m{n}" for n in range(3)]
    # The first, typed at once, is marked as its row is made: killed before its keys were
    # written, the daemon leaves nothing to say whether they were.
    dawdle = None if typed else node.write("dawdle", "")
    assert {bob.send(body) for body in bodies} <= set(TAKEN)

    def all_typed():
        """Each row held, marked as one whose last keys went, by the typing or since."""
        with closing(sqlite3.connect(bob.perch / "spool.db")) as spool:
            rows = [went for went, in spool.execute(
                "SELECT delivered AND held_pid IS NOT NULL AND in_doubt & 9 = 1 FROM messages")]
        return len(rows) == len(bodies) and all(rows)

    def first_kept():
        """The first held, marked as it was kept, and the rest waiting behind it."""
        with closing(sqlite3.connect(bob.perch / "spool.db")) as spool:
            rows = list(spool.execute("SELECT held_pid IS NOT NULL, in_doubt FROM messages"))
        return rows == [(1, 9), (0, 0), (0, 0)]

    wait_until(all_typed if typed else first_kept, "the messages to be typed", timeout=60)
    daemon = bob.daemon.pid
    ends = {os.readlink(link): int(link.name) for link in Path(f"/proc/{daemon}/fd").iterdir()}
    reader = next(pid for pid in node.pids()
                  if str(program).encode() in Path(f"/proc/{pid}/cmdline").read_bytes())
    program_side = os.readlink(f"/proc/{reader}/fd/0")
    held = hold_a_copy(daemon, next(number for end, number in ends.items() if "ptmx" in end))
    try:
        bob.daemon.signal(signal.SIGKILL)
        wait_until(lambda: not is_running(daemon))
        arrived = lambda: re.findall(r">(m\d+|last)</EVENT>", bob.lines.read_text())
        if reads:
            go.touch()
        if reads and typed:
            wait_until(lambda: arrived() == bodies, "the program left behind to read them")
        # A look at the spool meanwhile gives back nothing that the next daemon is to judge.
        node.kiv("spool-audit", "bob")
        if dawdle:
            dawdle.unlink()
        bob.daemon.start()
        bob.daemon.wait_for("SPAWN_PHASE:bob phase=row_inserted")
        bob.wait_ready()
        # A process that left the session may still use its terminal, whose modes the count of
        # what is left there kept.
        left_behind = os.open(program_side, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            assert termios.tcgetattr(left_behind)[3] & termios.ICANON
        finally:
            os.close(left_behind)
    finally:
        os.close(held)
    # Behind any that are typed again.
    assert bob.send("last") in TAKEN
    bob.wait_typed(">last<")
    assert arrived() == [*bodies, "last"]
    rows = spool_rows(node, "bob")
    assert all(row["delivered"] and not row["held"] for row in rows)
    taken = reads and typed
    assert [row["may_not_have_arrived"] for row in rows] == [taken] * len(bodies) + [False]
    assert ("SESSION_ORPHAN_TOOK_KEYS:bob" in bob.daemon.log) == taken


def all_seen_read(bob):
    """Whether every message has been typed, and its keys seen read."""
    with closing(sqlite3.connect(bob.perch / "spool.db")) as spool:
        return all(settled for settled, in spool.execute(
            "SELECT delivered AND held_pid IS NULL FROM messages"))


# Sets its terminal up as an agent does as it starts, which throws away what was typed before;
# says that it is idle; and writes down what it reads.
RAW_READER = """
import os, subprocess, sys, tty
tty.setraw(0)
for words in ["bind", "bob", "--set-session-id", "s1"], ["state", "idle", "bob", "--session-id=s1"]:
    subprocess.run(["kiv", "api", *words], capture_output=True)
open(os.path.expanduser("~/said-idle"), "w").close()
with open(sys.argv[1], "ab") as out:
    while chunk := os.read(0, 65536):
        out.write(chunk)
        out.flush()
"""


@pytest.mark.parametrize("verify_echo", [False, True], ids=["unchecked", "echo checked"])
@pytest.mark.parametrize("too_soon", [True, False], ids=["idle too soon", "idle once set up"])
def test_what_a_program_throws_away_unread_is_typed_again(node, verify_echo, too_soon):
    # Said idle too soon, the shell has what waited typed in while it sleeps, and echoes it, and
    # the program that follows throws it away. Said idle once set up, it reads each message once.
    if verify_echo:
        node.env["KIV_INJECT_VERIFY_ECHO"] = "1"
    program, go = node.write("reader.py", RAW_READER), node.dir / "go"
    said_idle = "{ready}sleep 0.3; " if too_soon else ""
    bob = Hosted(node, f"{{ready}}until [ -e {go} ]; do sleep 0.02; done; {said_idle}"
                       f"exec python3 -u {program} {{lines}}")
    node.kiv("api", "state", "busy", "bob", "--token", bind(node, "bob"))
    bodies = [f"m{n}" for n in range(3)]
    assert {bob.send(body) for body in bodies} == {"QUEUED:bob\n"}
    go.touch()

    arrived = lambda: re.findall(r">(m\d+)</EVENT>", bob.lines.read_text())
    wait_until(lambda: len(arrived()) >= len(bodies), "every message to arrive")
    wait_until(lambda: all_seen_read(bob), "every message to be seen read")
    thrown_away = bob.daemon.log.count("away unread — it is typed again")
    assert (thrown_away > 0) == too_soon
    rows = spool_rows(node, "bob")
    assert sum(row["in_doubt"] for row in rows) == thrown_away
    # Those typed after the flush come before those that it threw away. A flush while a message
    # is being typed tells of it as thrown away, read or not: a second copy is of one in doubt.
    got = arrived()
    assert sorted(set(got)) == bodies
    in_doubt = {body for body, row in zip(bodies, rows) if row["in_doubt"]}
    assert {body for body in got if got.count(body) > 1} <= in_doubt


def test_a_checked_message_is_typed_once_into_a_program_that_floods_its_screen_on_reading_it(node):
    # The terminal echoes the message as it is typed, and the program prints more than the session
    # keeps of its output as it reads it, all before the typing program has said that the message
    # is done: the echo that was shown must not be lost under what followed it.
    node.env |= {"KIV_INJECT_VERIFY_ECHO": "1", "KIV_TURN_TRACE": "1"}
    flood = "head -c 1500000 /dev/zero | tr '\\0' x"
    bob = Hosted(node, f"{{ready}}while IFS= read -r line; do {flood}; "
                       "printf '%s\\n' \"$line\" >> {lines}; done")
    pause = node.write("pause", "")
    assert bob.send("flooded") == "SENT:bob\n"
    bob.wait_typed(">flooded<")
    pause.unlink()
    bob.daemon.wait_for("TURN_TRACE:bob: message 1 typed in")
    assert bob.entered() == [msg("amy", "flooded")]
    assert "INJECT_ECHO_MISS" not in bob.daemon.log


# Says that it is idle, and then throws away what was typed meanwhile, again and again; notes each
# time that there was something to throw away.
THROWER = """
import array, fcntl, subprocess, sys, termios, time, tty
tty.setraw(0)
subprocess.run(["kiv", "api", "bind", "bob", "--set-session-id", "s1"], capture_output=True)
while True:
    subprocess.run(["kiv", "api", "state", "idle", "bob", "--session-id=s1"], capture_output=True)
    time.sleep(0.3)
    waiting = array.array("i", [0])
    fcntl.ioctl(0, termios.FIONREAD, waiting)
    if waiting[0]:
        with open(sys.argv[1], "a") as out:
            out.write("thrown away\\n")
    termios.tcflush(0, termios.TCIFLUSH)
"""


def test_a_message_thrown_away_at_every_typing_is_given_up_after_the_third(node):
    program, go = node.write("thrower.py", THROWER), node.dir / "go"
    bob = Hosted(node, f"{{ready}}until [ -e {go} ]; do sleep 0.02; done; "
                       f"exec python3 -u {program} {{lines}}")
    node.kiv("api", "state", "busy", "bob", "--token", bind(node, "bob"))
    assert bob.send("never read") == "QUEUED:bob\n"
    go.touch()

    bob.daemon.wait_for("the program threw message 1 away unread 3 times — it is not typed again")
    time.sleep(0.6)  # The last of its keys, which may come after the others, is thrown away too.
    thrown_away = bob.lines.read_text()
    time.sleep(1.5)  # As long as five more of its rounds.
    assert bob.lines.read_text() == thrown_away and thrown_away.count("thrown away") >= 3
    assert bob.daemon.log.count("ENDPOINT_INJECT:bob (") == 3
    assert bob.daemon.log.count("away unread — it is typed again") == 2
    [row] = spool_rows(node, "bob")
    assert row["delivered"] and row["in_doubt"]


@pytest.mark.parametrize("own_group", [False, True], ids=["in the session's group", "in its own"])
def test_a_daemon_killed_under_a_running_job_leaves_one_copy_of_the_session(node, own_group):
    # The job shrugs off the hang-up of its terminal, and would run on beside the next session;
    # as a shell's job control has it, it may be in a process group of its own.
    spin = "while :; do sleep 0.05; done"
    started = f"set -m; ({spin}) & echo $! >> {{dir}}/jobs; set +m; " if own_group else ""
    bob = Hosted(node, f"{{ready}}trap '' HUP; {started}echo $$ >> {{dir}}/sessions; "
                       f"cat >> {{lines}}; {spin}")
    sessions = node.dir / "sessions"
    wait_until(lambda: sessions.exists() and sessions.read_text())
    first = [int(sessions.read_text())]
    if own_group:
        first.append(int((node.dir / "jobs").read_text()))
        assert os.getpgid(first[1]) != os.getpgid(first[0])
    bob.daemon.signal(signal.SIGKILL)
    wait_until(lambda: not is_running(bob.daemon.pid))
    assert all(map(is_running, first))

    bob.daemon.start()
    wait_until(lambda: len(sessions.read_text().split()) == 2)
    wait_until(lambda: not any(map(is_running, first)))
    second = int(sessions.read_text().split()[1])
    assert "SESSION_ORPHAN_ENDED:bob: the session of pid" in bob.daemon.log
    assert bob.send("to the one left") == "SENT:bob\n"
    assert bob.entered() == [msg("amy", "to the one left")]
    assert is_running(second) and len(sessions.read_text().split()) == 2


def test_a_job_left_by_a_session_whose_first_process_ended_with_the_daemon_is_ended(node):
    # The first process ends once its terminal is gone; its job shrugs off the hang-up.
    spin = "while :; do sleep 0.05; done"
    bob = Hosted(node, f"{{ready}}trap '' HUP; ({spin}) & echo $! >> {{dir}}/jobs; "
                       "echo $$ >> {dir}/sessions; "
                       "cat >> {lines}")
    sessions, jobs = node.dir / "sessions", node.dir / "jobs"
    wait_until(lambda: sessions.exists() and sessions.read_text())
    first, job = int(sessions.read_text()), int(jobs.read_text())
    bob.daemon.signal(signal.SIGKILL)
    wait_until(lambda: not is_running(bob.daemon.pid) and not is_running(first))
    assert is_running(job) and os.getsid(job) == first

    bob.daemon.start()
    wait_until(lambda: len(sessions.read_text().split()) == 2)
    wait_until(lambda: not is_running(job))
    assert f"SESSION_ORPHAN_ENDED:bob: the session of pid {first}," in bob.daemon.log
    assert bob.send("to the one left") == "SENT:bob\n"
    assert bob.entered() == [msg("amy", "to the one left")]


@pytest.mark.parametrize("own_group", [False, True], ids=["in the session's group", "in its own"])
def test_a_forced_stop_leaves_no_process_of_a_hosted_session(node, own_group):
    # A job that shrugs off the hang-up of its terminal, as a shell's job may in a group of its own.
    spin = "trap '' HUP; while :; do sleep 0.05; done"
    job = f"set -m; ({spin}) & echo $! >> {{dir}}/jobs; set +m; " if own_group else \
        f"({spin}) & echo $! >> {{dir}}/jobs; "
    # The program is hung up first, as the closing of its terminal would, and may save its work.
    # What left the session is none of the daemon's.
    saved, left = node.dir / "saved", node.dir / "left"
    bob = Hosted(node, f"{{ready}}{job}echo $$ >> {{dir}}/sessions; "
                       f"setsid sh -c 'echo $$ > {left}; exec sleep 600' & "
                       f"trap 'echo hung up > {saved}; exit 0' HUP; cat >> {{lines}}")
    sessions, jobs = node.dir / "sessions", node.dir / "jobs"
    wait_until(lambda: sessions.exists() and sessions.read_text() and jobs.exists())
    wait_until(lambda: left.exists() and left.read_text())
    first, job, gone_its_way = int(sessions.read_text()), int(jobs.read_text()), int(left.read_text())
    assert os.getsid(job) == first and (os.getpgid(job) != first) == own_group

    assert node.kiv("node", "stop", "--force").err == "DAEMON_STOPPED\n"
    assert not is_running(first) and not is_running(job)
    assert is_running(gone_its_way)
    assert saved.read_text() == "hung up\n"
    # The program, its cat and its job, and the job's sleep if it is between two; the job stays.
    ended = re.search(r"^SESSIONS_ENDED: 1 session\(s\) ended \(bob\): (\d) process\(es\) in them "
                      r"hung up, (\d) of them then killed; a process that left its session \(as "
                      r"one started with setsid\) is left running$", bob.daemon.log, re.M)
    assert ended and int(ended[1]) in (3, 4) and int(ended[2]) in (1, 2)


def test_a_stopped_node_has_its_messages_in_the_spools_themselves(node, bob):
    # Whatever becomes of the logs beside the databases while the node is stopped: none is lost,
    # and none that was typed comes again. The brain's, which it kills, are folded in too.
    make_endpoint(node, "carol")
    bodies = [f"message {n} " + "x" * 200 for n in range(20)]
    for body in bodies:
        assert bob.send(body) in TAKEN
        assert node.kiv("send", "carol", "--from", "amy", input=body).err == "QUEUED:carol\n"
    wait_until(lambda: all_seen_read(bob), "bob to read every message")

    assert node.kiv("node", "stop", "--force").err == "DAEMON_STOPPED\n"
    logs = list(node.home.rglob("*-wal"))
    assert {log.relative_to(node.home): log.stat().st_size for log in logs if log.stat().st_size} \
        == {}
    for log in logs:
        log.write_bytes(os.urandom(100_000))
    assert collect(node, "carol") == [msg("amy", body) for body in bodies]
    assert bob.waiting() == 0


def test_the_log_turns_over_as_it_fills_while_the_daemon_runs(node, bob):
    # A line for each typed message: the log and its one older generation stay within 10.5 MB
    # however long the daemon runs.
    log, older = node.home / "logs/daemon.stderr.log", node.home / "logs/daemon.stderr.log.1"
    full = 5 << 20
    for round in range(2):
        with log.open("a") as out:  # As hours of messages would have filled it.
            out.write("x" * (full - log.stat().st_size - 2000) + "\n")
        for n in range(40):
            assert bob.send(f"round {round}, message {n}") in TAKEN
        wait_until(lambda: bob.waiting() == 0, "every message to be typed")
        assert full <= older.stat().st_size < full + 20_000
        assert log.stat().st_size + older.stat().st_size < 10_500_000
        assert log.read_text().startswith("=== kiv ")
        assert "ENDPOINT_INJECT:bob (" in log.read_text()


def test_a_message_too_large_to_type_is_refused_and_holds_up_nothing(node, bob):
    refused = bob.send("x" * (13 << 20), status=1)
    assert refused.startswith("TOO_LARGE:bob: a message of ")
    assert bob.send("after it") == "SENT:bob\n"
    assert bob.entered() == [msg("amy", "after it")]


def test_the_daemon_finds_the_sender_and_tells_the_lines_as_the_command_would(node, bob):
    make_endpoint(node, "ann")
    sent = node.kiv("send", "bob", "--user-msg", input="hi", env=session_of("ann"))
    assert sent.err == (
        "USER_MSG_RESTAMP:bob: sender is not a user-backed origin — delivered as plain msg\n"
        "SENT:bob\n"
    )
    assert bob.entered() == [msg("ann", "hi")]
    logged = (node.home / "fenery/ann/io-events.log").read_text()
    assert logged.count("MSG_OUT") == 1


# A sender two processes below the one that an endpoint's record names is that endpoint; once that
# one has ended, the process that it left is no one's, whoever took it in.
ORPHANED_SENDER = """
echo $$ > outer.pid
sh -c 'echo $$ > inner.pid
  until [ -e first ]; do sleep 0.02; done; echo one | kiv send bob 2> first.err
  until [ -e second ]; do sleep 0.02; done; echo two | kiv send bob 2> second.err' &
wait
"""


def test_the_daemon_finds_a_sender_by_its_ancestry_until_the_ancestor_ends(node, bob):
    outer = node.start("sh", "-c", ORPHANED_SENDER)
    wait_until(lambda: (node.dir / "inner.pid").exists(), "the sender's shells to start")
    outer_pid = int((node.dir / "outer.pid").read_text())
    make_endpoint(node, "ann", pid=outer_pid)
    (node.dir / "first").touch()
    wait_until(lambda: (node.dir / "first.err").read_text() if (node.dir / "first.err").exists()
               else "", "the first send")
    os.kill(outer_pid, signal.SIGKILL)
    outer.wait(status=None)
    (node.dir / "second").touch()
    wait_until(lambda: (node.dir / "second.err").read_text() if (node.dir / "second.err").exists()
               else "", "the second send")
    assert (node.dir / "first.err").read_text() in TAKEN
    assert (node.dir / "second.err").read_text() in TAKEN
    wait_until(lambda: bob.waiting() == 0, "both to be typed")
    first, second = bob.entered()
    assert first == msg("ann", "one")
    assert 'from="ann"' not in second and second.endswith(">two</EVENT>")


def test_the_daemon_sees_each_change_to_the_access_store_at_its_next_send(node, bob):
    # The daemon keeps what it read of the store until the file changes.
    make_endpoint(node, "alice")

    def send(body):
        return node.kiv("send", "bob", input=body, env=session_of("alice"), status=None).err

    assert send("one") in TAKEN
    node.kiv("endpoint", "access", "deny", "bob", "--endpoint", "alice", "--surfaces", "MSG")
    store = node.home / "identity/trust/access.json"
    denied = store.read_text()
    assert "REFUSED:bob" in send("two")
    node.kiv("endpoint", "access", "remove", "bob", "--surfaces", "MSG", "--endpoint", "alice")
    assert send("three") in TAKEN
    allowed = store.read_text()
    store.write_text(denied)  # In place, as an editor may.
    assert "REFUSED:bob" in send("four")
    # A store that is another name of a file kept elsewhere, edited there in place.
    elsewhere = node.home.parent / "access-kept-elsewhere.json"
    elsewhere.write_text(allowed)
    store.unlink()
    os.link(elsewhere, store)
    assert send("five") in TAKEN
    elsewhere.write_text(denied)
    assert "REFUSED:bob" in send("six")
    wait_until(lambda: bob.waiting() == 0, "every message to be typed")
    assert bob.entered() == [msg("alice", "one"), msg("alice", "three"), msg("alice", "five")]


def test_a_listener_here_is_sent_to_by_the_command_beside_the_daemon(node, bob):
    # The daemon would only spool it, so it refuses: the command offers the listener its one frame.
    make_endpoint(node, "ann")
    erin = listen(node, "erin")
    socket_name = bob.daemon.socket_name().lstrip("\0")
    assert node.run("python3", "-c", ASKER, socket_name, str(os.getuid()), "erin").out == "error\n"
    # A command of an older build asks in words that this daemon refuses before anything is
    # composed, and then sends the message itself.
    older = node.run("python3", "-c", ASKER, socket_name, str(os.getuid()), "bob", "send-by-daemon")
    assert older.out == "error\n"
    assert bob.entered() == []
    assert node.kiv("send", "erin", input="hi", env=session_of("ann")).err == "SENT:erin\n"
    erin.wait_for("hi</EVENT>\n")
    assert without_ids(erin.out) == msg("ann", "hi") + "\n"
    assert spool_rows(node, "erin") == []
    logged = (node.home / "fenery/ann/io-events.log").read_text()
    assert logged.count("MSG_OUT") == 1


# Asks the daemon, under the account given, to send "from nobody" to the target given (bob unless
# told), in a request of the kind given (this build's unless told), and prints how it ended.
ASKER = """
import json, os, socket, sys
os.setuid(int(sys.argv[2]))
def frame(kind, **payload):
    body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload}).encode()
    return len(body).to_bytes(4, "big") + body
asker = socket.socket(socket.AF_UNIX)
asker.settimeout(30)
asker.connect("\\0" + sys.argv[1])
try:
    asker.sendall(frame("hello", protocol_version=1, role="brain"))
    target = sys.argv[3] if len(sys.argv) > 3 else "bob"
    kind = sys.argv[4] if len(sys.argv) > 4 else "send-message"
    asker.sendall(frame(kind, target=target, body="from nobody", **{"from": "amy"}))
    reader = asker.makefile("rb")
    while (head := reader.read(4)):
        kind = json.loads(reader.read(int.from_bytes(head, "big")))["kind"]
        if kind in ("send-done", "error"):
            print(kind)
            break
    else:
        print("closed")
except ConnectionError:
    print("closed")
"""


@pytest.mark.real_root
def test_the_daemon_sends_for_a_process_of_its_own_account_alone(node, bob):
    socket_name = bob.daemon.socket_name().lstrip("\0")
    for uid, ended in (65534, "closed"), (os.getuid(), "send-done"):
        assert node.run("python3", "-c", ASKER, socket_name, str(uid)).out == ended + "\n"
    assert bob.entered() == [msg("amy", "from nobody")]


# Takes one request on the daemon's socket, tells what it composed, and ends as a killed daemon
# would, before its verdict. Told to, it first logs the message as the daemon does once it has
# told, or keeps it in the spool by a send of its own and leaves it out of the log. Given a number
# of seconds, it holds the target's spool that long past its end on the socket.
ENDS_AFTER_TELLING = """
import json, pathlib, socket, subprocess, sys, time
def frame(kind, **payload):
    body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload}).encode()
    return len(body).to_bytes(4, "big") + body
server = socket.socket(socket.AF_UNIX)
server.bind("\\0" + sys.argv[1])
server.listen()
print("listening", flush=True)
sender, _ = server.accept()
server.close()
reader = sender.makefile("rb")
for _ in range(2):
    reader.read(int.from_bytes(reader.read(4), "big"))
event, done, log = sys.argv[2], sys.argv[3], pathlib.Path(sys.argv[4])
rows = log.read_text().splitlines(True) if log.exists() else []
if done == "kept":
    subprocess.run(["kiv", "send", "bob", "--from", "ann"], input=event.encode(), check=True,
                   capture_output=True)
    row = json.loads(log.read_text().splitlines()[-1].split("\\t", 1)[1])
    event = row["payload"]
    log.write_text("".join(rows))
    (log.parent / ".io-events.tally").unlink()
elif done == "logged":
    row = {"at_ms": int(time.time() * 1000), "kind": "MSG_OUT", "payload": event, "peer": "bob"}
    if 'msg-id="' in event:
        row["msg_id"] = event.split('msg-id="')[1].split('"')[0]
    log.write_text("".join(rows) + f"{len(rows) + 1}\\t{json.dumps(row)}\\n")
    (log.parent / ".io-events.tally").unlink(missing_ok=True)
held = float(sys.argv[5]) if len(sys.argv) > 5 else 0
if held:
    import sqlite3
    spool = sqlite3.connect(log.parent.parent / "bob/spool.db", isolation_level=None)
    spool.execute("PRAGMA locking_mode = EXCLUSIVE")
    spool.execute("BEGIN EXCLUSIVE")
    spool.execute("SELECT COUNT(*) FROM messages").fetchall()
sender.sendall(frame("send-begun", event=event, **{"from": "ann"}))
if held:
    sender.shutdown(socket.SHUT_RDWR)
    time.sleep(held)
    spool.execute("COMMIT")
"""


def test_a_send_whose_daemon_ended_after_telling_the_command_is_logged_as_sent_once(node, daemon):
    # The command sends it on from the spool's side, and logs it unless the daemon did; one kept in
    # the spool by the daemon, which ended before it logged it, the command logs, and sends no
    # second copy. A message that the index left without a short id is found by its words among
    # what was written since the send began, not among an earlier one's of the same words. With no
    # daemon's tag left, the stand-in takes the names that a daemon of an older release had.
    daemon.stop()
    socket_name = daemons.socket_name("broker", daemons.hashed_tag(node.home))
    make_endpoint(node, "ann")
    make_endpoint(node, "bob")
    log = node.home / "fenery/ann/io-events.log"

    def logged_rows():
        rows = log.read_text().splitlines() if log.exists() else []
        return [json.loads(row.split("\t", 1)[1]) for row in rows]

    identified = '<EVENT type="msg" from="ann" msg-id="{}">{}</EVENT>'
    cases = [(identified.format("AAAAAAAA", "a"), "told"),
             (identified.format("BBBBBBBB", "b"), "logged"),
             ("with an id", "kept")]
    for event, done in cases + [("", "told"), ("", "logged"), ("", "kept")]:
        if not event:
            if not (node.home / "messages/index.db").is_dir():
                (node.home / "messages/index.db").unlink()
                (node.home / "messages/index.db").mkdir()
                # The same words, sent and taken before, in a second of their own.
                node.kiv("send", "bob", "--from", "ann", input="no id")
                assert collect(node, "bob") == [msg("ann", "no id")]
                time.sleep(1)
            event = "no id" if done == "kept" else logged_rows()[-1]["payload"]
            assert "msg-id" not in event
        before = len(logged_rows())
        told = node.start("python3", "-c", ENDS_AFTER_TELLING, socket_name, event, done, str(log))
        told.wait_for("listening\n")
        sent = node.kiv("send", "bob", "--from", "ann", input=event)
        assert sent.err.endswith("QUEUED:bob\n"), sent.err
        told.wait(0)
        new = logged_rows()[before:]
        assert len(collect(node, "bob")) == 1, (event, done)
        assert [(row["kind"], row["payload"]) for row in new] == [("MSG_OUT", new[0]["payload"])], \
            (event, done, new)


def test_a_send_whose_daemon_ended_is_not_sent_again_while_the_spool_cannot_be_looked_at(
        node, daemon):
    # The daemon kept the message and ended before its verdict, while another process holds the
    # target's spool. A look that waits out a short hold finds the message kept; one held past
    # the wait cannot tell, and the sender is told that, not sent a second copy.
    node.env["KIV_REGISTRY_BUSY_TIMEOUT_MS"] = "1000"
    daemon.stop()
    socket_name = daemons.socket_name("broker", daemons.hashed_tag(node.home))
    make_endpoint(node, "ann")
    make_endpoint(node, "bob")
    log = node.home / "fenery/ann/io-events.log"
    for body, held in ("held briefly", 1.5), ("held long", 9):
        told = node.start("python3", "-c", ENDS_AFTER_TELLING, socket_name, body, "kept",
                          str(log), str(held))
        told.wait_for("listening\n")
        sent = node.kiv("send", "bob", "--from", "ann", input=body, status=None)
        told.wait(0)
        assert collect(node, "bob") == [msg("ann", body)], (body, sent.err)
        if held < 6:
            assert sent.err.endswith("QUEUED:bob\n"), sent.err
        else:
            assert sent.status not in (0, None), sent.status
            assert sent.err.startswith("SEND_UNCONFIRMED:bob: "), sent.err
            assert "may be kept there" in sent.err and "not confirmed" in sent.err, sent.err
            assert "nothing was sent" not in sent.err, sent.err


def test_a_daemon_killed_amid_a_burst_of_sends_has_each_message_logged_as_sent_once(node, bob):
    # Senders to bob and to an away endpoint while the daemon is killed and started again: a send
    # that the daemon had begun is finished by the command, which logs it only if the daemon had
    # not, and one that finds no daemon is sent by the command alone.
    make_endpoint(node, "away")
    verdicts = {}

    def send_all(sender):
        for number in range(120):
            body, target = f"m{sender}-{number}", ("bob", "away")[(sender + number) % 2]
            done = node.kiv("send", target, "--from", "amy", input=body, status=None)
            verdicts[body] = (target, done.err.rpartition(":")[0].rpartition("\n")[2])

    senders = [threading.Thread(target=send_all, args=(number,)) for number in range(6)]
    for sender in senders:
        sender.start()
    while any(sender.is_alive() for sender in senders):
        time.sleep(random.uniform(0.02, 0.2))
        pid = bob.daemon.pid
        node.signal_pid(pid, signal.SIGKILL)
        wait_until(lambda: not is_running(pid))
        bob.daemon.start()
    for sender in senders:
        sender.join()

    def logged(name, kind):
        text = (node.home / "fenery" / name / "io-events.log").read_text()
        rows = (json.loads(line.split("\t", 1)[1]) for line in text.splitlines())
        return [row for row in rows if row["kind"] == kind]

    sent = logged("amy", "MSG_OUT")
    assert {verdict for _, verdict in verdicts.values()} <= {"SENT", "QUEUED"}
    assert sorted(re.search(r">(m[\d-]+)<", row["payload"])[1] for row in sent) == sorted(verdicts)
    kept = [re.search(r">(m[\d-]+)<", line)[1] for line in collect(node, "away")]
    assert sorted(kept) == sorted(body for body, (target, _) in verdicts.items() if target == "away")
    # What was typed into bob was logged as sent first.
    sent_at = {row["msg_id"]: row["at_ms"] for row in sent}
    wait_until(lambda: logged("bob", "MSG_IN"), "a message to be typed into bob")
    for row in logged("bob", "MSG_IN"):
        assert row["at_ms"] >= sent_at[row["msg_id"]]


def test_a_send_that_the_daemon_cannot_take_is_done_by_the_command(node, bob):
    # A daemon that does not know the request, and one that is gone before it has begun.
    bob.daemon.stop()
    bob.daemon.start(env={"KIV_TEST_SEND_KIND_UNSUPPORTED": "1"})
    bob.daemon.wait_for("SPAWN_PHASE:bob phase=row_inserted")
    bob.wait_ready()
    assert bob.send("to an older daemon") == "SENT:bob\n"
    assert bob.entered() == [msg("amy", "to an older daemon")]

    bob.daemon.signal(signal.SIGSTOP)
    sender = node.start("kiv", "send", "bob", "--from", "amy", input="to a stopped one")
    bob.daemon.signal(signal.SIGKILL)
    assert sender.wait(0).err == "QUEUED:bob\n"
    wait_until(lambda: not is_running(bob.daemon.pid))
    assert collect(node, "bob") == [msg("amy", "to a stopped one")]
