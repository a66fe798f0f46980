"""Bringing endpoints up and down: start, resume, go, suspend, wake, shutdown and stop."""

import os
import re
import shutil
import signal
import urllib.request
from pathlib import Path

import pytest
from adapters import add_adapter
from daemons import Daemon
from endpoints import (
    BASH_ADAPTER,
    PROJECT,
    ask_shell,
    create_shell,
    detach,
    endpoint,
    launched_pid,
    start_shell,
    wait_online,
)
from harnesses import bind, record
from messaging import make_endpoint, open_access
from subnets import form_subnet
from testbed import is_running, wait_until

NEVER_BINDS = '[session.self]\ncommand = "sleep 600"'


def test_a_shell_from_create_to_purge(node):
    create_shell(node, "bob")
    assert not (node.home / "daemon.pid").exists()
    terminal = node.terminal("kiv", "go", "bob")
    shell = int(ask_shell(terminal, "$$"))
    terminal.type("kiv whoami\r")
    terminal.wait_for("SELF: bob  live_agent  ready=true alive=true")
    detach(terminal)
    assert b"WOKE" not in terminal.raw  # It never rested: its first go starts it.

    assert "QUEUED:bob" in node.kiv("send", "bob", "--from", "amy", input="touch typed").err
    terminal = node.terminal("kiv", "rc", "bob")
    assert ask_shell(terminal, "$$") == str(shell)
    detach(terminal)

    session = record(node, "bob")["session_id"]
    assert endpoint(node, "stop", "bob") == "STOPPED:bob\n"
    wait_until(lambda: not is_running(shell), "the shell to end")
    assert node.kiv("endpoint", "rename", "bob", "eve").out == "RENAMED:eve\n"

    resumed = endpoint(node, "resume", "eve")
    assert f"session={session} " in resumed and "ER_LAUNCH_PHASE" not in resumed
    wait_online(node, "eve")
    assert record(node, "eve")["rest_state"] == "active"
    assert ">touch typed<" in node.kiv("api", "poll", "eve", "--session-id", session).out
    assert not (node.dir / "typed").exists()

    assert "is online" in endpoint(node, "purge", "eve", "--yes", status=1)
    assert endpoint(node, "purge", "eve", "--force", input="y\n").endswith("PURGED:eve\n")
    assert not (node.home / "fenery/eve").exists()


def test_a_new_endpoint_rests_only_once_a_program_of_its_has_run(node):
    del node.env["KIV_LIVEHOST_RECONCILE_DISABLE"]
    daemon = Daemon(node)
    daemon.start()
    create_shell(node, "bob")
    # Carol's program is gone: each pass takes her offline, and her lines count the passes. The
    # second began after the first, which saw bob, had ended.
    for passes in (1, 2):
        make_endpoint(node, "carol", status="online", controllable=True)
        wait_until(lambda: daemon.log.count("LIVENESS_RECONCILE_OFFLINE:carol") == passes,
                   f"pass {passes}")
    assert "LIVENESS_RECONCILE_OFFLINE:bob" not in daemon.log
    assert record(node, "bob")["status"] == "unbound" and "rest_state" not in record(node, "bob")
    terminal = node.terminal("kiv", "go", "bob")
    shell = int(ask_shell(terminal, "$$"))
    detach(terminal)
    assert b"WOKE" not in terminal.raw

    # Its shell was killed under it: that pass lets it rest, and the next go wakes it.
    assert node.signal_pid(shell, signal.SIGKILL)
    daemon.wait_for("LIVENESS_RECONCILE_OFFLINE:bob")
    assert record(node, "bob")["rest_state"] == "suspended"
    terminal = node.terminal("kiv", "go", "bob")
    assert int(ask_shell(terminal, "$$")) != shell
    detach(terminal)
    assert b"WOKE:bob (Suspended -> Active)" in terminal.raw


def test_the_first_go_starts_the_program_at_the_size_of_its_terminal(node):
    """Its first screen is painted once: started at another size, a program draws it again once the
    attachment resizes it, and a resize to the size that it has would repaint it."""
    host = 'echo "started at $(stty size)"\n' + (BASH_ADAPTER / "host").read_text()
    node.write("wide/host", host)
    node.write("wide/manifest.toml", (BASH_ADAPTER / "manifest.toml").read_text())
    node.kiv("adapter", "add", "./wide")
    open_access(node)
    endpoint(node, "create", "bob", "--adapter", "bash")
    terminal = node.terminal("kiv", "go", "bob", rows=40, columns=120)
    assert ask_shell(terminal, "$LINES $COLUMNS") == "40 120"
    assert terminal.raw.count(b"started at") == 1 and b"started at 40 120" in terminal.raw
    # Whoever joins at that same size, while it is driven or after, is still given the screen.
    terminal.type('echo "still ""here"\r')
    terminal.wait_for("still here")
    viewer = node.terminal("kiv", "rc", "bob", "--view", rows=40, columns=120)
    viewer.wait_for("still here")
    detach(viewer)
    detach(terminal)
    again = node.terminal("kiv", "go", "bob", rows=40, columns=120)
    again.wait_for("still here")
    detach(again)


def test_go_wakes_and_resumes_a_stopped_endpoint_in_its_folder(node):
    node.write("project/file", "")
    start_shell(node, "bob", "--cwd", "project")
    session = record(node, "bob")["session_id"]
    endpoint(node, "stop", "bob")

    terminal = node.terminal("kiv", "go", "bob")
    assert ask_shell(terminal, "$FEN_SESSION_ID $PWD") == f"{session} {node.dir}/project"
    assert b"WOKE:bob (Suspended -> Active)" in terminal.raw


def test_go_without_a_terminal_says_there_was_none(node):
    start_shell(node, "bob")
    told = node.kiv("go", "bob", input="").out
    assert "[detached — 'bob' still running; standard input is not a terminal, so there was no " in told


def test_go_asks_before_it_takes_the_controls(node):
    start_shell(node, "bob")
    first = node.terminal("kiv", "go", "bob")
    wait_until(lambda: record(node, "bob").get("controlled"))

    piped = node.kiv("go", "bob", input="y\n", status=1).err
    assert piped.startswith("GO_CONTROLLED:bob") and "\nGO_CANCELLED:bob" in piped
    for answer in "Yes", " y ":
        second = node.terminal("kiv", "go", "bob", columns=120)
        second.wait_for("take control? [y/N]:")
        assert "'bob' is being driven (currently driven from another window on this machine)" in (
            second.text.replace("\n", ""))
        second.type(f"{answer}\r")
        if answer == "Yes":
            second.wait_for("GO_CANCELLED:bob")
            assert is_running(first.pid)
    assert ask_shell(second, "$KIV_ENDPOINT_ID") == "bob"
    first.wait()


def test_a_live_session_is_never_doubled(node):
    start_shell(node, "bob")
    conflict = endpoint(node, "start", "bob", status=1)
    assert conflict.startswith("ENDPOINT_CREATE_CONFLICT:bob")
    assert "kiv endpoint resume bob" in conflict
    assert endpoint(node, "resume", "bob").startswith("ENDPOINT_ALREADY_LIVE:bob")


def test_nothing_is_brought_up_while_an_operators_stop_stands(node):
    create_shell(node, "bob")
    node.kiv("node", "stop")
    for verb in ("endpoint", "start"), ("go",):
        said = node.kiv(*verb, "bob", input="", status=1).err
        assert said.startswith("DAEMON_START_DECLINED: daemon stopped by operator")
        assert said.endswith(
            "ENDPOINT_RUN_DAEMON_FAIL:bob: the daemon was stopped by the operator — nothing was "
            "started\n"
        )
        assert "Connection refused" not in said and "ER_LAUNCH_PHASE" not in said
    assert not node.pids()


# Runs a command with its standard error on a full pipe, so that its first line there blocks it,
# until a file is there.
HELD_AT_ITS_FIRST_LINE = """
import fcntl, os, subprocess, sys, time
gate, *argv = sys.argv[1:]
out, into = os.pipe()
fcntl.fcntl(into, fcntl.F_SETPIPE_SZ, 4096)
os.set_blocking(into, False)
try:
    while True:
        os.write(into, b"-" * 4096)
except BlockingIOError:
    pass
os.set_blocking(into, True)
child = subprocess.Popen(argv, stderr=into)
os.close(into)
while not os.path.exists(gate):
    time.sleep(0.01)
said = b""
while chunk := os.read(out, 65536):
    said += chunk
sys.stderr.buffer.write(said.lstrip(b"-"))
sys.exit(child.wait())
"""


@pytest.mark.parametrize("still_listed", [False, True], ids=["reaped", "still-listed"])
def test_go_says_when_the_program_ends_before_it_can_be_attached(node, still_listed):
    if still_listed:
        # The row of the ended program stays in the table: go finds it listed, however fast it is.
        node.env["KIV_TEST_EXIT_WAITER_SUPPRESSED"] = "1"
    told = node.dir / "program.pid"
    program = node.write("program.sh", f"echo $$ >{told}\nexit 3\n")
    add_adapter(node, f'[session.self]\ncommand = "sh {program}"')
    endpoint(node, "create", "bob", "--adapter", "demo")
    Daemon(node).start()
    # Go is held at the line that names the launched program, until that program has ended.
    held = node.write("held.py", HELD_AT_ITS_FIRST_LINE)
    go = node.start("python3", held, node.dir / "go-on", "kiv", "go", "bob", input="")
    wait_until(lambda: told.exists() and told.read_text().strip(), "the program to start")
    program = int(told.read_text())
    wait_until(lambda: not is_running(program), "the program to end")
    (node.dir / "go-on").touch()
    said = go.wait(1).err
    assert f"ENDPOINT_RUN_ENDED:bob: its program (pid {program}) " in said
    assert "check the command of the 'demo' adapter's [session.self]" in said


def test_start_remembers_its_options_only_when_it_succeeds(node):
    add_adapter(node, NEVER_BINDS)
    add_adapter(node, name="empty")
    endpoint(node, "create", "bob", "--adapter", "demo")
    endpoint(node, "stop", "bob")
    stopped = record(node, "bob")

    failure = endpoint(node, "start", "bob", "--adapter", "empty", "--cwd", "demo", status=1)
    assert "ENDPOINT_RUN_FAIL:bob: adapter 'empty' declares no [session.self]" in failure
    assert record(node, "bob") == stopped

    pid = launched_pid(endpoint(node, "start", "bob", "--cwd", "demo"))
    assert os.readlink(f"/proc/{pid}/cwd") == record(node, "bob")["cwd"] == str(node.dir / "demo")


def test_a_start_that_does_not_attach_leaves_nobody_in_control(node):
    # The launch controls the session until it lets go, a moment before it exits.
    add_adapter(node, NEVER_BINDS)
    endpoint(node, "create", "bob", "--adapter", "demo")
    for _ in range(4):
        endpoint(node, "start", "bob")
        assert record(node, "bob")["controlled"] is False
        endpoint(node, "stop", "bob")


def test_a_provisional_session_is_not_resumed(node):
    add_adapter(node, NEVER_BINDS)
    bind(node, "bob", "0123456789abcdef")
    assert endpoint(node, "resume", "bob").startswith("RESUME_NO_HARNESS_SESSION:bob")
    endpoint(node, "stop", "bob")
    bind(node, "bob", "reported")
    bind(node, "bob", "fedcba9876543210")
    assert " session=reported " in endpoint(node, "resume", "bob")


def test_a_session_that_never_bound_is_not_orphaned(node):
    form_subnet(node)
    add_adapter(node, NEVER_BINDS)
    endpoint(node, "create", "bob")
    pid = launched_pid(endpoint(node, "start", "bob"))

    assert "is online" in endpoint(node, "purge", "bob", "--yes", status=1)
    assert "perch is live" in endpoint(node, "rename", "bob", "eve", status=1)
    fork = ["fork", "bob", "eve", "--subnet", "home", "--delete-source"]
    assert endpoint(node, *fork, status=1).startswith("SOURCE_ONLINE:bob")
    assert not (node.home / "fenery/eve").exists()

    assert endpoint(node, "stop", "bob") == "STOPPED:bob (no ready marker)\n"
    assert not is_running(pid)


def test_suspend_wake_and_shutdown(node):
    pid = start_shell(node, "bob")
    for verb, verdict in [
        ("suspend", "SUSPENDED:bob (Active -> Suspended)"),
        ("suspend", "NO_EDGE:bob (already in the target state)"),
        ("wake", "WOKE:bob (Suspended -> Active)"),
        ("shutdown", "SHUTDOWN:bob (Active -> Suspended)"),
    ]:
        assert endpoint(node, verb, "bob") == verdict + "\n"
    assert not is_running(pid)
    assert record(node, "bob")["status"] == "offline"


def test_shutdown_does_not_stamp_an_endpoint_that_the_daemon_never_hosted(node):
    make_endpoint(node, "bob", status="online")
    assert endpoint(node, "shutdown", env={"KIV_AGENT_ID": "bob"}).startswith("SHUTDOWN:bob")
    assert record(node, "bob")["status"] == "online"


def test_auto_start(node):
    create_shell(node, "bob")
    assert endpoint(node, "auto-start", "bob") == "ENDPOINT_AUTOSTART_SAVED:bob adapter=bash\n"
    assert endpoint(node, "auto-start", "bob").endswith(" (replaced prior entry)\n")
    daemon = Daemon(node).start()
    wait_online(node, "bob")
    assert endpoint(node, "auto-start", "bob", "--off") == "ENDPOINT_AUTOSTART_CLEARED:bob\n"
    assert endpoint(node, "auto-start", "bob", "--off").startswith("ENDPOINT_AUTOSTART_NOT_SET")

    daemon.configure(startup_endpoints=[{"id": "engine-room", "adapter": "bash"}])
    assert "CLEARED" in endpoint(node, "auto-start", "engine-room", "--off")


@pytest.fixture
def quickstart(node):
    node.env["KIV_UNDER_TEST"] = node.sh("command -v kiv").out.strip()
    return PROJECT / "scripts/quickstart"


def test_quickstart_shows_a_message_however_often_it_runs(node, quickstart):
    umask = os.umask(0o022)
    try:
        for afterwards in ["whoami"], ["node", "stop", "--force"], ["whoami"]:
            done = node.run(quickstart)
            assert "QUEUED:quickstart" in done.err
            assert done.out.count(">hello from quickstart<") == 1
            node.kiv(*afterwards, status=None)
    finally:
        os.umask(umask)
    # And the manual is there for `kiv docs`, its owner's alone as the rest of the home is.
    with node.network(), urllib.request.urlopen(node.kiv("docs", "url").out.strip()) as page:
        assert b"The kiv manual" in page.read()
    assert not (node.home / "docs.new").exists()
    manual = [node.home / "docs", *(node.home / "docs").rglob("*")]
    assert {path.stat().st_mode & 0o077 for path in manual} == {0}


def test_quickstart_puts_kiv_on_the_path(node, quickstart):
    built = Path(node.env["KIV_UNDER_TEST"])
    without_kiv = node.env["PATH"].split(":", 1)[1]
    placed = node.dir / ".local/bin/kiv"
    told = node.run(quickstart, env={"PATH": without_kiv}).err
    assert placed.read_bytes() == built.read_bytes()
    assert told.startswith(f"quickstart: put kiv on your PATH, as {placed}\n")
    assert told.endswith(f"To enter it: {placed} go quickstart\n")
    # The line that it gives for a PATH without the folder is one to run as it stands.
    line = re.search(r"not on this shell's PATH yet: run  (.+?)  \(", told)[1]
    node.sh(f'{line} && [ "$(command -v kiv)" = "{placed}" ]', env={"PATH": without_kiv})
    # Once the copy is on PATH, quickstart has nothing more to say of it.
    told = node.run(quickstart, env={"PATH": f"{placed.parent}:{without_kiv}"}).err
    assert "put kiv" not in told and told.endswith("To enter it: kiv go quickstart\n")


def test_quickstart_leaves_a_terminal_in_a_shell(node, quickstart):
    terminal = node.terminal(quickstart)
    terminal.wait_for("ctrl-b and then d to detach")
    assert ask_shell(terminal, "$KIV_ENDPOINT_ID") == "quickstart"
    detach(terminal)
    terminal.wait_for("To enter it again: kiv go quickstart")


def test_without_sudo_the_missing_packages_are_named_with_the_line_that_installs_them(node):
    """For an account that is not root, on a machine with no sudo."""
    node.write("scripts/packages.txt", "[build]\ngit\nno-such-package-here\n")
    shutil.copy(PROJECT / "scripts/install-packages", node.dir / "scripts")
    tools = node.dir / "tools"
    tools.mkdir()
    for tool in "awk", "bash", "comm", "dirname", "dpkg-query", "sed", "sort":
        (tools / tool).symlink_to(shutil.which(tool))
    told = node.run(node.dir / "scripts/install-packages", "build", root=False,
                    env={"PATH": str(tools)}, status=1).err
    assert told == (
        "Missing: no-such-package-here. There is no sudo here to install them; as root, run:\n"
        "  apt-get install --no-install-recommends no-such-package-here\n"
    )

