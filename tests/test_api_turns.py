"""What an agent's hooks call on every turn: state, polls and workers, and the gate before them."""

import json
import os
import shutil
import signal
import time

import pytest

from adapters import manifest
from harnesses import bind, io_events, record
from messaging import collect, deny, make_endpoint, msg, open_access, without_ids
from testbed import wait_until
from testbed.node import KIV
from testbed.wire import BrokerClient


def test_a_hosted_agent_binds_and_polls_each_message_once(node, daemon):
    open_access(node)
    polling = "until [ -e stop ]; do kiv api poll bob; done >>heard"
    script = f"kiv api bind bob; echo bound; ({polling}) & {polling}; wait; kiv api poll bob >>heard"
    with BrokerClient(daemon.connect()) as broker:
        session = {"endpoint": "bob", "cwd": str(node.dir), "env": {"FEN_SESSION_ID": "s1"}}
        broker.spawn("sh", "-c", script, **session)
        broker.wait_for_output("bound")
        assert record(node, "bob")["status"] == "online"
        for number in range(10):
            node.kiv("send", "bob", "--from", "ann", input=str(number))
        node.write("stop", "")
        assert broker.wait_for_exit() == 0
    heard = without_ids((node.dir / "heard").read_text()).splitlines()
    assert sorted(heard) == [msg("ann", number) for number in range(10)]
    assert [event["kind"] for event in io_events(node, "bob")] == ["boot"] + ["MSG_IN"] * 10


def test_the_gate(node, api):
    token = bind(node, "bob")
    del node.env["FEN_SESSION_ID"]
    node.write(node.home / "info.json", json.dumps(record(node, "bob")))
    before = {path: text for path, text in node.snapshot().items() if "fenery" in path.parts}
    for verb in ["state idle", "echo-gate set", "poll", "io-events --after=0", "worker-start"]:
        refusal = api(f"{verb} bob --token wrong", status=1).err
        assert refusal == "AUTH_REFUSED:bob (need --token or matching --session-id)\n"
        assert api(f"{verb} .. --session-id s1", status=1).err.startswith("INVALID_ID:..: ")
    garbled = node.kiv("api", "poll", "b\x1b[2J", "--session-id", "s1", status=1).err
    assert garbled.startswith(r"INVALID_ID:b\u{1b}[2J: ")
    assert api("poll ann", status=1).err == "NO_ENDPOINT:ann has no perch to authenticate against\n"
    assert before.items() <= node.snapshot().items() and not list(node.home.rglob(".idle"))
    assert api("state busy bob", env={"KIV_API_TOKEN": token}).err == "BUSY:bob\n"


def test_a_state_asks_for_a_look_at_the_activity(node):
    node.kiv("node", "stop")  # Else the daemon's brain takes the marker as soon as it is written.
    open_access(node)
    bind(node, "bob")
    node.kiv("api", "state", "idle", "bob", "--no-gate", env={"FEN_SESSION_ID": "s1"})
    assert (node.home / "identity/activity-flip").exists()


def test_state_keeps_the_markers(node, api):
    perch = node.home / "fenery/bob"

    def markers():
        return [name for name in [".idle", ".more-done", ".echo-edge"] if (perch / name).exists()]

    assert api("state idle bob --no-gate").err == "IDLE:bob (no-gate)\n"
    assert markers() == [".idle"]
    (perch / ".activity").write_text("idle 5")
    assert api("state idle bob").err == "IDLE:bob (gate-armed)\n"
    assert (perch / ".activity").read_text() == "idle 5"
    assert api("echo-gate set bob").err == "ECHO_GATE_SET:bob\n"
    api("state busy bob")
    assert markers() == [".more-done", ".echo-edge"]
    assert (perch / ".activity").read_text().startswith("busy 1")
    assert api("echo-gate clear bob").err == "ECHO_GATE_CLEAR:bob\n" and markers() == []

    for marker in [".idle", ".echo-edge"]:
        (perch / marker).mkdir()
    assert api("state idle bob", status=1).err.startswith("STATE_FAIL:bob: ")
    assert api("echo-gate set bob", status=1).err.startswith("ECHO_GATE_FAIL:bob: ")


def test_payloads_become_events(node, api):
    assert api("io-events bob", status=2).err.startswith("IO_EVENTS_NO_CURSOR:bob needs")
    assert api("io-events bob --session-id s1").out == ""
    node.write("answer", "done @<ann not parsed@>")
    api("state busy bob --payload-stdin", input=b"caf\xe9")
    api("state busy bob --payload-stdin --mid", input="working")
    assert api("state idle bob --payload-file answer").err == "IDLE:bob (gate-armed)\n"
    assert api("io-events bob --session-id s1").out.splitlines() == [
        "2 USER_INPUT caf\ufffd",
        "3 AGENT_OUTPUT working",
        "4 AGENT_OUTPUT done @<ann not parsed@>",
    ]
    assert [event["seq"] for event in io_events(node, "bob") if event.get("mid")] == [3]
    assert api("io-events bob --after=-1 --limit 1").out.startswith("1 boot \n… more rows")
    assert node.sh("kiv api state busy bob --payload-stdin </").err.startswith("STATE_PAYLOAD_WARN")

    for words, code in [
        ("busy --payload-stdin --payload-file answer", "STATE_PAYLOAD_AMBIGUOUS: "),
        ("busy --payload-file absent", "STATE_PAYLOAD_UNREADABLE:absent: "),
        ("idle --mid --payload-stdin", "STATE_MID_ON_IDLE: "),
        ("busy --mid", "STATE_MID_NO_PAYLOAD: "),
    ]:
        assert api(f"state {words} nobody", status=1).err.startswith(code)


def test_a_compliant_adapters_output_is_dispatched(node, api):
    make_endpoint(node, "ann")
    node.write("demo.toml", manifest("[io]\ncompliance = true"))
    report = "--manifest demo.toml state busy bob --mid --payload-stdin"
    told = api(report, input="@<ann,nobody,../x look@> and ;;open").err.splitlines()
    codes = ["BUSY", "QUEUED", "NO_PERCH", "INVALID_ID", "SEAL_BARE_MIDTURN"]
    assert [line.partition(":")[0] for line in told] == codes
    assert collect(node, "ann") == [msg("bob", "look")]
    results = (node.home / "fenery/bob/dispatch-results.jsonl").read_text().splitlines()
    assert [(row.get("target"), row["status"]) for row in map(json.loads, results)] == [
        ("ann", "delivered"),
        ("nobody", "no_perch"),
        ("../x", {"not_delivered": {"code": 1}}),
        (None, {"seal_refused": {"reason": "SEAL_BARE_MIDTURN"}}),
    ]


def test_a_tag_is_judged_as_its_endpoints_even_outside_the_session(node, daemon):
    make_endpoint(node, "ann")
    node.write(make_endpoint(node, "bob") / "api.token", "secret")
    deny(node, "ann", "bob")
    node.write("demo.toml", manifest("[io]\ncompliance = true"))
    report = "api --manifest demo.toml state idle bob --payload-stdin --token secret"
    assert "\nREFUSED:ann: " in node.kiv(*report.split(), input="@<ann look@>").err
    assert collect(node, "ann") == []


def test_a_sealed_span_goes_to_a_mint_that_is_not_waited_for(node, api):
    node.write("demo.toml", manifest("[io]\ncompliance = true"))
    program = shutil.copy(KIV, node.dir / "bin/copy")
    report = "api --manifest demo.toml state idle bob --payload-stdin"
    hook = node.start(program, *report.split())
    hook.write(" " * 2**20 + ";;ship it;;")  # More than a pipe holds, so kiv has started.
    calls = node.stand_in("copy", "cat >minted; sleep infinity")
    hook.close_input()
    hook.wait(0)
    wait_until(lambda: (node.dir / "minted").read_text() == "ship it")
    assert calls() == [["seal", "mint", "--minter", "bob", "--from-shortform"]]


def test_a_worker_lives_under_its_parent(node, api):
    started = api("worker-start bob --agent-type helper")
    assert (started.out, started.err) == ("bob-w1\n", "WORKER_STARTED:bob-w1 under bob\n")
    assert api("worker-start bob").out == "bob-w2\n"
    expected = {"state": "worker", "session_id": "s1", "agent_type": "helper"}
    assert record(node, "bob/nested/bob-w1").items() >= expected.items()

    node.kiv("send", "bob-w1", "--from", "ann", input="hi")
    refusal = api("worker-poll bob-w1 --session-id other", status=1).err
    assert refusal.startswith("AUTH_REFUSED:bob-w1 (need a matching --session-id: the parent's")
    assert without_ids(api("worker-poll bob-w1").out) == msg("ann", "hi") + "\n"
    assert api("worker-stop bob-w1").err == "WORKER_STOPPED:bob-w1\n"
    assert api("worker-stop bob-w1").err == "WORKER_STOPPED:bob-w1 (no ready marker)\n"

    long = "x" * 62
    bind(node, long)
    assert api(f"worker-start {long}", status=1).err.startswith(f"INVALID_ID:{long}-w1: ")


def test_a_turn_report_does_not_wait_for_the_daemon_that_holds_the_home(node, daemon):
    # Hooks report at every turn of their program; a daemon that holds the home is not asked
    # whether it runs, so that the reports neither wake it nor wait for one that cannot answer.
    bind(node, "bob")
    daemon.signal(signal.SIGSTOP)
    try:
        for state in ("busy", "idle"):
            began = time.monotonic()
            said = node.kiv("api", "state", state, "bob", "--session-id=s1").err
            assert said.startswith(f"{state.upper()}:bob") and "DAEMON" not in said
            assert time.monotonic() - began < 1.5
    finally:
        daemon.signal(signal.SIGCONT)
    assert node.kiv("api", "state", "busy", "bob", "--session-id=s1").err == "BUSY:bob\n"


def traced(node, *command, **options):
    """Runs a kiv command under strace: what it said, and each call that named a file (whichever
    call opened, looked up or read it) and each socket that it connected to, a line each."""
    trace = node.dir / "trace"
    calls = ["strace", "-f", "-qq", "-e", "trace=%file,connect", "-o", trace]
    said = node.run(*calls, node.dir / "bin/kiv", *command, **options)
    return said, trace.read_text()


def test_no_turn_report_nor_command_through_a_link_reads_the_machines_lock_table(node, api):
    # Whoever reads /proc/locks holds up every file lock of every process on the machine until it
    # has read it all, and hooks report at every turn of their program.
    link = node.dir / "link"
    link.symlink_to(node.home)
    # One to a home whose daemon was started through it, and so holds a name that tells a command
    # through it to look further; and one to a home whose daemon the operator has stopped.
    homes = {"link": link}
    for name, folder in ("through", "held"), ("bare", "stopped"):
        homes[name] = node.dir / name
        homes[name].symlink_to(node.dir / folder)
        (node.dir / folder).mkdir(mode=0o700)
    node.kiv("node", "start", env={"KIV_HOME": homes["through"], "FEN_SESSION_ID": None})
    node.kiv("node", "stop", env={"KIV_HOME": homes["bare"], "FEN_SESSION_ID": None})
    # And one that has moved since a daemon was started through it: each command says where that
    # daemon is, having found it.
    homes["moved"] = node.dir / "moved"
    homes["moved"].symlink_to(node.dir / "started")
    (node.dir / "started").mkdir(mode=0o700)
    (node.dir / "now").mkdir(mode=0o700)
    node.kiv("node", "start", env={"KIV_HOME": homes["moved"], "FEN_SESSION_ID": None})
    (node.dir / "moved.new").symlink_to(node.dir / "now")
    (node.dir / "moved.new").rename(homes["moved"])
    for words, home, status in [
        ("api state idle bob", None, 0),
        ("api poll bob", None, 0),
        ("api state busy bob", "link", 0),
        ("node status", "link", 0),
        ("send bob --from ann", "link", 0),
        # Bob has no perch in the other two.
        ("api state busy bob", "through", 1),
        ("node status", "through", 0),
        ("api state busy bob", "bare", 1),
        ("node status", "bare", 0),
        ("api state busy bob", "moved", 1),
        ("node status", "moved", 0),
    ]:
        env = {"KIV_HOME": homes[home]} if home else {}
        said, trace = traced(node, *words.split(), env=env, input="hi", status=status)
        assert "/daemon.pid" in trace and "/proc/locks" not in trace, (words, home)
        # Found once for the whole command, from the one process that holds the link's name;
        # where the path leads to its daemon, or none took the name, nothing is asked of one.
        moved = home == "moved"
        assert ("DAEMON_ELSEWHERE" in said.err, trace.count("daemon-through-")) == (moved, moved)
    node.kiv("node", "stop", env={"KIV_HOME": homes["through"], "FEN_SESSION_ID": None})
    node.kiv("node", "stop", env={"KIV_HOME": node.dir / "started", "FEN_SESSION_ID": None})


def test_a_turn_report_asks_whether_the_daemon_runs_only_where_none_holds_the_home_here(node, api):
    # The daemon that daemon.pid names is known by the lock that it holds: a pid that a file
    # records proves nothing alone, as it may name a process long gone or one given the pid since.
    stranger = node.start("sleep", "600")
    gone = node.run("true").pid
    written = (node.home / "daemon.pid").read_text()
    for recorded, asks in [(written, False), (stranger.pid, True), (gone, True), (None, True)]:
        if recorded is None:
            (node.home / "daemon.pid").unlink()
        else:
            (node.home / "daemon.pid").write_text(str(recorded))
        said, trace = traced(node, "api", "state", "busy", "bob")
        assert (said.err, "connect(" in trace) == ("BUSY:bob\n", asks), recorded


def test_a_turn_report_beside_a_daemon_in_another_network_namespace_says_so_and_starts_none(node):
    # Its sockets do not answer here: a daemon started here would only give way to it.
    node.run("unshare", "--net", "kiv", "node", "start")
    daemon = int((node.home / "daemon.pid").read_text())
    bind(node, "bob")
    said, trace = traced(node, "api", "state", "busy", "bob", env={"FEN_SESSION_ID": "s1"})
    assert said.err == f"DAEMON_START_WARN: the daemon of this home (pid {daemon}) listens in " \
        "another network namespace, where it was started, so its sockets do not answer here; run " \
        "the command in that namespace, or `kiv node stop` it from here\nBUSY:bob\n"
    assert "/proc/locks" not in trace


@pytest.mark.real_root
def test_a_turn_report_does_not_wait_for_a_daemon_that_gave_up_root_as_it_started(node):
    # Such a daemon's descriptors are root's to read, as the kernel keeps what it opened as root
    # from its account: that it holds the home is told by its lock.
    node.copy_kiv()
    node.run("chown", "-R", "2:2", node.home)
    node.start("kiv", "node", "run", env={"SUDO_UID": 2, "SUDO_GID": 2, "SUDO_USER": "bin"})
    pid_file = node.home / "daemon.pid"
    wait_until(lambda: pid_file.exists() and pid_file.read_text())
    daemon = int(pid_file.read_text())
    assert os.stat(f"/proc/{daemon}/fd").st_uid == 0
    as_bin = ["setpriv", "--reuid=2", "--regid=2", "--clear-groups", "kiv"]
    os.kill(daemon, signal.SIGSTOP)
    try:
        said = node.run(*as_bin, "api", "state", "busy", "bob", status=1).err
    finally:
        os.kill(daemon, signal.SIGCONT)
    assert said == "NO_ENDPOINT:bob has no perch to authenticate against\n"
    # Nor does a command through a link look for it in the machine's lock table.
    link = node.dir / "link"
    link.symlink_to(node.home)
    trace = node.home / "trace"
    strace = ["strace", "-f", "-qq", "-e", "trace=%file", "-o", trace]
    node.run(*as_bin[:-1], *strace, node.dir / "bin/kiv", "api", "state", "busy", "bob",
             env={"KIV_HOME": link}, status=1)
    assert "/daemon.pid" in trace.read_text() and "/proc/locks" not in trace.read_text()
