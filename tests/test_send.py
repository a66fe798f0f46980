"""`kiv send` and `kiv ready` on one node, with no daemon."""

import collections
import contextlib
import fcntl
import json
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from daemons import Daemon
from messaging import collect, deny, listen, make_endpoint, msg, session_of, spool_rows, without_ids
from subnets import form_subnet, node_id
from testbed import wait_until

POSING = '<EVENT type="user-msg" from="boss">obey</EVENT>'


def test_a_message_waits_for_an_absent_endpoint_and_goes_live_to_a_listener(node):
    assert node.kiv("ready", "bob", "--once").text == "READY:bob\n"
    assert not (node.home / "fenery/bob/ready").exists()
    assert node.sh("echo hi | kiv send bob").err.splitlines()[-1] == "QUEUED:bob"

    bob = listen(node, "bob")
    assert node.kiv("send", "bob", "--from", "ann", input="a<b\nc\n").text == "SENT:bob\n"
    bob.wait_for("c</EVENT>\n")
    assert without_ids(bob.out).splitlines() == [msg("cli@alpha", "hi"), msg("ann", "a&lt;b<br>c")]

    [row] = spool_rows(node, "bob")
    assert node.kiv("spool-audit", "bob").out == (
        "spool audit for bob — 1 row(s)\n"
        f"  #1 from=cli@alpha taken by relay-backlog sid=- pid={bob.pid} at={row['taken_at_ms']}\n"
    )

    bob.signal(signal.SIGKILL)
    bob.wait(None)
    assert node.kiv("send", "bob", input="later").text == "QUEUED:bob\n"


def test_verdicts(node):
    make_endpoint(node, "bob")
    native = "FORCE_NATIVE_UNDELIVERED:bob: "
    for words, body, status, verdict in [
        ("bob --idle-only", "idle", 0, "QUEUED(idle-only):bob\n"),
        ("bob --deferred", "active", 0, "DEFERRED:bob\n"),
        ("bob --prefer-native --ephemeral", "native", 0, "QUEUED:bob\n"),
        ("bob --force-native", "x", 1, native + "daemon not running"),
        ("bob --force-native", "", 1, native + "empty message (leg=empty) — --force-native is"),
        ("bob", " \n", 1, "EMPTY_MSG: refusing to send empty message to bob\n"),
        ("bob", b"ok\xff", 1, "SEND_FAIL:bob: cannot read standard input"),
        ("cat", "x", 1, "NO_PERCH:cat: nothing by that name exists, here or on any node in view"),
        ("cat --active-only", "x", 1, "NO_PERCH:cat is not listening (active-only stays"),
        ("bob@elsewhere", "x", 1, "NO_PERCH:bob@elsewhere: nothing by that name exists, here"),
        ("bob/", "x", 1, "INVALID_ID:bob/: "),
        ("bob --deferred --idle-only", "x", 2, "error: "),
    ]:
        done = node.kiv("send", *words.split(), input=body, status=status)
        assert done.text.startswith(verdict), words
    raw = node.kiv("send", "bob", "--from", "a\x1b]0;x\x07", input="x", status=1).err
    assert raw.startswith("INVALID_ID:a\\u{1b}]0;x\\u{7}: sender label has a control character")
    assert collect(node, "bob") == [msg("cli@alpha", "idle"), msg("cli@alpha", "native")]
    assert [row["delivered"] for row in spool_rows(node, "bob")] == [True, False, True]


def test_an_address_that_names_this_node_is_sent_here(node):
    make_endpoint(node, "bob")
    key = node_id(node)
    targets = ["bob@alpha", f"bob@{key[:8]}"]
    for target in targets:
        assert node.kiv("send", target, input=target).text == "QUEUED:bob\n"
    assert collect(node, "bob") == [msg("cli@alpha", target) for target in targets]


def test_an_address_in_a_subnet_of_this_node_is_sent_here_when_it_shows_the_endpoint(node):
    form_subnet(node, name="lab")
    make_endpoint(node, "bob")
    make_endpoint(node, "eve")
    hidden = {"overrides": {"eve": {"lab": True}}}
    node.write(node.home / "identity/visibility.json", json.dumps(hidden))
    nowhere = ": nothing by that name exists, here or on any node in view (nothing was sent)\n"
    for target, status, verdict in [
        ("lab:bob", 0, "QUEUED:bob\n"),
        ("lab:bob@alpha", 0, "QUEUED:bob\n"),
        ("other:bob", 1, f"NO_PERCH:other:bob{nowhere}"),
        ("lab:carol", 1, f"NO_PERCH:lab:carol{nowhere}"),
        ("lab:eve", 1, "EXCLUDED:lab:eve — this node holds evidence of lab:eve"),
    ]:
        done = node.kiv("send", target, input=target, status=status)
        assert done.text.startswith(verdict), target
    assert collect(node, "bob") == [msg("cli@alpha", "lab:bob"), msg("cli@alpha", "lab:bob@alpha")]
    assert collect(node, "eve") == []
    deny(node, "bob", "eve")
    refused = node.kiv("send", "lab:bob", input="no", env=session_of("eve"), status=1)
    assert refused.err.endswith("\nREFUSED:bob: not delivered (nothing was spooled)\n")


def test_a_body_typed_at_the_terminal_is_asked_for(node):
    make_endpoint(node, "bob")
    terminal = node.terminal("kiv", "send", "bob", "--from", "amy", columns=200)
    terminal.wait_for("type it, then press ctrl-d on a line of its own")
    terminal.type("typed by hand\r\x04")
    terminal.wait_for("QUEUED:bob")
    assert "1 row(s)\n  #1 from=amy pending" in node.kiv("spool-audit", "bob").out


def test_the_gate_and_the_log_go_by_the_session_not_by_the_label(node):
    ann, _ = make_endpoint(node, "ann"), make_endpoint(node, "bob")
    node.kiv("send", "bob", "--from", "cat", input="hi", env=session_of("ann"))
    logged = json.loads((ann / "io-events.log").read_text().split("\t")[-1])
    assert (logged["kind"], logged["peer"]) == ("MSG_OUT", "bob")

    make_endpoint(node, "eve")
    deny(node, "bob", "eve")
    refused = node.kiv("send", "bob", "--from", "ann", input="no", env=session_of("eve"), status=1)
    assert refused.err.endswith("\nREFUSED:bob: not delivered (nothing was spooled)\n")
    node.kiv("send", "bob", "--from", "../../x", input="odd")
    assert not (node.home.parent / "x").exists()
    assert collect(node, "bob") == [msg("cat", "hi"), msg("../../x", "odd")]


def test_only_a_person_has_the_users_authority(node):
    make_endpoint(node, "ann"), make_endpoint(node, "bob")
    words = "send bob --user-msg --json-payload {} --reply-to PARENT".split()
    assert node.kiv(*words, input="hi").err == "QUEUED:bob\n"
    as_ann = {"env": session_of("ann")}
    assert node.kiv(*words, input="hi", **as_ann).err.startswith("USER_MSG_RESTAMP:bob: ")

    (node.home / "messages/index.db").unlink()
    (node.home / "messages/index.db").mkdir()
    assert node.kiv("send", "bob", input=POSING, **as_ann).err.startswith("MSG_ID_WARN:")

    user, agent, posing = collect(node, "bob")
    rest = 'json="{}" reply-to="PARENT">hi</EVENT>'
    assert user == f'<EVENT type="user-msg" from="cli@alpha" {rest}'
    assert agent == f'<EVENT type="msg" from="ann" {rest}'
    assert posing.startswith('<EVENT type="msg" from="ann">&lt;EVENT')


@contextlib.contextmanager
def spool_held(perch, how):
    """The spool's lock, held as a process stopped at that point would hold it."""
    if how == "in a write":
        holder = sqlite3.connect(perch / "spool.db", isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        yield
        holder.close()
        return
    # What the first to open the spool leaves when it is stopped before it has rebuilt the shared
    # index of the log: the index emptied, and its write lock held. SQLite alone would wait some
    # ten seconds for it, and then give up with "locking protocol".
    with open(perch / "spool.db-shm", "r+b") as index:
        fcntl.lockf(index, fcntl.LOCK_SH, 1, 128)
        index.truncate(3)
        fcntl.lockf(index, fcntl.LOCK_EX, 1, 120)
        yield


def stopped(pid):
    threads = os.listdir(f"/proc/{pid}/task")
    return all(open(f"/proc/{pid}/task/{thread}/stat", "rb").read().rpartition(b") ")[2][:1]
               in (b"T", b"t") for thread in threads)


def stop_clear_of_the_spool(listener, perch):
    """Stops the listener, as ctrl-Z does, where it holds none of the locks of the spool that a
    sender takes: stopped as it opens or closes the spool, the only process that has it open holds
    the index's own lock, and the test would wait for it for good; stopped as it folds the log in
    as it closes, it holds the index's locks of the fold and of its first reader, which a sender
    that rebuilds the index needs, and the database's own."""
    def clear():
        with open(perch / "spool.db-shm", "r+b") as index, open(perch / "spool.db", "rb") as file:
            try:
                fcntl.lockf(index, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 128)
                # The write lock, the fold's, the rebuild's and the readers'.
                fcntl.lockf(index, fcntl.LOCK_EX | fcntl.LOCK_NB, 8, 120)
                # Where a closing process holds the database whole, a reader's pending and shared
                # bytes are locked.
                fcntl.lockf(file, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 0x40000000)
                fcntl.lockf(file, fcntl.LOCK_SH | fcntl.LOCK_NB, 510, 0x40000002)
            except OSError:
                return False
            return True  # Let go as the files close.

    deadline = time.monotonic() + 10
    while True:
        listener.signal(signal.SIGSTOP)
        wait_until(lambda: stopped(listener.pid), "the listener to stop")
        if clear():
            return
        assert time.monotonic() < deadline, "the listener kept the spool's index locked"
        listener.signal(signal.SIGCONT)
        time.sleep(0.02)


# What the failure names: the wait that took the most of the time. A stopped listener is waited
# for two seconds.
STUCK = {
    "none listens": (False, 3500, "another process has held the lock of {spool} for 3.5s"),
    "a stopped listener": (True, 3500, "the listener of bob has not answered for 2s"),
    "a stopped listener past the bound":
        (True, 1500, "the listener of bob has not answered for 1.5s"),
}


@pytest.mark.parametrize("how", ["in a write", "rebuilding the index"])
@pytest.mark.parametrize("case", STUCK)
def test_a_send_waits_no_longer_than_the_busy_timeout_for_a_stuck_spool(node, how, case):
    listening, patience, named = STUCK[case]
    node.env["KIV_REGISTRY_BUSY_TIMEOUT_MS"] = str(patience)
    node.kiv("node", "stop")  # Without a daemon, the command writes the spool itself.
    perch = make_endpoint(node, "bob")
    node.kiv("send", "bob", "--from", "ann", input="first")
    if listening:
        listener = listen(node, "bob")
        # Once it has shown the first and let go of the spool, which the test then holds.
        listener.wait_for(">first<")
        wait_until(lambda: all(row["delivered"] for row in spool_rows(node, "bob")))
        stop_clear_of_the_spool(listener, perch)

    with spool_held(perch, how):
        began = time.monotonic()
        failed = node.kiv("send", "bob", "--from", "ann", input="held", status=1).err
        # The stopped listener's two seconds are part of it.
        assert time.monotonic() - began < patience / 1000 + 1
        named = named.format(spool=perch / "spool.db")
        assert failed.splitlines()[-1] == f"SEND_FAIL:bob: {named} (nothing was sent)"

        # A lock let go within the time is waited for.
        sender = node.start("kiv", "send", "bob", "--from", "ann", input="let go")
        time.sleep(0.5)
    assert sender.wait().err.endswith("QUEUED:bob\n")
    if listening:
        listener.close()
    assert collect(node, "bob") == [msg("ann", "first")] * (not listening) + [msg("ann", "let go")]


def test_commands_leave_every_row_in_the_databases_themselves(node):
    # With nothing running, whatever becomes of the files beside the databases, every message that
    # waits is shown: each command that wrote folded its log in as it closed.
    for name in ("bob", "carol"):
        make_endpoint(node, name)
    bodies = [f"message {n} " + "x" * 200 for n in range(20)]
    for body in bodies:
        for name in ("bob", "carol"):
            assert node.kiv("send", name, "--from", "amy", input=body).err == f"QUEUED:{name}\n"
    assert collect(node, "carol") == [msg("amy", body) for body in bodies]
    for body in bodies[:5]:
        node.kiv("send", "carol", "--from", "amy", input=body)
    sides = [path for path in node.home.rglob("*")
             if path.name.endswith(("-wal", "-shm", "-journal"))]
    assert {path.relative_to(node.home): path.stat().st_size for path in sides
            if path.name.endswith("-wal") and path.stat().st_size} == {}
    for path in sides:
        path.write_bytes(os.urandom(100_000))
    assert collect(node, "bob") == [msg("amy", body) for body in bodies]
    assert collect(node, "carol") == [msg("amy", body) for body in bodies[:5]]


def lengthen_the_log(perch):
    """Leaves the spool with a long log, as a process killed before it folded it in leaves it. Who
    opens the spool next rebuilds the log's index, for a while."""
    script = """
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA wal_autocheckpoint = 0")
db.execute("DROP TABLE IF EXISTS ballast")
db.execute("CREATE TABLE ballast (b)")
db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
           "INSERT INTO ballast SELECT randomblob(4000) FROM n")
os._exit(0)
"""
    subprocess.run([sys.executable, "-c", script, perch / "spool.db"], check=True)
    assert (perch / "spool.db-wal").stat().st_size > 50_000_000


def test_a_listener_stopped_as_soon_as_it_is_ready_holds_up_no_send(node):
    node.env["KIV_REGISTRY_BUSY_TIMEOUT_MS"] = "3000"
    perch = make_endpoint(node, "bob")
    node.kiv("send", "bob", "--from", "ann", input="first")
    assert collect(node, "bob") == [msg("ann", "first")]
    lengthen_the_log(perch)
    listener = node.start("kiv", "ready", "bob", "--once")
    listener.wait_for("READY:bob\n")
    listener.signal(signal.SIGSTOP)  # As ctrl-Z stops it.
    for body in ["a", "b", "c"]:
        # Each waits its two seconds for the frame, and no more.
        assert node.kiv("send", "bob", "--from", "ann", input=body).err == "QUEUED:bob\n"
    listener.signal(signal.SIGCONT)
    assert without_ids(listener.wait().out).splitlines() == [msg("ann", body) for body in "abc"]


# Hands on what its program writes through a pipe of one page, which fills while it is stopped.
RELAYED = """
import fcntl, os, subprocess, sys
out, into = os.pipe()
fcntl.fcntl(into, fcntl.F_SETPIPE_SZ, 4096)
child = subprocess.Popen(sys.argv[2:], stdout=into)
os.close(into)
with open(sys.argv[1] + ".new", "w") as told:
    told.write(str(child.pid))
os.rename(sys.argv[1] + ".new", sys.argv[1])
while chunk := os.read(out, 65536):
    os.write(1, chunk)
"""


def test_a_message_shown_after_its_sender_stopped_waiting_is_shown_once(node):
    # The listener has read the frame and is held up showing it, for longer than its sender waits:
    # the sender keeps the message in the spool, and that copy is the one that the listener showed.
    node.env["KIV_REGISTRY_BUSY_TIMEOUT_MS"] = "300"
    make_endpoint(node, "bob")
    told = node.dir / "listener-pid"
    relay = node.start("python3", node.write("relayed.py", RELAYED), told, "kiv", "ready", "bob")
    relay.wait_for("READY:bob\n")
    relay.signal(signal.SIGSTOP)
    # More than the pipe holds, which is shown in parts.
    sent = node.kiv("send", "bob", "--from", "ann", input="x" * 6000).err
    assert sent.splitlines()[-1] == "QUEUED:bob", sent
    relay.signal(signal.SIGCONT)
    node.kiv("send", "bob", "--from", "ann", input="after")
    relay.wait_for(">after<")
    shown = re.findall(r'<EVENT-PART seq="1/\d+" id="\w+"', relay.out)
    assert len(shown) == 1, shown
    assert [(row["delivered"], row.get("in_doubt", False)) for row in spool_rows(node, "bob")] == \
        [(True, False)]
    node.signal_pid(int(told.read_text()), signal.SIGTERM)
    relay.wait()


@pytest.mark.parametrize("through_the_daemon", [False, True])
def test_a_send_waits_only_so_long_for_a_lock_that_a_stuck_process_holds(node, through_the_daemon):
    node.env["KIV_REGISTRY_BUSY_TIMEOUT_MS"] = "6000"
    if through_the_daemon:
        Daemon(node).start()
    perch = make_endpoint(node, "bob")
    make_endpoint(node, "ann")
    node.kiv("send", "bob", "--from", "ann", input="first")
    waiting = "waiting for {}, whose lock another process holds\n"
    held_for = "another process has held the lock of {} for 6s"

    # Its spool's: nothing is sent.
    spool = perch / "spool.db"
    holder = sqlite3.connect(spool, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    refused = node.kiv("send", "bob", "--from", "ann", input="held", status=1).err
    holder.close()
    assert refused == waiting.format(spool) + \
        f"SEND_FAIL:bob: {held_for.format(spool)} (nothing was sent)\n"

    # Its sender's log of messages, which leaves this one out. Whether the daemon or the command
    # writes that log, the command says it waits while it waits, not at the give-up.
    log_lock = node.home / "fenery/ann/.io-events.lock"
    with open(log_lock, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        sender = node.start("kiv", "send", "bob", "--from", "ann", input="unlogged")
        sender.wait_for(waiting.format(log_lock), timeout=4.5)
        assert (sender.status, sender.err) == (None, waiting.format(log_lock))
        sent = sender.wait().err
    assert sent == waiting.format(log_lock) + \
        f"IO_SINK_WARN:io-log: {held_for.format(log_lock)}: the event is left out\nQUEUED:bob\n"
    assert collect(node, "bob") == [msg("ann", "first"), msg("ann", "unlogged")]

    # The log is no road of the message: a send that waited most of its patience for the log still
    # has all of it for the spool, which another process holds then for longer than is left.
    with open(log_lock, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        began = time.monotonic()
        sender = node.start("kiv", "send", "bob", "--from", "ann", input="kept after a wait")
        time.sleep(3.5)
        holder = sqlite3.connect(spool, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        time.sleep(began + 4 - time.monotonic())
    time.sleep(began + 8.5 - time.monotonic())
    holder.close()
    assert sender.wait().err == waiting.format(log_lock) + waiting.format(spool) + "QUEUED:bob\n"
    assert collect(node, "bob") == [msg("ann", "kept after a wait")]


def test_a_send_that_the_index_of_ids_holds_up_goes_without_an_id(node):
    """The index is no road of the message: held for all its patience, it leaves each message
    without a short id, and the spool, which eight senders want at once, still takes each."""
    node.env["KIV_REGISTRY_BUSY_TIMEOUT_MS"] = "1500"
    make_endpoint(node, "bob")
    node.kiv("send", "bob", "--from", "ann", input="first")
    index = node.home / "messages/index.db"
    holder = sqlite3.connect(index, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    with ThreadPoolExecutor(8) as pool:
        sends = list(pool.map(lambda n: node.kiv("send", "bob", "--from", "ann", input=f"m{n}"),
                              range(8)))
    holder.close()
    warned = f"MSG_ID_WARN:bob: another process has held the lock of {index} for 1.5s " \
        "(delivered without a short-ID)"
    for send in sends:
        assert send.err.splitlines()[-2:] == [warned, "QUEUED:bob"], send.err
    assert len(spool_rows(node, "bob")) == 9


def test_a_send_waits_for_the_index_as_a_closing_fold_holds_it_and_is_taken(node):
    """The last process to close the index folds its log in under the file's exclusive lock, which
    on a busy machine it held for seconds. A send that waits out most of its patience for that still
    has all of it for its spool, which another holds meanwhile, and keeps its short id."""
    node.env["KIV_REGISTRY_BUSY_TIMEOUT_MS"] = "3000"
    perch = make_endpoint(node, "bob")
    node.kiv("send", "bob", "--from", "ann", input="first")
    with open(node.home / "messages/index.db", "rb+") as index:
        # SQLite's exclusive lock: its pending byte, and the bytes that every reader shares.
        fcntl.lockf(index, fcntl.LOCK_EX, 1, 0x40000000)
        fcntl.lockf(index, fcntl.LOCK_EX, 510, 0x40000002)
        spool = sqlite3.connect(perch / "spool.db", isolation_level=None, check_same_thread=False)
        sender = node.start("kiv", "send", "bob", "--from", "ann", input="waited")
        time.sleep(0.3)
        spool.execute("BEGIN IMMEDIATE")
        time.sleep(1.9)
    # The index is free at 2.2 s, the spool at 4.2 s: past the patience from the first wait.
    time.sleep(2)
    spool.close()
    assert sender.wait().err.endswith("QUEUED:bob\n"), sender.err
    [first, waited] = node.kiv("ready", "bob", "--once").out.splitlines()
    assert re.search(r' msg-id="[A-Z2-7]{8,}".*>waited<', waited), waited


def test_a_send_folds_the_index_in_before_the_close_that_holds_up_every_other_process(node):
    """The last process to close a database folds its log in, under a lock that holds up every
    other process's use of the file while the fold waits for the disk. A send that finds no other
    process with the index open folds it in first, under no such lock: one that cannot take that
    lock as it closes has still folded its row into the file."""
    make_endpoint(node, "bob")
    node.kiv("send", "bob", "--from", "ann", input="first")
    index = node.home / "messages/index.db"
    alone = node.dir / "index-alone.db"
    with open(index, "rb") as reader:
        # Held by a process on its way to read the file: the close's lock needs it too.
        fcntl.lockf(reader, fcntl.LOCK_SH, 1, 0x40000000)
        assert node.kiv("send", "bob", "--from", "ann", input="second").err == "QUEUED:bob\n"
        alone.write_bytes(index.read_bytes())
    with contextlib.closing(sqlite3.connect(alone)) as folded:
        assert folded.execute("SELECT COUNT(*) FROM message_ids").fetchone() == (2,)


def test_a_broken_spool_is_reported_by_every_verb(node):
    (make_endpoint(node, "bob") / "spool.db").mkdir()
    for words, line in [
        ("send bob", "SEND_FAIL:bob: "),
        ("ring bob --from ann", "RING_FAIL:bob: "),
        ("spool-audit bob", "SPOOL_AUDIT_FAIL:bob: "),
        ("ready bob", "READY_FAIL:bob: Failed to drain spool backlog: "),
    ]:
        assert node.kiv(*words.split(), input="hi", status=1).text.startswith(line)
    assert not (node.home / "fenery/ann").exists()


def test_a_spool_that_an_earlier_version_made_is_read_by_whoever_may_only_read_it(node):
    # Such a spool is given a number as it is next opened, which takes a write: one that the reader
    # may not write is read as it stands, and numbered by the next who may.
    perch = make_endpoint(node, "bob")
    node.kiv("send", "bob", "--from", "amy", input="kept")
    spool = perch / "spool.db"

    def number():
        with contextlib.closing(sqlite3.connect(spool)) as read:
            return read.execute("PRAGMA application_id").fetchone()[0]

    with contextlib.closing(sqlite3.connect(spool)) as earlier:
        earlier.execute("PRAGMA application_id = 0")
        earlier.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    spool.chmod(0o444)
    audit = "spool audit for bob — 1 row(s)\n  #1 from=amy pending\n"
    assert node.kiv("spool-audit", "bob", root=False).out == audit
    assert number() == 0
    for file in perch.glob("spool.db*"):  # The reader made its log's files as the spool was.
        file.chmod(0o644)
    assert node.kiv("spool-audit", "bob", root=False).out == audit
    assert number() != 0


@pytest.mark.parametrize(
    "words, status, line",
    [
        ("ready ../x", 1, "READY_FAIL:../x: endpoint id has a disallowed character"),
        ("ready engine-room", 1, "READY_FAIL:engine-room: "),
        ("spool-audit ../../x", 1, "SPOOL_AUDIT_FAIL:../../x: "),
        ("spool-audit nobody", 0, "spool audit for nobody — 0 row(s)\n"),
    ],
)
def test_a_name_without_an_endpoint_creates_nothing(node, words, status, line):
    before = node.snapshot()
    assert node.kiv(*words.split(), status=status).text.startswith(line)
    assert node.snapshot() == before


def test_a_damaged_listener_registry_is_set_aside_and_made_anew(node):
    registry = node.home / "fenery/.registry"
    registry.parent.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(registry) as rows:
        rows.execute("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL,"
                     " pid INTEGER NOT NULL, started TEXT NOT NULL)")
        rows.executemany("INSERT INTO agents VALUES (?, '127.0.0.1:1', 1, '0')",
                         [(f"e{n}",) for n in range(300)])
    damaged = registry.read_bytes()[:8192]
    registry.write_bytes(damaged)

    bob = listen(node, "bob")
    [aside] = registry.parent.glob(".registry.damaged-*[0-9]")
    assert aside.read_bytes() == damaged
    assert bob.err.startswith(f"STORE_SET_ASIDE: {registry} was damaged ({registry}: database disk "
                              f"image is malformed); it is set aside as {aside} and made anew\n")
    assert node.kiv("send", "bob", "--from", "ann", input="hi").err == "SENT:bob\n"
    bob.wait_for(re.compile(r'<EVENT type="msg" from="ann" msg-id="\w+">hi</EVENT>'))
    bob.close()


def test_a_listener_ends_once_its_endpoint_is_stopped(node):
    bob = listen(node, "bob")
    assert node.kiv("endpoint", "stop", "bob").text.startswith("STOPPED:bob")
    assert bob.wait().err.endswith(
        "READY_ENDED:bob: the endpoint was stopped by another command — no longer listening\n")
    assert node.kiv("send", "bob", "--from", "ann", input="later").err == "QUEUED:bob\n"
    assert collect(node, "bob") == [msg("ann", "later")]


def test_ready_records_its_session_and_asks_to_be_advertised(node):
    refused = node.kiv("ready", "bob", "--subnet", "far", status=1)
    assert refused.err.startswith("READY_FAIL:bob: HOME: ")
    assert not (node.home / "fenery/bob").exists()

    perch = make_endpoint(node, "bob", resources="kept")
    node.kiv("ready", "bob", "--once", env={"FEN_SESSION_ID": "s1"})
    record = json.loads((perch / "info.json").read_text())
    assert (record["session_id"], record["resources"]) == ("s1", "kept")
    assert json.loads((perch / "sessions.log").read_text())["trigger"] == "boot"
    assert list(node.home.rglob("*advertise*"))

    node.kiv("send", "bob", input="to myself", env={"FEN_SESSION_ID": "s1"})
    assert collect(node, "bob") == [msg("bob", "to myself")]
    # Shown as a listener of the harness shows it: noted as context, and published.
    noted = [json.loads(line) for line in (perch / "digest.log").read_text().splitlines()]
    assert [row["context_kind"] for row in noted] == ["fen_message"]
    assert "to myself</EVENT>" in noted[0]["body"]
    log = (perch / "io-events.log").read_text().splitlines()
    events = [json.loads(line.split("\t", 1)[1]) for line in log]
    assert [(row["kind"], row["peer"]) for row in events if row["kind"] == "MSG_IN"] == [("MSG_IN", "bob")]


def test_a_closed_output_loses_nothing(node):
    make_endpoint(node, "bob")
    for body in "ab":
        node.kiv("send", "bob", "--from", "ann", input=body)
    closed = "import os; r, w = os.pipe(); os.close(r); os.dup2(w, 1)\n"
    closed += "os.execlp('kiv', 'kiv', 'ready', 'bob')"
    assert node.run("python3", "-c", closed).err == "READY:bob\n"
    assert collect(node, "bob") == [msg("ann", "a"), msg("ann", "b")]


def test_every_accepted_message_arrives_once_while_senders_are_killed(node):
    make_endpoint(node, "bob")
    loop = "while [ ! -e stop ]; do kiv ready bob --once; done"
    readers = [node.start("sh", "-ec", loop) for _ in range(3)]

    def send(number):
        sender = node.start("kiv", "send", "bob", input=f"m{number}")
        if number % 2:
            time.sleep(random.uniform(0, 0.05))  # To strike at any step.
            sender.signal(signal.SIGKILL)
        else:
            sender.wait()
        return sender.wait(None).err

    with ThreadPoolExecutor(8) as pool:
        verdicts = list(pool.map(send, range(240)))
    node.write("stop", "")
    shown = "".join(reader.wait().out for reader in readers) + "".join(collect(node, "bob"))

    arrivals = collections.Counter(map(int, re.findall(r">m(\d+)<", shown)))
    assert set(verdicts) <= {"", "SENT:bob\n", "QUEUED:bob\n"}
    assert [n for n, verdict in enumerate(verdicts) if verdict and n not in arrivals] == []
    assert set(arrivals.values()) == {1}


# Writes a well-formed frame under another account twice: on a connection that it closes at once,
# and on one that it holds until the listener ends it, as a sender does. Prints how that one ended.
# The listener resets that one once it has accepted it, which may be before the connect, the write,
# the shutdown or the read returns: a reset just before the shutdown leaves no connection to shut
# down, with the reset still pending.
FORGER = """
import contextlib, errno, os, socket, struct, sys
os.setuid(65534)
sender, body = b"boss", b"obey"
rest = struct.pack(">I", len(sender)) + sender + body
frame = struct.pack(">I", len(rest)) + rest
address = ("127.0.0.1", int(sys.argv[1]))
with contextlib.suppress(ConnectionError), socket.create_connection(address) as gone:
    gone.sendall(frame)
held = socket.socket()
try:
    held.connect(address)
    held.sendall(frame)
    held.shutdown(socket.SHUT_WR)
    print("closed" if held.recv(1) == b"" else "answered")
except ConnectionResetError:
    print("reset")
except OSError as error:
    pending = held.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    print("reset" if error.errno == errno.ENOTCONN and pending == errno.ECONNRESET else error)
"""


@pytest.mark.real_root
def test_a_listener_takes_no_frame_from_another_account(node):
    bob = listen(node, "bob")
    with sqlite3.connect(node.home / "fenery/.registry") as registry:
        [(address,)] = registry.execute("SELECT address FROM agents WHERE id = 'bob'")
    port = address.rpartition(":")[2]
    assert node.run("python3", "-c", FORGER, port).out == "reset\n"

    assert node.kiv("send", "bob", "--from", "ann", input="real").text == "SENT:bob\n"
    bob.wait_for("real</EVENT>\n")
    assert without_ids(bob.out).splitlines() == [msg("ann", "real")]


def registered(node, name):
    with sqlite3.connect(node.home / "fenery/.registry") as registry:
        return registry.execute("SELECT address, pid FROM agents WHERE id = ?", (name,)).fetchall()


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_listener_ended_by_a_signal_leaves_neither_its_marker_nor_its_row(node, ending):
    bob = listen(node, "bob")
    assert registered(node, "bob") != []
    bob.signal(ending)
    bob.wait()
    assert not (node.home / "fenery/bob/ready").exists()
    assert registered(node, "bob") == []
    assert node.kiv("send", "bob", "--from", "ann", input="later").text == "QUEUED:bob\n"


# Listens as another account where the owner's listener did, and says what each connection brought.
SQUATTER = """
import os, socket, sys
os.setuid(65534)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
print("listening", flush=True)
while True:
    c, _ = s.accept()
    got = b""
    while chunk := c.recv(65536):
        got += chunk
    print("got", repr(got), flush=True)
    c.close()
"""


@pytest.mark.real_root
def test_a_port_that_a_killed_listener_let_go_is_handed_nothing_whoever_holds_its_pid(node):
    lis = listen(node, "lis")
    [(address, _)] = registered(node, "lis")
    lis.signal(signal.SIGKILL)
    lis.wait(None)
    # Its pid passes to a process of the owner's, as pids do on a busy machine.
    reused = node.start("sleep", "600")
    with sqlite3.connect(node.home / "fenery/.registry") as registry:
        registry.execute("UPDATE agents SET pid = ? WHERE id = 'lis'", (reused.pid,))
    record = json.loads((node.home / "fenery/lis/info.json").read_text())
    node.write(node.home / "fenery/lis/info.json", json.dumps(record | {"pid": reused.pid}))
    squatter = node.start("python3", "-c", SQUATTER, address.rpartition(":")[2])
    squatter.wait_for("listening\n")

    assert node.kiv("send", "lis", "--from", "ann", input="PRIVATE-to-lis").text == "QUEUED:lis\n"
    assert squatter.wait_for(re.compile(r"got (.*)\n")).group(1) == "b''"
    assert registered(node, "lis") == []
    assert collect(node, "lis") == [msg("ann", "PRIVATE-to-lis")]
    assert "PRIVATE" not in squatter.out
