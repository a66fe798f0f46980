"""`kiv node`: the life of the daemon and of its brain."""

import ctypes
import errno
import fcntl
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import struct
from pathlib import Path

import pytest

from adapters import add_adapter
from daemons import ROLES, Daemon, hashed_tag, socket_name
from endpoints import start_shell
from messaging import make_endpoint
from testbed import KIV, is_running, wait_until
from testbed.wire import BrokerClient

HARNESS = '[session.self]\ncommand = "sleep 600"\n'

# Runs a program as another account, which has no group of ours.
OTHER_ACCOUNT = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# Runs a program as the owner of a state home, an ordinary account.
OWNER = ["setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"]


def kivs(node, verb):
    """The pids of the node's `kiv daemon <verb>` processes.

    A child that such a process is starting bears its command line until it execs: it is no
    second daemon or brain, so a process whose parent runs the same verb is left out."""

    def runs_verb(pid):
        try:
            return Path(f"/proc/{pid}/cmdline").read_text().split("\0")[1:3] == ["daemon", verb]
        except OSError:
            return False

    def parent(pid):
        try:
            return int(Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[1])
        except (OSError, IndexError, ValueError):
            return None

    running = {pid for pid in node.pids() if runs_verb(pid)}
    return sorted(pid for pid in running if parent(pid) not in running)


def host(node, *ids):
    """Starts a daemon with these startup endpoints. Returns it and their sessions' pids."""
    add_adapter(node, HARNESS)
    daemon = Daemon(node)
    daemon.configure(startup_endpoints=[{"id": id, "adapter": "demo"} for id in ids])
    daemon.start()
    started = (re.compile(rf"ENDPOINT_AUTOSTART:{id} .* pid=(\d+) ") for id in ids)
    return daemon, [int(daemon.wait_for(line)[1]) for line in started]


def environment(pid):
    """The variables that the process was started with."""
    pairs = Path(f"/proc/{pid}/environ").read_bytes().decode().split("\0")
    return dict(pair.split("=", 1) for pair in pairs if pair)


def test_start_status_and_stop(node):
    alone = (
        "managed-by: manual (no registered service)\n"
        "subnets: (none — this node is standalone)\n"
        "local endpoints: (none)\n"
    )
    assert node.kiv("node").out == "daemon: not running\n" + alone
    assert node.kiv("node", "refresh", status=1).err.startswith("DAEMON_NOT_RUNNING: nothing")
    assert not node.pids()

    assert node.kiv("node", "start").err == "DAEMON_STARTED\n"
    assert node.kiv("daemon", "start").err == "DAEMON_ALREADY_RUNNING\n"
    daemon = Daemon(node)
    brain = daemon.wait_for_brain()
    view = node.kiv("node", "status").out
    assert view.startswith(f"daemon: running (pid {daemon.pid})\n") and view.endswith(alone)
    assert view.count("(matches installed)") == 2
    status = node.kiv("node", "--json").json()
    assert (status["pid"], status["coordinator_stale"]) == (str(daemon.pid), False)
    wait_until(lambda: "project index: fresh" in node.kiv("node").out)

    assert node.kiv("node", "stop").err == "DAEMON_STOPPED\n"
    assert not is_running(brain)
    wait_until(lambda: not node.pids())
    assert f"not running\ndaemon.pid records {daemon.pid}, not verified\n" in node.kiv("node").out
    assert node.kiv("node", "stop").err == "DAEMON_NOT_RUNNING (already stopped)\n"


def test_an_operators_stop_stands_until_a_start(node, daemon):
    marker = node.home / "daemon-stop.inhibit"
    daemon.stop()
    assert marker.exists()

    node.start("kiv", "node", "run")
    daemon.wait_for_brain()
    assert marker.exists()
    assert node.kiv("node", "start").err == "DAEMON_ALREADY_RUNNING\n"
    assert not marker.exists()


def test_twenty_racing_starts_make_one_daemon(node):
    starts = [node.start("kiv", "node", "start") for _ in range(20)]
    verdicts = sorted(start.wait().err for start in starts)

    assert verdicts == ["DAEMON_ALREADY_RUNNING\n"] * 19 + ["DAEMON_STARTED\n"]
    daemon = Daemon(node)
    brain = daemon.wait_for_brain()
    assert (kivs(node, "run"), kivs(node, "brain")) == ([daemon.pid], [brain])
    assert "DAEMON_EXIT" not in daemon.log


def test_a_second_daemon_changes_nothing(node, daemon):
    first = daemon.pid
    attachments = node.write(node.home / "identity/attachment.json", '{"detached": ["lab"]}')

    node.kiv("node", "run", status=1)

    assert "DAEMON_EXIT: another daemon holds this state home" in daemon.log
    assert (daemon.pid, daemon.log.count("BRAIN_UP")) == (first, 1)
    assert "lab" in attachments.read_text()


def test_a_home_reached_another_way_finds_its_daemon(node, daemon):
    # The names of the sockets are in the home, however its path is spelled.
    other_way = {"KIV_HOME": node.dir / "link"}
    other_way["KIV_HOME"].symlink_to(node.home)
    assert node.kiv("node", "start", env=other_way).err == "DAEMON_ALREADY_RUNNING\n"
    assert node.kiv("node", "status", env=other_way).out.startswith(
        f"daemon: running (pid {daemon.pid})\n")
    assert node.kiv("node", "stop", env=other_way).err == "DAEMON_STOPPED\n"
    assert kivs(node, "run") == []


def test_a_daemon_in_another_network_namespace_is_stopped_from_outside_it(node):
    add_adapter(node, HARNESS)
    daemon = Daemon(node)
    daemon.configure(startup_endpoints=[{"id": "ann", "adapter": "demo"}])
    node.run("unshare", "--net", "kiv", "node", "start")
    session = int(daemon.wait_for(re.compile(r"ENDPOINT_AUTOSTART:ann .* pid=(\d+) "))[1])
    brain, first = daemon.wait_for_brain(), daemon.pid
    elsewhere = f"the daemon of this home (pid {first}) listens in another network namespace"
    assert node.kiv("node").out.startswith(f"daemon: running (pid {first}) in another network")
    shown = node.kiv("--json", "node", "status").json()
    assert (shown["running"], shown["pid"], shown["out_of_reach"]) == (True, str(first), True)
    assert elsewhere in node.kiv("node", "start", status=1).err

    # The pid file alone proves nothing: a process that it names is signalled only if it holds
    # the home's lock.
    stranger = node.start("sleep", "600")
    (node.home / "daemon.pid").write_text(str(stranger.pid))
    said = node.kiv("node", "stop", status=1).err
    assert "holds" in said and "daemon.pid does not name it, so nothing was stopped" in said
    assert is_running(stranger.pid) and is_running(first)

    (node.home / "daemon.pid").write_text(str(first))
    # Its sessions cannot be counted from here, so a stop that kills them must be forced.
    said = node.kiv("node", "stop", status=3).err
    assert said == f"DAEMON_STOP_REFUSED: the daemon of this home (pid {first}) does not answer " \
        "here, so it cannot be asked which live sessions stopping would kill. Re-run with `kiv " \
        "node stop --force` to stop it anyway — they come back on the next `kiv node start` — " \
        "or leave the daemon running.\n"
    assert is_running(first) and is_running(session)
    said = node.kiv("node", "stop", "--force").err
    assert said == f"DAEMON_OUT_OF_REACH: {elsewhere}, where it was started, so its sockets do " \
        "not answer here — stopping it by signal\nDAEMON_STOPPED\n"
    assert not is_running(brain) and kivs(node, "run") == []
    wait_until(lambda: not is_running(session))
    assert node.kiv("node", "stop").err == "DAEMON_NOT_RUNNING (already stopped)\n"
    assert is_running(stranger.pid)


def test_a_daemon_waits_for_one_that_is_on_its_way_out(node):
    daemon = Daemon(node)
    with open(node.home / "daemon.lock", "w") as claim:
        fcntl.flock(claim, fcntl.LOCK_EX)
        successor = node.start("kiv", "node", "run")
        wait_until(lambda: daemon.log)
        assert "not running" in node.kiv("node").out
    daemon.wait_for_brain()
    assert daemon.pid == successor.pid


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_stops_it_in_order(node, number):
    run = node.start("kiv", "node", "run", "--detached")
    brain = Daemon(node).wait_for_brain()
    run.signal(number)
    run.wait(0)
    assert not is_running(brain)
    assert not (node.home / "daemon-stop.inhibit").exists()


def test_sessions_outlive_a_refresh_and_a_killed_brain(node):
    daemon, [session] = host(node, "bob")

    assert node.kiv("node", "refresh").out.startswith("Daemon coordinator restarted in place")
    daemon.signal_brain(signal.SIGKILL, generation=1)
    brain = daemon.wait_for_brain(generation=2)

    reasons = re.findall(r"BRAIN_UP: .* start-reason (\w+)", daemon.log)
    assert reasons == ["cold", "update", "crash"]
    assert "BRAIN_EXIT: brain child exited (signal: 9 (SIGKILL)) — respawning" in daemon.log
    assert "BRAIN_RESUMED: re-established 1 session cursor(s): [" in daemon.log
    assert is_running(session) and kivs(node, "brain") == [brain]


def test_the_brain_keeps_its_ready_file(node, daemon):
    ready = node.home / "brain.ready"
    ready.unlink()
    brain = daemon.wait_for_brain()
    digest = hashlib.sha256(KIV.read_bytes()).hexdigest()
    assert ready.read_text() == f'{{"pid":{brain},"generation":0,"exe_hash":"{digest}"}}'


def test_a_killed_daemon_leaves_nothing_behind_and_can_be_started_again(node):
    daemon, _ = host(node, "bob")
    daemon.signal(signal.SIGKILL)
    wait_until(lambda: not node.pids())
    assert "BRAIN_BROKER_LOST: " in daemon.log
    daemon.start()


# Binds each name given and answers whoever connects as a daemon's seed socket would a ping.
SQUATTER = """
import fcntl, json, socket, sys, threading
def answer(listener):
    pong = json.dumps({"protocol_version": 1, "kind": "pong", "payload": {}}).encode()
    while True:
        conn, _ = listener.accept()
        try:
            conn.sendall(len(pong).to_bytes(4, "big") + pong)
        except OSError:
            pass
        threading.Thread(target=conn.recv, args=(65536,), daemon=True).start()
lock = None
for name in sys.argv[1:]:
    if name.startswith("/"):  # A daemon's lock, to hold as a running one does.
        lock = open(name, "a")
        fcntl.flock(lock, fcntl.LOCK_EX)
        continue
    listener = socket.socket(socket.AF_UNIX)
    listener.bind("\\0" + name)
    listener.listen()
    threading.Thread(target=answer, args=(listener,), daemon=True).start()
print("bound", flush=True)
threading.Event().wait()
"""


@pytest.mark.real_root
@pytest.mark.parametrize("root", [False, True], ids=["its own account", "root"])
def test_another_account_that_takes_the_names_first_keeps_no_daemon_from_starting(node, root):
    # Root's commands check who answers as the account's own do.
    mine = {"root": root}
    daemon = Daemon(node).start(**mine)
    stale = daemon.tag
    daemon.signal(signal.SIGKILL)
    wait_until(lambda: not node.pids(), "the daemon and its brain to end")
    # The names that the last daemon had, and those made from the home's path.
    names = [socket_name(role, tag) for role in ROLES for tag in (stale, hashed_tag(node.home))]
    # A killed process's threads leave its namespaces before its last descriptors are closed, and
    # a socket keeps its name until then.
    listed = lambda: Path(f"/proc/{node.pid}/net/unix").read_text()
    wait_until(lambda: not any(f"@{name}" in listed() for name in names), "the names to be let go")
    squatter = node.start(*OTHER_ACCOUNT, "python3", "-c", SQUATTER, *names)
    squatter.wait_for("bound")

    # The killed daemon's tag is left: the start waits past the squatter for the new one.
    assert node.kiv("node", "start", **mine).err == "DAEMON_STARTED\n"
    assert daemon.tag != stale
    assert node.kiv("node", "status", **mine).out.startswith(f"daemon: running (pid {daemon.pid})")
    daemon.wait_for_brain()
    assert "DAEMON_EXIT" not in daemon.log

    # After a stop no tag is left: the names made from the path are the squatter's.
    assert node.kiv("node", "stop", **mine).err == "DAEMON_STOPPED\n"
    assert not (node.home / "daemon.tag").exists()
    assert node.kiv("node", "status", **mine).out.startswith("daemon: not running\n")
    assert node.kiv("node", "start", **mine).err == "DAEMON_STARTED\n"
    daemon.wait_for_brain()


def test_each_daemon_names_its_sockets_afresh_and_keeps_them_while_its_brain_restarts(node, daemon):
    tag = daemon.tag
    assert tag != hashed_tag(node.home)
    assert (node.home / "daemon.tag").stat().st_mode & 0o777 == 0o600
    listed = Path(f"/proc/{node.pid}/net/unix").read_text()
    assert all(f"@{socket_name(role, tag)}" in listed for role in ROLES)

    node.kiv("node", "refresh")
    daemon.wait_for_brain(generation=1)
    assert daemon.tag == tag
    # A brain that dies is respawned by the daemon, and the new one finds the same names.
    daemon.signal_brain(signal.SIGKILL)
    wait_until(lambda: "BRAIN_RESTART: supervised respawn" in daemon.log, "the brain's respawn")
    daemon.wait_for_brain(generation=1)
    assert daemon.tag == tag

    node.kiv("node", "stop")
    assert not (node.home / "daemon.tag").exists()
    daemon.start()
    assert daemon.tag != tag


def test_a_daemon_that_cannot_publish_its_names_does_not_run_on_out_of_reach(node):
    (node.home / "daemon.tag").mkdir()
    failure = node.kiv("node", "start", status=1).err
    assert failure == "DAEMON_START_FAIL: daemon did not come up within the start window\n"
    assert "DAEMON_EXIT: cannot publish the sockets' tag: " in Daemon(node).log
    assert not node.pids()


@pytest.mark.real_root
def test_a_start_that_cannot_run_the_executable_names_it(node):
    # A root run acts for bin, who cannot enter the folder of the executable that root ran.
    (node.etc / "kiv-core").mkdir(exist_ok=True)
    (node.etc / "kiv-core/default-user").write_text("bin\n")
    locked = node.dir / "locked"
    locked.mkdir(mode=0o700)
    node.run("cp", KIV, locked / "kiv")
    home = node.dir / "bin-home"
    home.mkdir(mode=0o700)
    os.chown(home, 2, 2)
    failed = node.run(locked / "kiv", "node", "start", status=1,
                      env={"KIV_HOME": home, "SUDO_UID": 2, "SUDO_GID": 2, "SUDO_USER": "bin"})
    assert failed.err.endswith(f"DAEMON_START_FAIL: cannot run {locked}/kiv: No such file or "
                               "directory (os error 2)\n")
    assert not node.pids()


def test_a_running_daemon_of_an_older_release_is_found_by_its_hashed_names(node):
    # Such a daemon holds the home's lock and answers on names made from its path alone.
    names = [socket_name(role, hashed_tag(node.home)) for role in ROLES]
    older = node.start("python3", "-c", SQUATTER, node.home / "daemon.lock", *names)
    older.wait_for("bound")
    assert node.kiv("node", "start").err == "DAEMON_ALREADY_RUNNING\n"
    node.kiv("node", "run", status=1)
    assert "DAEMON_EXIT: another daemon holds this state home" in Daemon(node).log
    assert not (node.home / "daemon.tag").exists()


def test_running_out_of_descriptors_does_not_stop_it(node, daemon):
    if "/libasan" in Path(f"/proc/{daemon.pid}/maps").read_text():
        # A build with the address sanitizer checks undefined behaviour too. Its check of an
        # object's dynamic type reads the object through a pipe that it makes, and with no
        # descriptor left reports a sound object as one of no type, and ends the process.
        pytest.skip("the undefined-behaviour sanitizer needs descriptors of its own")
    limits = resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (3, limits[1]))
    with daemon.connect("seed"):
        daemon.wait_for("ACCEPT_FAIL:")
    resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, limits)
    assert node.kiv("node", "start").err == "DAEMON_ALREADY_RUNNING\n"


# Holds the home as its daemon, and acknowledges a stop on its seed socket without ending.
LINGERER = """
import fcntl, json, os, signal, socket, sys
lock = open(sys.argv[1], "a")
fcntl.flock(lock, fcntl.LOCK_EX)
with open(sys.argv[2], "w") as pid:
    pid.write(str(os.getpid()))
listener = socket.socket(socket.AF_UNIX)
listener.bind("\\0" + sys.argv[3])
listener.listen()
print("bound", flush=True)
while True:
    conn, _ = listener.accept()
    kind = None
    for _ in range(2):  # The hello, then the request.
        size = int.from_bytes(conn.recv(4, socket.MSG_WAITALL), "big")
        kind = json.loads(conn.recv(size, socket.MSG_WAITALL))["kind"]
    reply = {"ping": "pong", "stop": "stopping"}[kind]
    frame = json.dumps({"protocol_version": 1, "kind": reply, "payload": {}}).encode()
    conn.sendall(len(frame).to_bytes(4, "big") + frame)
    conn.close()
    if kind == "stop":
        listener.close()
        print("asked to stop", flush=True)
        signal.pause()
"""


def test_a_daemon_that_stops_answering_but_keeps_running_is_not_reported_stopped(node):
    name = socket_name("seed", hashed_tag(node.home))
    lingerer = node.start("python3", "-c", LINGERER, node.home / "daemon.lock",
                          node.home / "daemon.pid", name)
    lingerer.wait_for("bound")
    said = node.kiv("node", "stop", status=1).err
    assert said == f"DAEMON_STOP_FAIL: the daemon (pid {lingerer.pid}) was asked to stop and no " \
        "longer answers, but it still runs after 8s\n"
    assert is_running(lingerer.pid)


def test_the_daemon_and_brain_may_open_files_up_to_the_hard_limit_and_sessions_get_the_usual(node):
    # A session's dozen descriptors would fill the usual soft limit of 1024 at some sixty sessions,
    # and then a send could not open its spool.
    usual, hard = 256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    ours = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (usual, hard))
    try:
        daemon, [session] = host(node, "bob")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, ours)
    for pid in daemon.pid, *kivs(node, "brain"):
        assert resource.prlimit(pid, resource.RLIMIT_NOFILE) == (hard, hard)
    assert resource.prlimit(session, resource.RLIMIT_NOFILE) == (usual, hard)


# The note that a second start reads may be in the environment already, left there by whatever
# started the node: it must neither stop the two from starting again nor change what they hand on.
@pytest.mark.parametrize("given, noted", [
    (None, None),
    ("glibc.malloc.perturb=0", None),
    (None, ""),
    ("glibc.malloc.perturb=0", "=glibc.malloc.check=3"),
    ("glibc.malloc.perturb=0", "1"),
])
def test_the_daemon_and_brain_keep_small_thread_caches_and_sessions_get_the_tunables_given(
        node, given, noted):
    # Each sleeping thread would keep blocks of up to a kibibyte that it freed, for itself. The
    # library reads its settings only as a process starts, so the two start again with them, and
    # what they start must not inherit them.
    if given is not None:
        node.env["GLIBC_TUNABLES"] = given
    if noted is not None:
        node.env["KIV_GIVEN_GLIBC_TUNABLES"] = noted
    daemon, [session] = host(node, "bob")
    for pid in daemon.pid, *kivs(node, "brain"):
        # The library cuts the variable short where it has read the first setting.
        assert environment(pid)["GLIBC_TUNABLES"].startswith("glibc.malloc.tcache_max=128")
        assert Path(f"/proc/{pid}/comm").read_text() == "kiv\n"
    started = environment(session)
    assert started.get("GLIBC_TUNABLES") == given
    assert not [name for name in started if name.startswith("KIV_GIVEN")]


def test_a_daemon_run_under_valgrind_stays_under_it(node):
    # A start again in place would run on without the tool, which follows no exec by default, and
    # its log would end before the daemon had done anything.
    log = node.dir / "valgrind.log"
    node.start("valgrind", "-q", f"--log-file={log}", node.dir / "bin/kiv", "node", "run")
    pid_file = node.home / "daemon.pid"
    wait_until(lambda: pid_file.exists() and pid_file.read_text(), timeout=60)
    daemon = int(pid_file.read_text())
    assert "valgrind" in os.readlink(f"/proc/{daemon}/exe")
    assert node.kiv("node", "stop").err == "DAEMON_STOPPED\n"


def test_a_wedged_daemon_hangs_no_command_and_does_not_pass_for_stopped(node, daemon):
    daemon.signal(signal.SIGSTOP)
    status = node.start("kiv", "node", "status")
    assert node.kiv("node", "stop", status=1).err.startswith("DAEMON_STOP_FAIL: ")
    assert status.wait().out.startswith("daemon: not running\n")


def test_stop_spares_hosted_sessions_unless_forced(node):
    daemon, sessions = host(node, "ann", "bob")

    refusal = node.kiv("node", "stop", status=3).err
    assert "hosting 2 live session(s) that stopping would kill: ann, bob. Re-run" in refusal
    refusal = node.kiv("node", "stop", "--force", env={"KIV_AGENT_ID": "ann"}, status=3).err
    assert "($KIV_AGENT_ID is set)" in refusal and "including your own: ann, bob." in refusal
    assert refusal.endswith("unset KIV_AGENT_ID\n")
    assert not (node.home / "daemon-stop.inhibit").exists() and all(map(is_running, sessions))

    daemon.stop()
    wait_until(lambda: not node.pids())


def test_stop_refuses_a_descendant_of_an_endpoint(node):
    info = {"id": "bob", "started": "0", "pid": os.getpid(), "session_id": "", "state": "live_agent"}
    node.write(node.home / "fenery/bob/info.json", json.dumps(info))
    refusal = node.kiv("node", "stop", "--force", status=3).err
    assert "(this process runs inside hosted session 'bob'). this would stop the broker" in refusal


def test_no_startup_endpoint_holds_up_the_next(node):
    add_adapter(node, HARNESS)
    add_adapter(node, '[session.self]\ncommand = "/no/such/program"\n', name="broken")
    add_adapter(node, 'kind = "shell"\n[shell]\nspawn = "sh"\n', name="term")
    saved = {"engine-room": "demo", "../up": "demo", "a": "gone", "b": "term", "c": "broken"}
    entries = [{"id": id, "adapter": adapter} for id, adapter in saved.items()]
    daemon = Daemon(node)
    daemon.configure(startup_endpoints=[*entries, {"id": "d", "adapter": "demo", "cwd": "/usr"}])

    daemon.start(env={"FEN_SESSION_ID": "the-starters"})

    line = r"ENDPOINT_AUTOSTART:d adapter=demo session=\w{16} pid=(\d+) \(startup default\)"
    session = Path("/proc", daemon.wait_for(re.compile(line))[1])
    assert (session / "cwd").readlink() == Path("/usr")
    assert "the-starters" not in (session / "environ").read_text()
    for said in [
        "SKIP:engine-room: .* Remove this startup default",
        r"SKIP:\.\./up: ",
        "SKIP:a: saved adapter 'gone' unresolvable",
        "SKIP:b: saved adapter 'term' is not a harness adapter",
        "FAIL:c: broker spawn: .* — continuing",
    ]:
        assert re.search(f"ENDPOINT_AUTOSTART_{said}", daemon.log)
    assert daemon.log.count("ER_LAUNCH_PHASE:c phase=enter") == 3


def test_a_start_puts_the_home_in_order(node):
    lock = node.write(node.home / "tracked/.seed.git/index.lock", "")
    os.utime(lock, (0, 0))
    (node.home / "fenery/empty").mkdir(parents=True)
    node.write(node.home / "fenery/damaged/info.json", "{")
    node.write(node.home / "identity/node.key", "damaged")
    attachments = node.write(node.home / "identity/attachment.json", '{"detached": ["old"]}')
    daemon = Daemon(node)
    daemon.configure(detached_subnets=["lab"])

    daemon.start()

    daemon.wait_for("2 perch dir(s) — 1 occupied, 0 reapable, 0 refused (spool), 1 refused (empty)")
    for said in [f"STALE_LOCK_SWEPT:{lock}", "SUBNET_DETACHED:lab (startup", "NODE_KEY_FAIL: "]:
        assert said in daemon.log
    assert json.loads(attachments.read_text())["detached"] == ["lab"]


@pytest.mark.real_root
def test_a_home_that_other_accounts_could_read_is_made_private(node, daemon):
    node.home.chmod(0o755)  # As a restore or `mkdir -p` would have made it.
    folders = [path for path in node.home.rglob("*") if path.is_dir()]
    modes = [path.stat().st_mode for path in folders]
    # What kiv made inside is closed already, but its names are there for anyone to list.
    assert "daemon.pid" in node.run(*OTHER_ACCOUNT, "ls", node.home).out

    said = node.kiv("node", "status").err
    assert said == f"HOME_MADE_PRIVATE: {node.home} was 0755, open to other accounts; it is now 0700\n"
    assert node.home.stat().st_mode & 0o7777 == 0o700
    assert [path.stat().st_mode for path in folders] == modes  # Those inside keep theirs.
    assert "Permission denied" in node.run(*OTHER_ACCOUNT, "ls", node.home, status=None).err
    assert node.kiv("node", "status").err == ""


@pytest.mark.real_root
@pytest.mark.parametrize("command, settings", [
    (["node", "status"], False), (["endpoint"], False), (["subnet", "status"], False),
    (["subnet", "status"], True),  # Written ahead of the first run.
])
def test_a_home_made_beforehand_is_private_before_anything_is_written_in_it(node, command,
                                                                            settings):
    home = node.dir / "made-beforehand"
    node.sh(f"umask 022; mkdir -p {home}")
    if settings:
        node.sh(f"umask 022; echo '{{}}' >{home}/daemon.json")
    said = node.kiv(*command, env={"KIV_HOME": home}).err
    # What the first command wrote was never open to another account.
    assert (home / "identity/trust/access.json").is_file()
    for look in (["ls", home / "identity"], ["cat", home / "identity/trust/access.json"]):
        assert "Permission denied" in node.run(*OTHER_ACCOUNT, *look, status=None).err
    assert f"HOME_MADE_PRIVATE: {home} was 0755, open to other accounts; it is now 0700\n" in said
    assert home.stat().st_mode & 0o7777 == 0o700


@pytest.mark.real_root
def test_a_home_that_another_account_made_first_is_used_for_nothing(node):
    shared = node.dir / "shared"
    shared.mkdir(mode=0o1777)
    shared.chmod(0o1777)
    home = shared / "home"
    node.run(*OTHER_ACCOUNT, "mkdir", "-m", "777", home)
    owner = ["setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"]
    for command in (["subnet", "status"], ["node", "start"]):
        said = node.run(*owner, "kiv", *command, env={"KIV_HOME": home}, status=101).err
        assert said == (f"HOME_NOT_OWN: {home} belongs to uid 65534, another account, which could "
                        "read and replace whatever kiv kept there; kiv uses it for nothing (set "
                        "KIV_HOME to a folder of your own)\n"), command
    assert list(home.iterdir()) == []


def install_unit(node, script):
    """Makes the node's state home the default one, managed by a systemctl that runs `script`."""
    (node.dir / ".kiv-core").symlink_to(node.home)
    del node.env["KIV_HOME"]
    node.write(".config/systemd/user/kiv-daemon.service", "")
    return node.stand_in("systemctl", script)


def test_an_installed_unit_is_driven_through_systemctl(node):
    calls = install_unit(
        node,
        """case $2 in
        start) kiv node run & echo $! >main ;;
        stop) kill $(cat main) && rm main ;;
        is-active) test -e main ;;
        esac""",
    )
    assert node.kiv("node", "start").err == "DAEMON_STARTED (via systemd --user)\n"
    assert "managed-by: systemd --user (active)\n" in node.kiv("node").out
    node.kiv("node", "run", status=1)
    assert "DAEMON_RUN_CONFLICT: a managed systemd --user service" in Daemon(node).log
    assert node.kiv("node", "stop").err == "DAEMON_STOPPED (via systemd --user)\n"
    assert node.kiv("node", "--json").json()["managed_active"] is False
    assert ["--user", "start", "kiv-daemon.service"] in calls()

    elsewhere = node.kiv("node", env={"KIV_HOME": node.dir / "other"}).out
    assert "managed-by: manual — systemd --user unit enabled (starts at boot)\n" in elsewhere


def test_a_unit_that_fails_to_start_is_gone_without(node):
    install_unit(node, "exit 1")
    assert node.kiv("node", "start").err == (
        "DAEMON_SERVICE_START_FALLBACK: systemctl --user start kiv-daemon.service failed "
        "(exit status: 1) — starting a manual daemon\nDAEMON_STARTED\n"
    )
    assert node.kiv("node", "stop").err == "DAEMON_STOPPED\n"


def test_a_unit_whose_daemon_never_answers_is_a_failure(node):
    install_unit(node, "test $2 != stop")
    failure = node.kiv("node", "start", status=1).err
    assert failure == "DAEMON_START_FAIL: daemon did not come up within the start window\n"
    assert node.kiv("node", "stop", status=1).err.startswith("DAEMON_STOP_FAIL: systemctl --user")
    assert not node.pids()


@pytest.mark.real_root
def test_a_home_reached_through_another_accounts_link_is_used_for_nothing(node):
    shared = node.dir / "shared"
    shared.mkdir(mode=0o1777)
    shared.chmod(0o1777)
    real = node.dir / "realhome"
    real.mkdir(mode=0o700)
    os.chown(real, 4242, 4242)
    link = shared / "k4"
    node.run(*OTHER_ACCOUNT, "ln", "-s", real, link)
    owner = ["setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"]
    for command in (["send", "bob"], ["node", "start"]):
        said = node.run(*owner, "kiv", *command, input="hi", env={"KIV_HOME": link}, status=101).err
        assert said == (f"HOME_NOT_OWN: {link} passes through {link}, a link that uid 65534 owns, "
                        "another account, which could point it at a folder of its own; kiv uses "
                        "it for nothing (set KIV_HOME to a folder of your own)\n"), command
    assert list(real.iterdir()) == []


def refused(home, why):
    return (f"HOME_NOT_OWN: {home} {why}; kiv uses it for nothing (set KIV_HOME to a folder of "
            "your own)")


def writable_by_others(how):
    """Why a folder on a home's way is refused where other accounts may write to it: `how` says
    what lets them."""
    return (f"a folder that other accounts may write to ({how}, and not sticky), where any of them "
            "could put a folder of its own in the home's place (take their writing away)")


def shared_folder(node):
    """A folder that every account may write to, as /tmp is."""
    shared = node.dir / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    return shared


@pytest.mark.real_root
def test_root_working_for_itself_uses_no_home_that_another_account_made(node):
    shared = shared_folder(node)
    theirs, mine, link = shared / "theirs", node.dir / "mine", shared / "k4"
    node.run(*OTHER_ACCOUNT, "mkdir", "-m", "777", theirs)
    mine.mkdir(mode=0o700)
    node.run(*OTHER_ACCOUNT, "ln", "-s", mine, link)
    for home, why in [
        (theirs, "belongs to uid 65534, another account, which could read and replace whatever kiv "
                 "kept there"),
        (link, f"passes through {link}, a link that uid 65534 owns, another account, which could "
               "point it at a folder of its own"),
    ]:
        for command in (["subnet", "status"], ["node", "start"]):
            said = node.kiv(*command, env={"KIV_HOME": home}, status=101).err
            assert said == refused(home, why) + "\n", command
    assert list(theirs.iterdir()) == [] and list(mine.iterdir()) == []
    assert theirs.stat().st_mode & 0o7777 == 0o777
    # Its own, in the same shared folder, it uses.
    node.kiv("subnet", "status", env={"KIV_HOME": shared / "roots"})
    assert (shared / "roots/identity").is_dir()


# The owner of a folder on the way, or any account that may write to it, can put a folder of its own
# in the home's place, even under a running daemon; in a sticky folder only an entry's owner may
# move it.
@pytest.mark.real_root
@pytest.mark.parametrize("maker, mode, why", [
    (OTHER_ACCOUNT, "777", "a folder that uid 65534 owns, another account, which could put a "
                           "folder of its own in the home's place"),
    (OWNER, "777", writable_by_others("0777")),
    (OWNER, "770", writable_by_others("0770, through group 4242")),
    (OWNER, "1777", None),
    (OWNER, "755", None),
], ids=["another account's", "open to all", "open to its group", "sticky", "the owner's"])
def test_a_home_under_a_folder_that_another_account_could_change_is_used_for_nothing(node, maker,
                                                                                     mode, why):
    node.copy_kiv()  # The owner here is an ordinary account, which may not reach the build.
    folder = shared_folder(node) / "mine"
    node.run(*maker, "mkdir", "-m", mode, folder)
    home = folder / "home"
    for command in (["subnet", "status"], ["node", "start"]):
        said = node.run(*OWNER, "kiv", *command, env={"KIV_HOME": home}, status=None)
        if why is None:
            assert said.status == 0 and "HOME_NOT_OWN" not in said.err, said.text
            node.run(*OWNER, "kiv", "node", "stop", env={"KIV_HOME": home}, status=None)
            continue
        assert said.status == 101, said.text
        assert said.err == refused(home, f"lies in {folder}, {why}") + "\n", command
        assert list(folder.iterdir()) == []


# Root of a user namespace that an account made is that account, and one that it nests in it maps
# that account, not the machine's root: there, as in the namespace around, root's folders from `/`
# down show as the overflow id, and the home is the account's own.
@pytest.mark.parametrize("account", [
    pytest.param(OWNER, marks=pytest.mark.real_root, id="another account"),
    pytest.param([], id="this account"),
])
def test_a_home_of_its_own_is_used_in_a_user_namespace_nested_in_another(node, account):
    node.copy_kiv()  # The owner here may be an ordinary account, which may not reach the build.
    folder = shared_folder(node) / "nested"
    node.run(*account, "mkdir", folder)
    nested = ["unshare", "--user", "--map-root-user", "unshare", "--user", "--map-user=1000",
              "--map-group=1000"]
    for command in (["adapter", "list"], ["node", "start"], ["node", "stop"]):
        said = node.run(*account, *nested, "kiv", *command, env={"KIV_HOME": folder / "home"},
                        status=None)
        assert said.status == 0 and "HOME_NOT_OWN" not in said.err, said.text
    assert (folder / "home/identity").is_dir()


# An access list that gives another account the writing of a folder on the way gives it what the
# mode bits would; a mask that leaves it no writing, or an entry for the owner, gives it none.
@pytest.mark.real_root
@pytest.mark.parametrize("acl, why", [
    ("u:65534:rwx", "0775, through its ACL's entry for uid 65534"),
    ("g:4300:rwx", "0775, through its ACL's entry for group 4300"),
    ("u:65534:rwx,m::rx", None),
    ("u:65534:rx", None),
    ("u:4242:rwx", None),
], ids=["another account's writing", "a group's writing", "masked", "its reading", "the owner's"])
def test_a_home_under_a_folder_that_an_acl_opens_to_another_accounts_writing_is_used_for_nothing(
        node, acl, why):
    node.copy_kiv()  # The owner here is an ordinary account, which may not reach the build.
    folder = shared_folder(node) / "mine"
    node.run(*OWNER, "mkdir", "-m", "755", folder)
    node.run("setfacl", "-m", acl, folder)
    home = folder / "home"
    said = node.run(*OWNER, "kiv", "subnet", "status", env={"KIV_HOME": home}, status=None)
    if why is None:
        assert said.status == 0 and "HOME_NOT_OWN" not in said.err, said.text
        return
    assert said.status == 101, said.text
    assert said.err == refused(home, f"lies in {folder}, {writable_by_others(why)}") + "\n"
    assert list(folder.iterdir()) == []


def acl_entries(path):
    """The entries of a file's access and default lists that name an account or a group."""
    named = []
    for kind in ("access", "default"):
        try:
            value = os.getxattr(path, f"system.posix_acl_{kind}", follow_symlinks=False)
        except OSError as error:
            if error.errno in (errno.ENODATA, errno.ENOTSUP):
                continue
            raise
        for at in range(4, len(value), 8):
            tag, bits, id = struct.unpack_from("<HHI", value, at)
            if tag in (2, 8):
                named.append(f"{kind}:{'user' if tag == 2 else 'group'}:{id}:{bits:o}")
    return named


def open_to_others(home):
    """What lies in the home, the home itself included, that gives others anything, by its mode or
    by an access list. The daemon may be at work in it meanwhile: what goes is left out."""
    def opens(path):
        try:
            return not path.is_symlink() and (path.lstat().st_mode & 0o077 or acl_entries(path))
        except FileNotFoundError:
            return False

    return {str(path.relative_to(home.parent)) for path in [home, *home.rglob("*")]
            if path.name != "daemon.json" and opens(path)}  # That file is the test's own.


# The home has been used, and is closed, until its owner gives an account or a group a way in.
@pytest.mark.real_root
@pytest.mark.parametrize("acl, was", [
    ("u:65534:rx", "0750, through its ACL's entry for uid 65534"),
    ("g:4300:r", "0740, through its ACL's entry for group 4300"),
    ("d:u:65534:rwx", "0700, through its default ACL's entry for uid 65534"),
], ids=["an account's reading", "a group's", "a default for what is made in it"])
def test_a_home_whose_acl_lets_another_account_in_is_closed_whole(node, acl, was):
    node.kiv("endpoint", "list")
    node.run("setfacl", "-R", "-m", acl, node.home)  # Down to what lies in it.
    said = node.kiv("endpoint", "list").err
    assert said == (f"HOME_MADE_PRIVATE: {node.home} was {was}, open to other accounts; it is now "
                    "0700\n")
    start_shell(node, "ann")
    assert open_to_others(node.home) == set()
    assert "Permission denied" in node.run(*OTHER_ACCOUNT, "ls", node.home, status=None).err
    assert node.kiv("endpoint", "list").err == ""


# Whoever an access list lets write to the home could have put its own adapters there, as it could
# in one open to all.
@pytest.mark.real_root
def test_a_home_whose_acl_lets_another_account_write_uses_nothing_that_it_made_there(node):
    node.kiv("endpoint", "list")
    node.run("setfacl", "-m", "u:65534:rwx", node.home)
    node.run(*OTHER_ACCOUNT, "sh", "-ec", f"""cd {node.home}; mkdir -p adapters/bash
        echo 'source_dir = "/theirs"' >adapters/bash/record.toml""")
    why = (f"was open to other accounts' writing, and holds {node.home}/adapters, which uid 65534 "
           "owns (remove it)")
    for command in (["adapter", "list"], ["node", "start"]):
        said = node.kiv(*command, status=101).err
        assert said == refused(node.home, why) + "\n", command
    assert acl_entries(node.home) == ["access:user:65534:7"]  # Left as it was, to be looked at again.

    node.run(*OTHER_ACCOUNT, "rm", "-r", node.home / "adapters")
    said = node.kiv("adapter", "list").err
    assert said == (f"HOME_MADE_PRIVATE: {node.home} was 0770, through its ACL's entry for uid "
                    "65534, open to other accounts; it is now 0700\n")
    assert open_to_others(node.home) == set()


# A list that its owner cannot take away, as one on a file of root's in an account's home, leaves
# the home as it was, its own list included, for the next run to look at again; the line names the
# file.
@pytest.mark.real_root
def test_a_home_whose_acls_cannot_all_be_taken_away_is_left_as_it_was(node):
    node.copy_kiv()  # The owner here is an ordinary account, which may not reach the build.
    home = shared_folder(node) / "home"
    env = {"KIV_HOME": home}
    node.run(*OWNER, "kiv", "endpoint", "list", env=env)
    roots = node.write(home / "roots.log", "")
    node.run("setfacl", "-m", "u:65534:r", roots)
    node.run("setfacl", "-m", "u:65534:rx", home)
    for _ in range(2):
        said = node.run(*OWNER, "kiv", "endpoint", "list", env=env, status=101).err
        assert said == refused(home, "was 0750, through its ACL's entry for uid 65534, open to other "
                               f"accounts, and kiv cannot take away the access list of {roots}: "
                               "Operation not permitted (os error 1)") + "\n"
    assert home.stat().st_mode & 0o777 == 0o750
    assert acl_entries(home) == ["access:user:65534:5"]

    roots.unlink()
    said = node.run(*OWNER, "kiv", "endpoint", "list", env=env).err
    assert said == (f"HOME_MADE_PRIVATE: {home} was 0750, through its ACL's entry for uid 65534, "
                    "open to other accounts; it is now 0700\n")
    assert open_to_others(home) == set()


def add_accounts(node, passwd, group):
    """Adds these lines to the node's password and group files."""
    for name, lines in (("passwd", passwd), ("group", group)):
        with (node.etc / name).open("a") as file:
            file.write("".join(line + "\n" for line in lines))


# With a group of its own for each account, umask 002 makes folders that its group may write to,
# which is the owner's alone where no other account is in it.
@pytest.mark.real_root
@pytest.mark.parametrize("group, why", [
    (4242, None),
    (4300, "listed"),
    (4244, "another's own"),
], ids=["the owner's own", "one that lists another account", "another account's own"])
def test_a_folder_that_only_its_owners_group_may_write_to_is_the_owners(node, group, why):
    node.copy_kiv()  # The owner here is an ordinary account, which may not reach the build.
    add_accounts(node, ["u4242:x:4242:4242::/nonexistent:/bin/sh",
                        "u4243:x:4243:4244::/nonexistent:/bin/sh"],
                 ["u4242:x:4242:", "team:x:4300:u4242,nobody", "u4243:x:4244:"])
    folder = shared_folder(node) / "work"
    folder.mkdir()
    os.chown(folder, 4242, group)
    folder.chmod(0o775)
    home = folder / "kiv"
    # A home made beforehand with the same umask, holding what kiv did not make, is used as it is,
    # and closed once kiv has used it.
    home.mkdir()
    os.chown(home, 4242, group)
    home.chmod(0o775)
    (home / "README").write_text("notes\n")
    os.chown(home / "README", 4242, group)
    for command in (["subnet", "status"], ["node", "start"]):
        said = node.run(*OWNER, "kiv", *command, env={"KIV_HOME": home}, status=None)
        if why is None:
            assert said.status == 0 and "HOME_NOT_OWN" not in said.err, said.text
            continue
        assert said.status == 101, said.text
        open_to_group = writable_by_others(f"0775, through group {group}")
        assert said.err == refused(home, f"lies in {folder}, {open_to_group}") + "\n", command
        assert sorted(path.name for path in home.iterdir()) == ["README"]
    if why is None:
        assert (home / "identity").is_dir() and home.stat().st_mode & 0o7777 == 0o700
        node.run(*OWNER, "kiv", "node", "stop", env={"KIV_HOME": home})


# Any account could have made a folder there before kiv's first use, for kiv to write its key into
# or to read a record from, and could change it through a handle it holds open.
@pytest.mark.real_root
def test_a_home_made_beforehand_and_open_to_all_uses_nothing_that_another_account_made_in_it(node):
    node.copy_kiv()  # The owner here is an ordinary account, which may not reach the build.
    home = shared_folder(node) / "home"
    node.run(*OWNER, "sh", "-c", f"umask 000; mkdir {home}")
    node.run(*OTHER_ACCOUNT, "sh", "-ec", f"""umask 000; cd {home}; mkdir adapters identity
        mkdir adapters/bash; echo 'source_dir = "/theirs"' >adapters/bash/record.toml""")
    theirs = sorted(home.rglob("*"))
    why = (f"was open to other accounts' writing, and holds {home}/adapters, which uid 65534 owns "
           "(remove it)")
    for command in (["adapter", "list"], ["endpoint", "list"], ["node", "start"]):
        said = node.run(*OWNER, "kiv", *command, env={"KIV_HOME": home}, status=101).err
        assert said == refused(home, why) + "\n", command
    # Written into by nothing, and left open as it was, so that each run looks again.
    assert sorted(home.rglob("*")) == theirs
    assert all(path.stat().st_uid == 65534 for path in theirs)
    assert home.stat().st_mode & 0o7777 == 0o777

    # Once what they made is gone, it is closed and used.
    node.run(*OTHER_ACCOUNT, "rm", "-r", home / "adapters", home / "identity")
    said = node.run(*OWNER, "kiv", "endpoint", "list", env={"KIV_HOME": home}).err
    assert f"HOME_MADE_PRIVATE: {home} was 0777, open to other accounts; it is now 0700\n" in said
    assert home.stat().st_mode & 0o7777 == 0o700
    assert {path.stat().st_uid for path in home.rglob("*")} == {4242}


def exchange(one, other):
    """Swaps two folders in one step, as renameat2 does with RENAME_EXCHANGE."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_cwd, rename_exchange = -100, 2
    if libc.renameat2(at_cwd, bytes(one), at_cwd, bytes(other), rename_exchange) != 0:
        raise OSError(ctypes.get_errno(), "renameat2", str(one))


# Whoever could change a folder on the way could, under a running daemon, put a folder of its own
# in the home's place, as the owner of a folder of /tmp made 0777 could; the daemon and its brain
# write by the home's path.
@pytest.mark.real_root
@pytest.mark.parametrize("swapped", [True, False], ids=["their folder in its place", "given away"])
def test_a_daemon_whose_home_becomes_another_accounts_stops_and_starts_no_brain_there(
        node, daemon, swapped):
    pid, brain = daemon.pid, daemon.wait_for_brain()
    if swapped:
        held = node.dir / "theirs"
        held.mkdir()
        held.chmod(0o777)
        os.chown(held, 65534, 65534)
        exchange(held, node.home)
        why = "is no longer the folder that the daemon started in"
        # Killed meanwhile, it is not started again there.
        assert node.signal_pid(brain, signal.SIGKILL)
    else:
        held = node.home
        os.chown(node.home, 65534, 65534)
        why = "belongs to uid 65534, another account"
    wait_until(lambda: not is_running(pid), timeout=10)
    log = (held / "logs/daemon.stderr.log").read_text()
    assert f"BRAIN_HOME_REFUSED: {'' if swapped else 'HOME_NOT_OWN: '}{node.home} {why}" in log
    assert "BRAIN_UP" not in log.partition("BRAIN_HOME_REFUSED")[2]
    assert not is_running(brain)


def daemon_started_through_a_link(node):
    """The home made a link to `real`, a daemon started through it, its brain's pid, and an empty
    folder `other` beside them."""
    link, real, other = node.home, node.dir / "real", node.dir / "other"
    link.rename(real)
    link.symlink_to(real)
    other.mkdir(mode=0o700)
    daemon = Daemon(node).start()
    return link, real, other, daemon, daemon.wait_for_brain()


def move_link(node, link, to):
    """As `ln -sfn <to> state.new; mv -T state.new state` does it."""
    (node.dir / "state.new").symlink_to(to)
    (node.dir / "state.new").rename(link)


def test_the_owners_link_moved_under_a_running_daemon_changes_nothing_that_it_writes(node):
    link, real, other, daemon, brain = daemon_started_through_a_link(node)
    pid = daemon.pid
    move_link(node, link, other)

    # What the daemon starts from now on writes where it did.
    assert node.signal_pid(brain, signal.SIGKILL)
    wait_until(lambda: json.loads((real / "brain.ready").read_text())["generation"] >= 1)
    node.kiv("send", "bob", input="hi", env={"KIV_HOME": real}, status=None)
    assert list(other.iterdir()) == []

    # A command through the link reaches the other folder, and says where the daemon is.
    said = node.kiv("node", "status", status=None).err
    assert (f"DAEMON_ELSEWHERE: the daemon started through {link} uses {real}, and {link} leads "
            f"elsewhere now; set KIV_HOME={real} to reach it\n") in said
    made_there = sorted(other.rglob("*"))

    node.kiv("node", "stop", "--force", env={"KIV_HOME": real})
    wait_until(lambda: not is_running(pid))
    assert sorted(other.rglob("*")) == made_there
    # Once it has ended, nothing is said.
    assert "DAEMON_ELSEWHERE" not in node.kiv("node", "status", status=None).err


def test_every_command_through_the_owners_moved_link_says_where_the_daemon_is_and_starts_none(node):
    link, real, other, _, _ = daemon_started_through_a_link(node)
    running = sorted(node.pids())
    move_link(node, link, other)

    elsewhere = (f"DAEMON_ELSEWHERE: the daemon started through {link} uses {real}, and {link} "
                 f"leads elsewhere now; set KIV_HOME={real} to reach it\n")
    refused = (f"the daemon started through {link} runs in {real}, where {link} led then, so no "
               f"second daemon is started here; set KIV_HOME={real} to reach it, or stop it with "
               f"`KIV_HOME={real} kiv node stop` first")
    commands = [
        (["send", "bob"], "NO_PERCH:bob"),
        (["endpoint", "stop", "bob"], "NO_SUCH_ENDPOINT:bob"),
        (["serve", "list"], f"SERVE_DAEMON_ERROR: {refused}\n"),
        (["fetch", "alpha/f/notes.txt"], refused),
        (["node", "start"], f"DAEMON_START_FAIL: {refused}\n"),
        (["node", "run"], f"DAEMON_EXIT: {refused}\n"),
        (["node", "status"], ""),
        (["node", "stop"], "DAEMON_NOT_RUNNING"),
    ]
    for command, then in commands:
        said = node.kiv(*command, input="hi", status=None).err
        assert said.startswith(elsewhere) and said.count("DAEMON_ELSEWHERE") == 1, command
        assert then in said and "DAEMON_AUTOSTART" not in said, command
    assert sorted(node.pids()) == running and not (other / "daemon.pid").exists()
    # Each command connected to the name that the daemon holds for the link, to learn from the
    # kernel which process holds it: the daemon let each go, and none waits in its backlog.
    name = f"@kiv-daemon-through-{hashed_tag(link)}.sock"
    waiting = lambda: [line.split()[2] for line in node.run("ss", "-xlH").out.splitlines()
                       if line.split()[4:5] == [name]]
    wait_until(lambda: waiting() == ["0"], "the daemon's backlog")
    # Through the folder itself, the daemon answers as before.
    assert node.kiv("node", "status", env={"KIV_HOME": real}).err == ""
    assert node.kiv("serve", "list", env={"KIV_HOME": real}).err == ""


@pytest.mark.real_root
def test_another_account_holding_the_name_of_the_link_first_hides_no_daemon_started_through_it(node):
    # The name only tells a command where to look further: taken by another, it still looks.
    name = f"kiv-daemon-through-{hashed_tag(node.home)}.sock"
    squatter = node.start(*OTHER_ACCOUNT, "python3", "-c", SQUATTER, name)
    squatter.wait_for("bound")
    link, real, other, daemon, _ = daemon_started_through_a_link(node)
    wait_until(lambda: "DAEMON_THROUGH_NAME_WARN" in daemon.log)
    assert f"DAEMON_THROUGH_NAME_WARN: cannot hold {name}, so a command through {link}" in daemon.log
    pid = daemon.pid
    move_link(node, link, other)

    elsewhere = f"DAEMON_ELSEWHERE: the daemon started through {link} uses {real}"
    said = node.kiv("node", "start", status=None).err
    assert said.startswith(elsewhere)
    assert "DAEMON_START_FAIL" in said and not (other / "daemon.pid").exists()
    # Nor once the other lets go of the name, which the daemon then takes.
    squatter.signal(signal.SIGKILL)
    listed = lambda: Path(f"/proc/{pid}/net/unix").read_text()
    wait_until(lambda: not is_running(squatter.pid) and f"@{name}" in listed(), "the daemon's name")
    said = node.kiv("node", "start", status=None).err
    assert said.startswith(elsewhere) and not (other / "daemon.pid").exists()


# As another account, keeps opening every file and folder under the home until the stop file is
# there, and then prints the ones that it could open.
PRYER = """
import os, sys
home, stop = sys.argv[1], sys.argv[2]
opened = set()
while True:
    last = os.path.exists(stop)
    for folder, folders, files in os.walk(home):
        for name in folders + files:
            path = os.path.join(folder, name)
            try:
                if os.path.isdir(path):
                    os.listdir(path)
                else:
                    os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
                opened.add(os.path.relpath(path, home))
            except OSError:
                pass
    if last:
        break
print(" ".join(sorted(opened)), flush=True)
"""


@pytest.mark.real_root
def test_what_kiv_makes_in_a_home_made_beforehand_no_other_account_opens(node):
    home, stop = node.home, node.dir / "stop"
    # The home is open, and holds a file of the user's, so the first command leaves it so.
    home.chmod(0o755)
    node.sh(f"umask 022; echo x >{home}/README")
    given = os.umask(0o077)  # So that what the test itself writes there is nobody else's.
    try:
        pryer = node.start(*OTHER_ACCOUNT, "/usr/bin/python3", "-c", PRYER, home, stop)
        node.sh("umask 022; echo hi | kiv send bob", status=None)  # Which fails: bob is nobody.
        node.sh("umask 022; kiv node start")
        Daemon(node).wait_for_brain()
        make_endpoint(node, "ann", status="online", controllable=True)
        with BrokerClient(Daemon(node).connect()) as client:
            client.spawn("sh", "-c", "echo mine >own.txt; exec sleep 600", endpoint="ann",
                         cwd=str(node.dir))
        wait_until((node.dir / "own.txt").exists)
        lis = node.start("sh", "-c", "umask 022; exec kiv ready lis")
        lis.wait_for("READY:lis\n")
        node.sh("umask 022; echo PRIVATE-to-lis | kiv send lis --from ann")
        lis.wait_for("PRIVATE-to-lis</EVENT>\n")
        node.sh("umask 022; echo PRIVATE-to-ann | kiv send ann --from bob")
        node.write(stop, "")
        opened = set(pryer.wait().out.split()) - {"README", "daemon.json"}
    finally:
        os.umask(given)
    assert opened == set()

    made = [path for path in home.rglob("*")
            if path.name not in ("README", "daemon.json") and not path.is_symlink()]
    assert {str(path.relative_to(home)) for path in made if path.lstat().st_mode & 0o077} == set()
    assert {"identity", "messages", "fenery", "logs"} <= {path.name for path in home.iterdir()}
    # What a hosted program makes is the user's, with the user's umask.
    assert (node.dir / "own.txt").stat().st_mode & 0o777 == 0o644


# A team's shared folder gives an account all that is made in it through its default ACL, whatever
# the umask of whoever makes it, and the home that kiv makes there, or that was made there before,
# takes that list first.
@pytest.mark.real_root
@pytest.mark.parametrize("beforehand", [False, True], ids=["made by kiv", "made beforehand"])
def test_what_kiv_makes_under_a_folder_whose_default_acl_names_another_account_is_not_open_to_it(
        node, beforehand):
    home, stop = node.home, node.dir / "stop"
    shutil.rmtree(home)
    node.run("setfacl", "-m", "u:65534:rx,d:u:65534:rwx", node.dir)
    if beforehand:
        node.sh(f"umask 022; mkdir {home}")
    given = os.umask(0o077)  # So that what the test itself writes there is nobody else's.
    try:
        pryer = node.start(*OTHER_ACCOUNT, "/usr/bin/python3", "-c", PRYER, home, stop)
        node.sh("umask 022; echo hi | kiv send bob", status=None)  # Which fails: bob is nobody.
        start_shell(node, "ann")  # Adds an adapter, and starts the daemon to host it.
        lis = node.start("sh", "-c", "umask 022; exec kiv ready lis")
        lis.wait_for("READY:lis\n")
        node.sh("umask 022; echo PRIVATE-to-lis | kiv send lis --from ann")
        lis.wait_for("PRIVATE-to-lis</EVENT>\n")
        node.sh("umask 022; echo PRIVATE-to-ann | kiv send ann --from bob")
        node.write(stop, "")
        opened = set(pryer.wait().out.split())
    finally:
        os.umask(given)
    assert opened == set()
    assert open_to_others(home) == set()
    assert {"identity", "messages", "fenery", "adapters"} <= {path.name for path in home.iterdir()}
