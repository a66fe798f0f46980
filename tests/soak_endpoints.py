"""The daemon under a long load of sends to many endpoints: 200 endpoints, 50 of them hosted, with
10,000 messages queued, and sends to 150 of them for KIV_SOAK_MINUTES (default 5). `scripts/soak
endpoints` runs it and reports the daemon's resident size and open files as it goes; this file
checks only that every send got a verdict that keeps its message.

Not collected with the other tests: it is a soak, not a check of one behaviour.
"""

import os
import random
import re
import threading
import time

from adapters import add_adapter
from daemons import Daemon
from messaging import make_endpoint
from testbed import wait_until

MINUTES = float(os.environ.get("KIV_SOAK_MINUTES", "5"))
ENDPOINTS, HOSTED, TARGETS, QUEUED = 200, 50, 150, 10_000
SENDERS = int(os.environ.get("KIV_SOAK_SENDERS", "4"))

MANIFEST = """
[session.self]
command = "cat > /dev/null"
"""


def away(number):
    return f"away{number:03}"


def hosted(number):
    return f"host{number:02}"


def send(node, target, body):
    done = node.kiv("send", target, "--from", "amy", input=body, status=None)
    verdict = done.err.strip().splitlines()[-1] if done.err.strip() else ""
    assert re.fullmatch(rf"(SENT|QUEUED):{target}", verdict), (target, done.status, done.err)


def fill(node, names, count):
    """Queues `count` messages among the endpoints, with SENDERS senders at once."""
    def each(start):
        for number in range(start, count, SENDERS):
            send(node, names[number % len(names)], f"q{number}")

    run_together(each, range(SENDERS))


def run_together(work, arguments):
    failures = []

    def guarded(argument):
        try:
            work(argument)
        except BaseException as failure:  # noqa: BLE001 - reported once the others end
            failures.append(failure)

    threads = [threading.Thread(target=guarded, args=(each,)) for each in arguments]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def test_the_daemon_sends_to_many_endpoints_for_a_long_while(node):
    away_names = [away(n) for n in range(ENDPOINTS - HOSTED)]
    hosted_names = [hosted(n) for n in range(HOSTED)]
    for name in away_names:
        make_endpoint(node, name)
    for name in hosted_names:
        perch = make_endpoint(node, name, status="online", controllable=True)
        (perch / "ready").touch()
        (perch / ".idle").touch()
    add_adapter(node, MANIFEST)
    daemon = Daemon(node)
    daemon.configure(startup_endpoints=[{"id": name, "adapter": "demo"} for name in hosted_names])
    daemon.start()
    wait_until(lambda: daemon.log.count("SPAWN_PHASE:") >= HOSTED, "every session to start")

    targets = away_names[: TARGETS - HOSTED] + hosted_names
    fill(node, away_names, QUEUED)
    print(f"soak: {QUEUED} queued; sending to {len(targets)} endpoints for {MINUTES} minutes",
          flush=True)
    end = time.monotonic() + MINUTES * 60
    sent = [0] * SENDERS

    def keep_sending(sender):
        rng = random.Random(sender)
        while time.monotonic() < end:
            target = rng.choice(targets)
            send(node, target, f"s{sender}-{sent[sender]}")
            sent[sender] += 1
            # What an away endpoint is sent is taken from time to time, as a reader would, so
            # that its queue stays near where it began.
            if target.startswith("away") and rng.random() < 0.01:
                node.kiv("ready", target, "--once")

    run_together(keep_sending, range(SENDERS))
    print(f"soak: {sum(sent)} sent", flush=True)
