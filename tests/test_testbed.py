"""The test bed keeps its promises. Were it to leak or to pass wrongly, no other test would say."""

import re
import signal
import socket
from pathlib import Path

import pytest

from testbed import Node, is_running, wait_until


def test_a_run_gives_its_outputs_and_checks_its_status(node):
    script = 'cat; echo "$PWD $EXTRA ${TERM-unset}" >&2; exit 3'
    done = node.sh(script, input="[1]", env={"EXTRA": 7, "TERM": None}, status=3)
    assert (done.json(), done.err) == ([1], f"{node.dir} 7 unset\n")
    with pytest.raises(AssertionError, match="status 3, not 0"):
        node.sh("exit 3")
    with pytest.raises(AssertionError, match="still running"):
        node.run("sleep", 60, timeout=0.01)
    with pytest.raises(AssertionError, match="waited"):
        done.wait_for("never said", timeout=0.01)
    assert [node.run("id", "-u", root=root).out for root in (True, False)] == ["0\n", "1000\n"]


def test_a_started_program_is_itself_the_child(node):
    program = node.start("sh", "-c", "read word; echo $word $$; exec sleep 60")
    program.write("pid\n")
    assert program.wait_for(re.compile(r"pid (\d+)\n"))[1] == str(program.pid)
    program.signal(signal.SIGTERM)
    program.wait(-signal.SIGTERM)


def test_nodes_share_nothing_with_each_other_or_the_machine(node, new_node):
    other = new_node("beta")
    assert [each.run("hostname").out for each in (node, other)] == ["alpha\n", "beta\n"]
    assert len({each.run("cat", "/etc/machine-id").out for each in (node, other)}) == 2
    assert [link["ifname"] for link in node.run("ip", "-j", "link").json()] == ["lo"]
    node.sh("echo here >/etc/only-on-alpha")
    assert (node.etc / "only-on-alpha").read_text() == "here\n"
    assert not any((etc / "only-on-alpha").exists() for etc in (other.etc, Path("/etc")))


def test_detached_processes_are_reaped_and_end_with_their_node():
    node = Node("brief")
    detach = "env -i /usr/bin/setsid /bin/sleep 600 & echo $!"
    first, second = (int(node.sh(detach).out) for _ in range(2))
    assert node.signal_pid(first, signal.SIGKILL)
    wait_until(lambda: not Path(f"/proc/{first}").exists())
    assert node.pids() == [second]
    node.close()
    wait_until(lambda: not is_running(second))
    assert not node.dir.exists()


def test_a_pid_is_signalled_only_on_its_own_node(node):
    """A pid from a file of one node may, once its process has ended, be another test's process."""
    other = Node("other")
    try:
        theirs = int(other.sh("env -i /usr/bin/setsid /bin/sleep 600 & echo $!").out)
        assert not node.signal_pid(theirs, signal.SIGSTOP)
        assert not node.signal_pid(other.pid, signal.SIGSTOP) and not node.signal_pid(1, 0)
        assert is_running(theirs) and not _is_stopped(theirs)
        mine = int(node.sh("env -i /usr/bin/setsid /bin/sleep 600 & echo $!").out)
        assert node.signal_pid(mine, signal.SIGKILL)
        wait_until(lambda: not is_running(mine))
    finally:
        other.close()


def _is_stopped(pid):
    return Path(f"/proc/{pid}/stat").read_bytes().rpartition(b") ")[2][:1] == b"T"


# Its first thread gone, the process runs on in another, which holds its descriptors: a terminal
# that the process keeps open is still open, as it is while a killed daemon's threads end.
OUTLIVED_BY_A_THREAD = """
import ctypes, os, sys, threading, time
threading.Thread(target=lambda: (time.sleep(float(sys.argv[1])), os._exit(0))).start()
ctypes.CDLL(None).pthread_exit(None)
"""


def test_a_process_runs_until_its_last_thread_ends(node):
    program = node.write("outlived.py", OUTLIVED_BY_A_THREAD)
    pid = int(node.sh(f"python3 {program} 1 >/dev/null & echo $!").out)
    wait_until(lambda: Path(f"/proc/{pid}/stat").read_bytes().rpartition(b") ")[2][:1] == b"Z")
    assert is_running(pid)
    wait_until(lambda: not is_running(pid))


def test_killing_every_process_ends_one_whose_first_thread_has_ended(node):
    # Such a process has left the node's namespaces by its first thread alone, while the others
    # still write: as a killed daemon is while its threads end.
    program = node.write("outlived.py", OUTLIVED_BY_A_THREAD)
    pid = int(node.sh(f"python3 {program} 60 >/dev/null & echo $!").out)
    wait_until(lambda: Path(f"/proc/{pid}/stat").read_bytes().rpartition(b") ")[2][:1] == b"Z")
    node.kill_all()
    assert not is_running(pid)


@pytest.mark.parametrize("report, root, where", [
    # To the file that its options name, from a detached process of another account.
    ("""env /usr/bin/setsid /bin/sh -c 'echo "ThreadSanitizer: data race" \
        >"${TSAN_OPTIONS##*log_path=}.$$"'""", False, r"report\.[0-9]+"),
    # To the standard error of a daemon, which goes to its log, or of a command.
    ("mkdir -p state/logs; echo 'SUMMARY: AddressSanitizer: heap-use-after-free' >state/logs/x.log",
     True, r".*/state/logs/x\.log"),
    ("echo 'SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior' >&2", True, r".*/0\.err"),
], ids=["its options' file", "a daemon's log", "standard error"])
def test_a_sanitizer_report_from_any_process_fails_the_node(report, root, where):
    node = Node("reported")
    node.sh(report, root=root)
    with pytest.raises(AssertionError, match=f"reported on reported:\n{where}:\n.*Sanitizer"):
        node.close()
    assert not node.dir.exists()


def test_a_stand_in_answers_and_records(node):
    calls = node.stand_in("systemctl", "echo inactive; exit 3")
    assert node.run("systemctl", "is-active", "two words", "", status=3).out == "inactive\n"
    node.sh("systemctl", status=3)
    assert calls() == [["is-active", "two words", ""], []]


def test_a_terminal_is_real(node):
    shell = node.terminal("sh", rows=10, columns=40, env={"PS1": "ready> "})
    shell.wait_for("ready>")
    shell.resize(12, 50)
    shell.type("sh -c 'stty size; exec sleep 60'\r")
    shell.wait_for("12 50")
    shell.press("ctrl-c")
    shell.wait_for("^C\nready>")
    shell.hang_up()
    shell.wait(status=None)


def test_a_full_screen_program_leaves_the_screen_as_it_was(node):
    node.write("page", "漢字 on a page\n")
    terminal = node.terminal("sh", "-c", "echo before; less page; echo after")
    terminal.wait_for("(END)")
    assert "漢字 on a page" in terminal.lines and "before" not in terminal.lines
    assert terminal.is_raw and terminal.screen.alternate
    terminal.type("q")
    assert terminal.wait().text == "before\nafter"
    assert not terminal.is_raw


def test_the_lan_carries_multicast_and_can_be_cut(node, lan):
    sender, receiver = lan.add(node), lan.add("beta")
    with sender.network():
        out = socket.socket(type=socket.SOCK_DGRAM)
    with receiver.network():
        inbox = socket.socket(type=socket.SOCK_DGRAM)
    with out, inbox:
        inbox.settimeout(30)
        inbox.bind(("", 5353))
        group = socket.inet_aton("224.0.0.251") + socket.inet_aton(receiver.address)
        inbox.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, group)
        out.sendto(b"all", ("224.0.0.251", 5353))
        data, (source, _) = inbox.recvfrom(99)
        assert (data, source) == (b"all", sender.address)

        lan.cut(receiver)
        out.sendto(b"lost", ("224.0.0.251", 5353))
        lan.restore(receiver)
        out.sendto(b"you", (receiver.address, 5353))
        assert inbox.recv(99) == b"you"
