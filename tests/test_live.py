"""Hosted endpoints stay alive, and their psyches keep their context."""

import json
import signal

import pytest
from adapters import add_adapter
from daemons import Daemon
from harnesses import bind, io_events, record
from testbed import wait_until

ROLES = """
[session]
commune_dir = "drops"
signoff_dir = "drops"
self.command = "sh {adapter_dir}/harness {id} fresh first"
resume.command = "sh {adapter_dir}/harness {id} resumed {session_id}"
psyche_init.command = "unused"
"""
TURN = 'psyche_resume.command = "sh {adapter_dir}/turn"\n'
ECHO = 'echo_commune.command = "echo summary of {session_id}"\n'
HARNESS = """
kiv api --adapter demo bind "$1" --set-session-id "$3"
echo "$$ $2 $3" >> launches
exec sleep 600
"""


def launches(node):
    """Each as its pid, how it was started and its session."""
    return [line.split() for line in (node.dir / "launches").read_text().splitlines()]


def host(node, roles="", **options):
    """Starts a daemon that hosts bob, in the session "first"."""
    node.write("demo/harness", HARNESS)
    add_adapter(node, ROLES + roles)
    daemon = Daemon(node)
    daemon.configure(pulse_period_ms=50)
    node.kiv("endpoint", "create", "bob", "--adapter", "demo")
    del node.env["KIV_LIVEHOST_RECONCILE_DISABLE"]
    daemon.start(**options)
    node.kiv("endpoint", "start", "bob")
    wait_until(lambda: launches(node))
    return daemon


def download(node, *options, **run_options):
    proof = ["--session-id", "first"]
    return node.kiv("api", *options, "psyche-download", "bob", *proof, **run_options)


def test_a_killed_harness_turns_offline_and_a_wake_resumes_it(node):
    daemon = host(node)
    assert node.signal_pid(int(launches(node)[0][0]), signal.SIGKILL)
    wait_until(lambda: record(node, "bob")["status"] == "offline")

    # The agent program knows nothing of an id that we made up.
    ledger = node.home / "fenery/bob/sessions.log"
    row = json.loads(ledger.read_text()) | {"session_id": "0123456789abcdef"}
    ledger.write_text(ledger.read_text() + json.dumps(row) + "\n")
    node.kiv("endpoint", "wake", "bob")
    daemon.wait_for("WAKE_RESUME:bob: resuming session first under demo (pid ")
    assert wait_until(lambda: launches(node)[1:])[0][1:] == ["resumed", "first"]
    assert record(node, "bob")["status"] == "online"


def test_sessions_come_back_after_a_restart(node):
    daemon = host(node)
    daemon.stop()
    daemon.start()
    daemon.wait_for("DAEMON_RESTART_RESUME:bob: resuming session first")
    assert wait_until(lambda: launches(node)[1:])[0][1:] == ["resumed", "first"]


def test_a_new_brain_resumes_no_session_that_ended_under_this_daemon(node):
    daemon = host(node)
    brain = daemon.wait_for_brain()
    # The record still says online when the brain starts again, as it does while a stop or a rest
    # is stamping it down.
    assert node.signal_pid(brain, signal.SIGSTOP)
    assert node.signal_pid(int(launches(node)[0][0]), signal.SIGKILL)
    daemon.wait_for("SPAWN_PHASE:bob phase=row_removed")
    assert node.signal_pid(brain, signal.SIGKILL)
    daemon.wait_for_brain(1)
    daemon.wait_for("LIVENESS_RECONCILE_OFFLINE:bob")
    assert "DAEMON_RESTART_RESUME:bob" not in daemon.log
    assert len(launches(node)) == 1 and record(node, "bob")["status"] == "offline"


def test_a_dropped_brief_is_committed_and_suspending_runs_the_echo(node):
    host(node, ECHO)
    brief = "<live-context>mind</live-context><project-context>work</project-context>"
    node.write("brief", brief)
    drop = node.dir / "drops/bob-commune.md"
    drop.parent.mkdir()
    (node.dir / "brief").rename(drop)
    wait_until(lambda: any(event["kind"] == "COMMUNE" for event in io_events(node, "bob", "first")))
    assert not drop.exists()
    # What git wrote there is the owner's alone, whatever the umask.
    tracked = (node.home / "tracked").rglob("*")
    assert [path for path in tracked if not path.is_symlink() and path.lstat().st_mode & 0o077] == []
    assert node.run("git", "-C", str(node.home / "tracked/agents/bob"), "status", "-s").out == ""
    context = download(node).out
    assert "\nmind\n</live-context>\n<project-context>\n" in context
    assert context.endswith("\nwork\n</project-context>\n")

    node.kiv("endpoint", "suspend", "bob")
    wait_until(lambda: "Source: echo-commune\nsummary of first" in download(node).out)
    assert record(node, "bob")["psyche_role_absent"]["role"] == "psyche_resume"


def test_a_failing_psyche_latches_across_a_restart(node):
    node.write("demo/turn", "exit 3")
    daemon = host(node, TURN, env={"KIV_PSYCHE_TURN_STRIKE_BUDGET": "2"})
    edge = node.home / "fenery/bob/.echo-edge"
    for strike in (1, 2):
        edge.touch()
        daemon.wait_for(f"PSYCHE_TURN_FAIL:bob (turn strike {strike}/2)")
    latched = wait_until(lambda: record(node, "bob").get("psyche_host_error"))
    assert latched["reason"].startswith("psyche turn failed 2x consecutively: turn: ")

    # The new brain finds the session running, and its first strike restates the old latch.
    daemon.signal_brain(signal.SIGKILL)
    daemon.wait_for_brain(1)
    edge.touch()
    wait_until(lambda: record(node, "bob")["psyche_host_error"]["attempts"] == 2)
    assert record(node, "bob")["psyche_host_error"]["reason"] == latched["reason"]
    assert len(launches(node)) == 1

    node.write("demo/turn", "echo well")
    edge.touch()
    wait_until(lambda: "psyche_host_error" not in record(node, "bob"))


@pytest.fixture
def unhosted(node):
    """Bob is bound, and no pulse touches what he leaves."""
    add_adapter(node, ROLES + ECHO)
    bind(node, "bob", "first")
    return node.home / "fenery/bob"


def test_the_download_warns_of_what_its_context_lacks(node, unhosted):
    done = download(node, "--adapter", "demo")
    assert (done.out, done.err) == ("", "NO-CONTEXT:bob\n")

    intent = {"trigger": "pulse", "started_ms": 1, "budget_secs": 90}
    (unhosted / "commune-intent.json").write_text(json.dumps(intent))
    fault = {"reason": "r", "ts": "then", "attempts": 3, "slots": {"ingest": "disk full"}}
    (unhosted / "info.json").write_text(json.dumps(record(node, "bob") | {"psyche_host_error": fault}))
    node.write("elsewhere/drops/bob-signoff.md", "bye")
    done = download(node, "--adapter", "demo", cwd=node.dir / "elsewhere")
    assert [line.split(":")[0] for line in done.err.splitlines()] == [
        "COMMUNE_UNSPOOLED",
        "COMMUNE_NEVER_INGESTED",
    ]
    notice, opening, note, *rest = done.out.splitlines()
    assert "(disk full; 3 consecutive attempts; last at then)" in notice
    assert (opening, rest) == ("<unspooled-signoff>", ["bye", "</unspooled-signoff>"])
    assert note.endswith("elsewhere/drops/bob-signoff.md")

    node.write("drops/bob-commune.md", " late !!checkpoint!!\n")
    done = download(node, "--adapter", "demo")
    assert done.out.endswith(".\n<pending-commune>\nlate\n</pending-commune>\n")
    assert done.err == ""


def test_shutdown_saves_the_context_before_it_signs_off(node, unhosted):
    shutdown = ["shutdown", "bob", "--session-id", "first"]
    assert node.kiv("api", *shutdown).err == "SHUTDOWN:bob (non-live soft-stop)\n"
    assert not (unhosted / "ready").exists()

    done = node.kiv("api", "--adapter", "demo", *shutdown)
    assert done.err == "SHUTDOWN:bob echo_ran=true signed_off=true\n"
    assert "summary of first" in download(node).out
    assert (record(node, "bob")["status"], record(node, "bob")["rest_state"]) == (
        "offline",
        "suspended",
    )
