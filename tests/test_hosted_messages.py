"""Messages to an endpoint that the daemon hosts, which are typed into its terminal."""

import json
import os
import signal

import pytest
from adapters import add_adapter
from daemons import Daemon
from harnesses import bind
from messaging import collect, make_endpoint, msg, spool_rows, without_ids
from testbed import is_running, wait_until

MANIFEST = """
[session.self]
command = "sh {adapter_dir}/agent"
[message-idle-translation-binary]
command = "python3 -u {adapter_dir}/translate.py"
"""

TRANSLATE = """
import json, os, sys

for request in map(json.loads, sys.stdin):
    if request["type"] != "event":
        continue
    if os.path.exists(os.path.expanduser("~/crash")):
        sys.exit(1)
    if os.path.exists(os.path.expanduser("~/dawdle")):
        continue
    text = request["envelope"].strip()
    for command in {"key": "ctrl+u"}, {"text": text}, {"key": "enter"}, {"commit": True}:
        print(json.dumps(command))
"""


class Hosted:
    """bob, idle in a session whose program writes down each line that is entered."""

    def __init__(self, node):
        self.node = node
        self.lines = node.write("entered", "")
        node.write("demo/agent", f"cat >> {self.lines}")
        node.write("demo/translate.py", TRANSLATE)
        add_adapter(node, MANIFEST)
        self.perch = make_endpoint(node, "bob", status="online", controllable=True)
        (self.perch / "ready").touch()
        self.set_idle(True)
        self.daemon = Daemon(node)
        self.daemon.configure(startup_endpoints=[{"id": "bob", "adapter": "demo"}])
        self.daemon.start().wait_for("SPAWN_PHASE:bob phase=row_inserted")

    def set_idle(self, idle):
        marker = self.perch / ".idle"
        marker.touch() if idle else marker.unlink()

    def send(self, body, *flags, **options):
        return self.node.kiv("send", "bob", "--from", "amy", *flags, input=body, **options).err

    def entered(self):
        """Every line so far. They come in order, so a last one shows that none is on its way."""
        self.send("last", "--force-native")
        wait_until(lambda: ">last<" in self.lines.read_text())
        lines = without_ids(self.lines.read_text()).splitlines()
        return lines[: lines.index(msg("amy", "last"))]

    def waiting(self):
        return sum(not row["delivered"] for row in spool_rows(self.node, "bob"))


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
        assert sender.err == "SENT:bob\n"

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


def test_killing_the_daemon_loses_no_message_that_waits_to_be_typed(node, bob):
    node.write("dawdle", "")
    for number in range(5):
        assert bob.send(f"number {number}") == "SENT:bob\n"

    os.kill(bob.daemon.pid, signal.SIGKILL)
    wait_until(lambda: not is_running(bob.daemon.pid))
    assert collect(node, "bob") == [msg("amy", f"number {n}") for n in range(5)]
