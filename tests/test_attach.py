"""`kiv rc` on a real terminal."""

import json
import os
import re
import signal

import pytest
from daemons import Daemon
from messaging import make_endpoint
from slow_terminal import SlowWindow, see_a_flood_to_its_end_and_go_on
from testbed import wait_until
from testbed.wire import BrokerClient

DETACH = "\x02d"
SHELL = "PS1='ready> ' exec sh"


class Session:
    """bob's, with nobody attached yet."""

    def __init__(self, node, daemon, script=SHELL, **request):
        self.node = node
        self.perch = make_endpoint(node, "bob", status="online", controllable=True)
        with BrokerClient(daemon.connect()) as client:
            client.spawn("sh", "-c", script, endpoint="bob", cwd=str(node.dir), **request)

    @property
    def record(self):
        return json.loads((self.perch / "info.json").read_text())

    def attach(self, *flags, showing="ready>", target="bob", **options):
        window = self.node.terminal("kiv", "rc", target, *flags, **options)
        window.wait_for(showing)
        return window


@pytest.fixture
def bob(node, daemon):
    return Session(node, daemon)


def leave(window):
    window.type(DETACH)
    window.wait()
    assert window.text.strip() == "[detached — 'bob' still running]"


def test_an_editor_looks_the_same_after_detach_and_attach(node, daemon):
    node.write("main.c", "int main(void) {\n  return 0; /* 日本語 */\n}\n")
    script = "TERM=xterm LC_ALL=C.UTF-8 exec vim -u NONE -N -c 'syntax on | set nu mouse=a' main.c"
    bob = Session(node, daemon, script)
    first = bob.attach(showing="return 0")
    first.type("Gotyped")
    first.wait_for("typed")
    cursor = lambda: (first.screen.cursor.y, first.screen.cursor.x)
    wait_until(lambda: "-- INSERT --" in first.text and cursor() == (3, len("  4 typed")))

    def picture(window):
        cells = [window.screen.buffer[y][x] for y in range(24) for x in range(80)]
        marks = [(c.data, c.fg, c.bg, c.bold) if c.data != " " else c.bg for c in cells]
        return marks, window.screen.cursor.x, window.screen.cursor.y

    before = picture(first)
    leave(first)
    wait_until(lambda: not bob.record.get("driven_by"))
    second = bob.attach(showing="typed")
    wait_until(lambda: picture(second) == before)
    paste_and_mouse = {2004 << 5, 1000 << 5}
    assert paste_and_mouse <= second.screen.mode
    assert not paste_and_mouse & first.screen.mode


def test_a_pager_quit_after_an_attach_leaves_the_session_s_lines(node, daemon):
    node.write("notes.txt", "".join(f"note {n}\n" for n in range(100)))
    pager = "TERM=xterm LESSHISTFILE=- less notes.txt"
    bob = Session(node, daemon, f"seq -f 'line %g' 5; {pager}; echo pager done; {SHELL}")
    leave(bob.attach(showing="note 0"))
    wait_until(lambda: not bob.record.get("driven_by"))
    window = bob.attach(showing="note 0")
    window.type("q")
    window.wait_for("ready>")
    assert window.lines[:7] == [*(f"line {n}" for n in range(1, 6)), "pager done", "ready>"]


def test_one_drives_and_others_watch_or_take_over(node, bob):
    first = bob.attach()
    told = node.kiv("rc", "bob", status=1).err
    assert told.startswith("'bob' is controlled by another window on this machine.\n")

    viewer = bob.attach("--view", rows=30, columns=100)
    assert b"[viewing 80x24 \xe2\x80\x94 your terminal is 100x30]" in viewer.raw
    assert bob.record["viewer_count"] == 1
    viewer.type("touch by-viewer\r")
    first.type("echo $((6 * 7))\r")
    viewer.wait_for("42")
    leave(viewer)

    taker = bob.attach("--take", target="bob@alpha")
    first.wait()
    assert "[displaced — 'bob' was taken over by another window on this machine]" in first.text
    taker.type("exit 3\r")
    taker.wait()
    assert taker.text.strip() == "[session 'bob@alpha' ended (Some(3))]"
    assert not (node.dir / "by-viewer").exists()


def test_the_endpoint_rests_while_nobody_drives_it(bob):
    leave(bob.attach())
    wait_until(lambda: bob.record.get("rest_state") == "dormant" and not bob.record.get("driven_by"))
    leave(bob.attach("--view"))
    assert bob.record["rest_state"] == "dormant"
    bob.attach()
    assert bob.record["rest_state"] == "active"


@pytest.mark.parametrize("ending", [signal.SIGHUP, signal.SIGKILL])
def test_the_endpoint_rests_when_the_terminal_that_drives_it_goes(bob, ending):
    leave(bob.attach())
    wait_until(lambda: bob.record.get("rest_state") == "dormant" and not bob.record.get("driven_by"))
    window = bob.attach()
    assert bob.record["rest_state"] == "active"
    window.signal(ending)
    window.wait(None)
    wait_until(lambda: bob.record.get("rest_state") == "dormant" and not bob.record.get("driven_by"))


def test_the_size_of_the_window_reaches_the_program(node, daemon):
    script = "echo 'ready>'; while sleep 0.05; do stty size; done"
    window = Session(node, daemon, script).attach(showing="30 100", rows=30, columns=100)
    window.resize(40, 120)
    window.wait_for("40 120")


def test_a_large_paste_arrives_whole(node, daemon):
    paste = os.urandom(500_000).hex()
    script = f"stty raw -echo; echo 'ready>'; head -c {len(paste)} > pasted"
    window = Session(node, daemon, script).attach()
    window.type(paste)
    window.wait()
    assert (node.dir / "pasted").read_text() == paste


def test_a_flood_of_output_arrives_whole(node, daemon):
    Session(node, daemon, "echo 'ready>'; read go; stty -opost; seq 500000 > many; cat many")
    client = node.start("kiv", "rc", "bob")
    client.wait_for("ready>")
    client.write("\n")
    client.wait()
    assert re.findall(r"^\d+$", client.out, re.M) == [str(n + 1) for n in range(500000)]


def test_a_terminal_that_reads_slowly_is_brought_to_the_end_of_a_flood(node, bob):
    see_a_flood_to_its_end_and_go_on(SlowWindow(node, "kiv", "rc", "bob"))


def test_it_rides_through_a_refresh_and_types_nothing_twice(node, daemon, bob):
    window = bob.attach()
    for generation in 1, 2:
        window.type(f"echo {generation} >> typed; echo done$(({generation}))\r")
        window.wait_for(f"done{generation}")
        node.kiv("node", "refresh")
        daemon.wait_for_brain(generation)
    window.type("exit\r")
    window.wait()
    assert (node.dir / "typed").read_text() == "1\n2\n"
    assert "ended (Some(0))" in window.text


def test_it_waits_for_a_daemon_that_has_gone(node, daemon, bob):
    # A bound too long to add to the clock is waited for as long as it takes, not given up at once.
    driver = bob.attach(env={"KIV_RC_RECONNECT_MS": str(2**64 - 1)})
    viewer = bob.attach("--view")
    daemon.signal(signal.SIGKILL)
    viewer.wait_for("Reconnecting to local daemon… ")
    leave(viewer)
    Session(node, Daemon(node).start(), "echo again; cat")
    driver.wait_for("again")
    assert "target=local daemon attempt=1 " in (node.home / "logs/obs/rc-reconnect.log").read_text()


def test_a_daemon_that_does_not_come_back_in_time_fails_the_attachment(daemon, bob):
    window = bob.attach(env={"KIV_RC_RECONNECT_MS": "1000"}, columns=300)
    daemon.signal(signal.SIGKILL)
    window.type("echo typed while it was gone\r")
    window.wait(1)
    assert "RC_FAIL:bob: the link was lost: session 'bob' lost — the kiv daemon is down and " \
        "didn't come back within 1s." in window.text
    assert "Keys typed since then may not have arrived" in window.text


def test_twenty_attachments_at_once(node, bob):
    viewers = [node.terminal("kiv", "rc", "bob", "--view") for _ in range(19)]
    driver = bob.attach()
    wait_until(lambda: bob.record.get("viewer_count") == 19)
    driver.type("echo $((6 * 7))\r")
    for window in driver, *viewers:
        window.wait_for("42")
        leave(window)


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGHUP, None])
def test_the_terminal_is_left_as_it_was(node, daemon, ending):
    bob = Session(node, daemon, r"printf '\33[?1049h\33[?25l\33[?1003h\33[31mready>'; cat")
    window = bob.attach()
    assert window.is_raw and window.screen.alternate
    window.signal(ending) if ending else window.type(DETACH)
    window.wait(None)
    screen = window.screen
    assert not (window.is_raw or screen.alternate or screen.cursor.hidden)
    assert 1003 << 5 not in screen.mode and screen.cursor.attrs.fg == "default"
    wait_until(lambda: not bob.record.get("controlled"))


def test_it_says_why_there_is_nothing_to_attach_to(node):
    make_endpoint(node, "away", status="offline", driven_by="far")
    make_endpoint(node, "own", status="online", state="live_agent")
    make_endpoint(node, "driven", status="online", driven_by="far")
    for arguments, told in [
        (["away"], "Endpoint 'away' is offline — nothing to attach to.\n  kiv go away   to"),
        (["own"], "Endpoint 'own' is online but harness-hosted"),
        (["driven"], "'driven' is controlled by far.\n"),
        (["driven", "--take"], "The kiv daemon isn't running"),
        (["home:away"], "The kiv daemon isn't running"),
        (["engine-room", "--view", "--code", "1"], "The engine room has no viewport"),
        (["engine-room@beta"], "The engine room takes its controls from its own node only."),
    ]:
        assert node.kiv("rc", *arguments, status=1).err.startswith(told)

    daemon = Daemon(node).start(env={"KIV_SPAWN_CLIENT_GRACE_MS": "0"})
    assert node.kiv("rc", "eve", status=1).err.startswith("No live session for 'eve' — not running")
    assert "bad address: " in node.kiv("rc", "../x", status=1).err
    Session(node, daemon, "exec sleep 600", adapter="demo")
    told = node.kiv("rc", "bob", env={"KIV_SPAWN_CLIENT_GRACE_MS": "0"}, status=1).err
    assert told.startswith("Endpoint 'bob' has a defunct session")


def test_the_engine_room_asks_for_its_code(node):
    assert "this node has no engine room, so there is no code to ask for — run the ceremony " \
        "first" in node.kiv("rc", "engine-room", status=1).err
    room = {"home_subnet": "home", "adapter": "demo", "advertise_to": [], "provisioned_ms": 1}
    node.write(node.home / "identity/trust/engine-room.json", json.dumps(room))
    assert "stdin is not a terminal — pass --code" in node.kiv("rc", "engine-room", status=1).err
    for keys, told, status in ("\x1b", "RC_CANCELLED:engine-room", 0), ("\r", "isn't running", 1):
        window = node.terminal("kiv", "rc", "engine-room", columns=120)
        window.wait_for("the engine room on alpha needs a member or admin code for subnet home")
        window.type("12x3")
        window.wait_for("(Esc cancels): 123")
        window.type(keys)
        window.wait(status)
        assert told in window.text and not window.is_raw
