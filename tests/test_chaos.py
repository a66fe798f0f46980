"""Messages under faults: senders to a listener, a hosted agent and an away endpoint, while the
listener, the brain, the daemon and a hook that drains the agent's spool are killed at random.

Every message reported SENT or QUEUED must be logged as sent exactly once, and arrive, exactly once
but for two that nothing can tell arrived, which are offered again and so may arrive twice: one
that the daemon was typing the last keys of when it was killed, whose spool row says that it was
in doubt; and the last that a listener showed before it was killed. `scripts/soak` runs it longer;
KIV_CHAOS_SEED repeats a run.
"""

import json
import os
import random
import re
import signal
import sqlite3
import threading
import time
from collections import Counter
from contextlib import closing

from harnesses import bind
from hosting import Hosted
from messaging import collect, listen, make_endpoint
from testbed import is_running, wait_until

SENDERS = int(os.environ.get("KIV_CHAOS_SENDERS", "8"))
EACH = int(os.environ.get("KIV_CHAOS_MESSAGES", "40"))
TARGETS = ("lis", "bob", "away")


class Chaos:
    """Kills one of the node's parts at a time, and brings it back, until it is told to stop."""

    def __init__(self, node, bob, rng):
        self.node, self.bob, self.rng = node, bob, rng
        self.token = bind(node, "bob")
        self.listeners = [listen(node, "lis")]
        self.stopped = threading.Event()
        self.done = Counter()

    def run(self):
        while not self.stopped.wait(self.rng.uniform(0.02, 0.1)):
            # The daemon once, early, so that most of the run goes to what follows a crash.
            if sum(self.done.values()) == 4:
                fault = self.kill_daemon
            else:
                faults = [self.kill_listener, self.kill_listener, self.kill_brain, self.kill_hook]
                fault = self.rng.choice(faults)
            fault()
            self.done[fault.__name__] += 1

    def kill_listener(self):
        self.listeners[-1].signal(signal.SIGKILL)
        self.listeners[-1].wait(None)
        self.listeners.append(listen(self.node, "lis"))

    def kill_brain(self):
        ready = json.loads((self.node.home / "brain.ready").read_text())
        if is_running(ready["pid"]):
            os.kill(ready["pid"], signal.SIGKILL)

    def kill_daemon(self):
        pid = self.bob.daemon.pid
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not is_running(pid))
        self.bob.daemon.start()

    def kill_hook(self):
        hook = self.node.start("kiv", "api", "state", "idle", "bob", "--token", self.token)
        time.sleep(self.rng.uniform(0, 0.08))
        hook.signal(self.rng.choice([signal.SIGKILL, signal.SIGTERM, signal.SIGINT]))
        hook.wait(None)

    def settle(self):
        """Once the faults have stopped: all that waits for bob is typed, and the listener ends."""
        self.bob.daemon.wait_for_brain()

        def bob_has_nothing_waiting():
            self.node.kiv("api", "state", "idle", "bob", "--token", self.token, status=None)
            return self.bob.waiting() == 0

        wait_until(bob_has_nothing_waiting, "bob's spool to be typed")
        self.listeners[-1].signal(signal.SIGTERM)
        self.listeners[-1].wait(None)


def bodies_in(text):
    return re.findall(r">(m\d+-\d+)</EVENT>", text)


def in_doubt(perch):
    with closing(sqlite3.connect(perch / "spool.db")) as spool:
        return bodies_in("\n".join(body for body, in spool.execute(
            "SELECT body FROM messages WHERE in_doubt != 0")))


def logged_as_sent(home):
    rows = (json.loads(line.split("\t", 1)[1])
            for log in home.glob("fenery/*/io-events.log") for line in log.read_text().splitlines())
    return Counter(body for row in rows if row["kind"] == "MSG_OUT"
                   for body in bodies_in(row["payload"]))


def send_all(node, sender, verdicts):
    for number in range(EACH):
        body = f"m{sender}-{number}"
        target = TARGETS[(sender + number) % len(TARGETS)]
        done = node.kiv("send", target, "--from", "amy", input=body, status=None)
        verdicts[body] = done.err.strip()


def test_nothing_reported_sent_or_queued_is_lost_or_repeated(node):
    seed = int(os.environ.get("KIV_CHAOS_SEED") or random.randrange(1 << 32))
    make_endpoint(node, "away")
    bob = Hosted(node)
    chaos = Chaos(node, bob, random.Random(seed))
    faults = threading.Thread(target=chaos.run)
    faults.start()
    verdicts = {}
    senders = [threading.Thread(target=send_all, args=(node, n, verdicts)) for n in range(SENDERS)]
    try:
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
    finally:
        chaos.stopped.set()
        faults.join()
    chaos.settle()

    places = {"bob": bodies_in("\n".join(bob.entered()))}
    for number, listener in enumerate(chaos.listeners):
        places[f"listener {number}"] = bodies_in(listener.out)
    for name in ("lis", "away"):
        places[f"{name}'s spool"] = bodies_in("\n".join(collect(node, name)))
    arrived = Counter(body for bodies in places.values() for body in bodies)

    reported = {body for body, verdict in verdicts.items()
                if re.fullmatch(r"(SENT|QUEUED):\w+", verdict)}
    doubted = in_doubt(bob.perch)
    lost = sorted(reported - set(arrived))
    killed = chaos.listeners[:-1]
    last_of_killed = {bodies[-1] for bodies in (bodies_in(each.out) for each in killed) if bodies}
    typed_twice = {body for body in doubted if places["bob"].count(body) == 2}
    repeated = {body: [place for place, bodies in places.items() for each in bodies if each == body]
                for body, count in arrived.items()
                if count > 2 or count == 2 and body not in last_of_killed | typed_twice}
    context = f"seed {seed}, faults {dict(chaos.done)}"
    assert len(reported) == len(verdicts), f"{context}: {set(verdicts.values())}"
    assert not lost, f"{context}: lost {lost}"
    logged = logged_as_sent(node.home)
    miscounted = {body: logged[body] for body in reported if logged[body] != 1}
    assert not miscounted, f"{context}: logged as sent {miscounted}"
    assert not repeated, f"{context}: repeated {repeated}"
    assert len(doubted) <= chaos.done["kill_daemon"], f"{context}: in doubt {doubted}"
    assert chaos.done["kill_daemon"] == 1, context
