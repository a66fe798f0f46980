"""Hosted sessions, as a client that knows only the wire forms sees them."""

import contextlib
import os
import resource
import socket
from pathlib import Path

import pyte
import pytest

from testbed import wait_until
from testbed.wire import BrokerClient


@pytest.fixture
def connect(daemon):
    with contextlib.ExitStack() as clients:
        yield lambda: clients.enter_context(BrokerClient(daemon.connect()))


def screen_of(output, rows=24, columns=80):
    """Each cell with its colours, and the cursor."""
    screen = pyte.Screen(columns, rows)
    pyte.ByteStream(screen).feed(bytes(output))
    cells = [[screen.buffer[row][column] for column in range(columns)] for row in range(rows)]
    return cells, (screen.cursor.y, screen.cursor.x)


def holdings(pid):
    """The names of the process's threads, what its descriptors lead to, and its zombie children."""
    # A thread may end, and a descriptor be closed, between the listing and the look at it.
    def each(entries, read):
        found = []
        for entry in entries:
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):
                found.append(read(entry))
        return found

    threads = each(Path(f"/proc/{pid}/task").iterdir(), lambda task: (task / "comm").read_text())
    descriptors = each(Path(f"/proc/{pid}/fd").iterdir(), os.readlink)
    zombies = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        with contextlib.suppress(OSError):
            if stat.read_text().rpartition(")")[2].split()[:2] == ["Z", str(pid)]:
                zombies.append(stat.parent.name)
    return threads, descriptors, zombies


def test_a_session_from_spawn_to_exit(connect):
    first, viewer, second = connect(), connect(), connect()
    session = first.spawn("sh", env={"PS1": "ready> "}, endpoint="bob")
    first.wait_for_output("ready> ")
    assert first.subscribe(session, gen=1)["role"] == "controller"

    assert viewer.subscribe(session, "viewer") == {"session_id": session, "role": "viewer"}
    assert viewer.receive() == ("size", {"session_id": session, "rows": 24, "cols": 80})

    first.resize(30, 100)
    first.type("stty size\r")
    assert viewer.wait_for("size") == {"session_id": session, "rows": 30, "cols": 100}
    for client in first, viewer:
        client.wait_for_output("30 100")

    assert second.subscribe(session, "take", gen=2)["role"] == "took_control"
    assert first.wait_for("displaced") == {"session_id": session, "by": ""}

    second.type("seq 100; exit 7\r")
    for client in second, viewer:
        assert client.wait_for_exit() == 7
        assert client.output.endswith(b"99\r\n100\r\n")
    assert second.sessions() == []


def test_a_late_viewer_gets_one_exact_repaint(connect):
    drawing = r"\033[1;31mred\033[m 日本\033[3;70H\033[44;4mover the edge\033[m\033[9;5Hdone"
    controller, viewer = connect(), connect()
    session = controller.spawn("sh", "-c", f"seq 100; printf '{drawing}'; exec cat")
    controller.wait_for_output("done")

    viewer.subscribe(session, "viewer")
    assert viewer.wait_for("output")["sync"]
    assert screen_of(viewer.output) == screen_of(controller.output)

    repaint = bytes(viewer.output)
    controller.kill()
    viewer.wait_for_exit()
    assert viewer.output == repaint


def test_a_frozen_viewer_holds_nobody_up(daemon, connect):
    # Were anyone to wait for the viewer, it would be for longer than the test does.
    daemon.stop()
    daemon.start(env={"KIV_BRAIN_WRITE_DEADLINE_MS": "600000"})
    controller, frozen = connect(), connect()
    session = controller.spawn("sh", "-c", "read go; yes | head -c 3000000")
    frozen.subscribe(session, "viewer")

    controller.type("\r")
    assert controller.wait_for_exit() == 0
    assert controller.output.endswith(b"y\r\n")
    assert frozen.wait_for("viewer_evicted") == {"session_id": session}


def test_connections_and_short_sessions_leave_nothing_behind(daemon):
    before = holdings(daemon.pid)
    for _ in range(1000):
        with BrokerClient(daemon.connect()) as client:
            client.sessions()
    for number in range(200):
        with BrokerClient(daemon.connect()) as client:
            client.spawn("echo", str(number), endpoint=f"short{number % 3}" if number % 2 else "")
            if number % 4 < 2:
                assert client.wait_for_exit() == 0
                assert client.output == b"%d\r\n" % number

    def all_returned():
        with contextlib.suppress(ProcessLookupError):
            threads, descriptors, zombies = holdings(daemon.pid)
            # One thread reads every terminal's output, and stays for the sessions to come.
            sessions_threads = [name for name in threads if name.startswith(("session-", "pty-"))]
            assert sessions_threads in ([], ["pty-drain\n"])
            assert not [target for target in descriptors if "ptmx" in target]
            assert not zombies
            # The brain makes a few connections of its own meanwhile.
            assert len(threads) < len(before[0]) + 20 and len(descriptors) < len(before[1]) + 20
            return True

    wait_until(all_returned)


def test_accepting_goes_on_after_descriptors_ran_out(daemon, connect):
    # The brain's consumers are still starting after it is ready; the window with no descriptor to
    # spare is for the test's own connection alone. (A sanitizer build checks a type the first time
    # it meets it through a pipe, and reports a fault where it cannot open one.)
    daemon.wait_until_settled()
    limits = resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (3, limits[1]))
    client = connect()
    daemon.wait_for("ACCEPT_FAIL:broker-conn")
    resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, limits)
    assert client.sessions() == []


def framed(body):
    return len(body).to_bytes(4, "big") + body


# Only the cut frame needs its sender to go quiet: the others are refused as they stand.
@pytest.mark.parametrize(
    "bad, then_closes",
    [
        ((2**24 + 1).to_bytes(4, "big") + b"{", False),
        (framed(b'{"protocol_version":1,"kind":"sessions"}')[:-5], True),
        (framed(b'{"protocol_version":1,"kind":"sessions"} and more'), False),
        (framed(b'{"kind":"sessions"}'), False),
    ],
    ids=["oversized", "truncated", "malformed", "no-envelope"],
)
def test_a_bad_frame_ends_its_own_connection_alone(connect, bad, then_closes):
    sound = connect()
    session = sound.spawn("sh", "-c", "exec cat")
    culprit = connect()
    culprit.connection.sendall(bad)
    if then_closes:
        culprit.connection.shutdown(socket.SHUT_WR)
    with pytest.raises(EOFError):
        culprit.receive()

    sound.type("still here\r")
    sound.wait_for_output("still here")
    assert [info["session_id"] for info in sound.sessions()] == [session]


def test_a_bad_payload_is_refused_and_the_connection_goes_on(connect):
    client = connect()
    client.send("kill", session_id="seven")
    kind, refusal = client.receive()
    assert kind == "error" and refusal["message"].startswith("bad kill payload: ")
    assert client.sessions() == []
