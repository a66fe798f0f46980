"""How a session comes to its perch: seed, listen and bind, and the frame of every verb."""

import json
import os
import signal

import pytest

from adapters import add_adapter, manifest
from harnesses import bind, io_events, record
from messaging import msg, open_access, without_ids
from testbed import wait_until

LIVE = 'host_binaries = ["dash"]\n[session.psyche_init]\ncommand = "true"\n'


def listen_once(node, *options, name="bob", **run):
    return node.kiv("api", "--adapter", "demo", "listen", name, "--once", *options, **run)


def test_an_agent_is_seeded_listens_and_is_orphaned(node):
    add_adapter(node, LIVE)
    open_access(node)
    script = "kiv api seed --pid $$ --session-id s1; (cd /; exec kiv api listen bob) & wait"
    agent = node.start("dash", "-c", script)
    agent.wait_for("READY:bob\n")
    assert "DAEMON_AUTOSTART" in agent.err and f"SEEDED:{agent.pid}\nBOUND:bob token=" in agent.err
    bob = record(node, "bob")
    expected = {"session_id": "s1", "status": "online", "adapter": "demo", "pid_role": "relay"}
    assert bob.items() >= (expected | {"parent_pid": agent.pid, "cwd": str(node.dir)}).items()

    assert node.kiv("send", "bob", "--from", "ann", input="hello").err == "SENT:bob\n"
    agent.wait_for("hello</EVENT>\n")
    assert without_ids(agent.out) == msg("ann", "hello") + "\n"

    agent.signal(signal.SIGKILL)
    agent.wait_for(f"LISTEN_ORPHAN_EXIT:bob: parent pid {agent.pid} is gone")
    wait_until(lambda: bob["pid"] not in node.pids())
    assert [event["kind"] for event in io_events(node, "bob")] == ["boot", "MSG_IN"]
    bind(node, "bob", "s2")


def test_an_orphan_ends_with_status_3_even_on_a_full_pipe(node, daemon):
    anchor = node.start("sleep", "infinity")
    os.mkfifo(node.dir / "unread")
    listen = f"kiv api --adapter demo listen bob --parent-pid {anchor.pid} --session-id s1"
    listener = node.start("sh", "-c", f"exec {listen} 1<>unread")
    listener.wait_for("READY:bob")
    node.kiv("send", "bob", input="x" * 200_000)
    anchor.signal(signal.SIGKILL)
    listener.wait(3)


def test_a_long_message_is_printed_in_parts_and_noted_once(node, daemon):
    bind(node, "bob")
    node.kiv("send", "bob", "--from", "ann", input="word\n" * 2000)
    listened = listen_once(node, "--session-id", "s1")
    assert listened.err.startswith("SID_BIND:bob: no live seed — bound from --session-id\nBOUND:")
    assert len(listened.out.splitlines()) > 1 and "status" not in record(node, "bob")
    noted = json.loads((node.home / "fenery/bob/digest.log").read_text())
    assert (noted["context_kind"], len(noted["body"])) == ("fen_message", 201)
    assert [row["peer"] for row in io_events(node, "bob") if row["kind"] == "MSG_IN"] == ["ann"]


def test_a_seed_is_used_once_and_outlives_a_refusal(node, daemon):
    me = os.getpid()
    holder = node.start("kiv", "api", "--adapter", "demo", "listen", "bob", "--session-id", "s1")
    holder.wait_for("READY:bob")
    node.kiv("api", "seed", "--pid", me, "--session-id", "s2")
    assert listen_once(node, status=1).err == "CONFLICT:bob is live under session s1\n"
    holder.close()
    listen_once(node, "--session-id", "unused")
    assert record(node, "bob")["session_id"] == "s2"
    again = listen_once(node, "--session-id", "", status=1)
    assert again.err == f"NO_SEED:{me} (no seed for this parent pid)\n"


def test_refusals_bind_nothing(node, daemon):
    dead = node.run("true").pid
    node.kiv("api", "seed", "--pid", dead, "--session-id", "s1")
    node.write("demo.toml", manifest())
    node.write("broken.toml", "[adapter]")
    stale = f"STALE_SEED:{dead} (anchor process is dead)"
    for words, line in [
        ("seed --pid 1 --session-id=", "USAGE: seed requires a non-empty --session-id"),
        ("listen ../x", "INVALID_ID:../x: "),
        ("listen bob --session-id s1", "ADAPTER_UNRESOLVED:bob: "),
        (f"--adapter demo listen bob --parent-pid {dead}", stale),
        (f"--adapter demo listen bob --parent-pid {dead} --session-id s1", stale),
        ("listen engine-room", "ER_HOSTED_PROBE:no-row sessions=0 inflight=0\nRESERVED_ID:engine-"),
        ("bind engine-room --session-id s1", "ER_HOSTED_PROBE:no-row"),
        ("bind bob", "USAGE: bind needs --set-session-id (or $FEN_SESSION_ID)"),
        ("bind bob --set-session-id= --session-id s1", "USAGE: bind needs"),
        ("--manifest absent bind bob", "MANIFEST_READ:absent: "),
        ("--manifest broken.toml bind bob", "MANIFEST_INVALID:"),
        (
            "--manifest demo.toml --adapter other:x bind bob",
            "ADAPTER_MISMATCH: --adapter other:x but manifest declares demo",
        ),
        ("--manifest demo.toml --adapter demo:x bind bob", "PROFILE_UNRESOLVED: --adapter demo:x:"),
        # Every verb reads the options that come before it.
        ("--manifest absent seal describe abcdefgh23", "MANIFEST_READ:absent: "),
        ("--manifest demo.toml --adapter other seal verify abcdefgh23", "ADAPTER_MISMATCH: "),
    ]:
        assert node.kiv("api", *words.split(), status=1).err.startswith(line), words
    assert not list(node.home.glob("fenery/*/info.json"))


@pytest.mark.parametrize(
    "options, session",
    [([], "env"), (["--session-id=b"], "b"), (["--session-id=b", "--set-session-id=a"], "a")],
)
def test_bind_takes_the_nearest_session_id(node, options, session):
    custody = node.write(node.home / "fenery/bob/resume-custody.json", "{}")
    node.kiv("api", "bind", "bob", *options, env={"FEN_SESSION_ID": "env"})
    expected = {"session_id": session, "status": "online", "pid_role": "binder"}
    assert record(node, "bob").items() >= expected.items() and not custody.exists()


def test_only_a_live_agent_is_stamped_online(node, daemon):
    add_adapter(node, LIVE)
    bound = node.kiv("api", "bind", "bob", "--session-id", "s1", "--type", "gateway")
    assert "\nBIND_ONLINE_REFUSED:bob: " in bound.err
    assert "\nLISTEN_ONLINE_REFUSED:bob: " in listen_once(node, "--session-id", "s1").err
    assert "status" not in record(node, "bob")


def test_a_stopped_daemon_stays_stopped_and_only_seeds_need_it(node, daemon):
    daemon.stop()
    bind(node, "bob")
    assert node.kiv("api", "state", "idle", "bob", "--session-id=s1").err.endswith("(gate-armed)\n")
    assert "\nSEED_FAIL:1: " in node.kiv("api", "seed", "--pid=1", "--session-id=s", status=1).err
    assert "\nBIND_IO: " in listen_once(node, status=1).err
