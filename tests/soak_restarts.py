"""Messages to an agent across many ends and starts of its daemon, on a machine whose processors
are held up: two cores that the soak shares with programs that never rest. Each of KIV_SOAK_ROUNDS
rounds (default 100) sends 15 messages back to back, then kills the daemon or stops it with
`kiv node stop --force`, by turns, and starts it again; the agent's session starts with it, and the
live host's passes run meanwhile. Every message must arrive, and none of a round more than
KIV_SOAK_LONGEST seconds (default 15) after it was sent. `scripts/soak restarts` runs it. It prints
how long each round's messages waited, at the median and at the most.

Not collected with the other tests: it is a soak, not a check of one behaviour.
"""

import os
import re
import signal
import statistics
import threading
import time

from busy_cores import busy_cores
from hosting import Hosted
from messaging import without_ids
from testbed import is_running, wait_until

ROUNDS = int(os.environ.get("KIV_SOAK_ROUNDS", "100"))
LONGEST = float(os.environ.get("KIV_SOAK_LONGEST", "15"))
EACH = 15
BODY = re.compile(r">(r\d+m\d+)</EVENT>")


class Arrivals:
    """When each body was first seen typed, looked for every 20 ms."""

    def __init__(self, lines):
        self.lines, self.seen = lines, {}
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def watch(self):
        while not self.stopped.wait(0.02):
            now = time.monotonic()
            for body in BODY.findall(without_ids(self.lines.read_text())):
                self.seen.setdefault(body, now)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def end(bob, round_number):
    """Kills the daemon or stops it, by turns."""
    if round_number % 2:
        bob.daemon.stop()
        return
    pid = bob.daemon.pid
    bob.daemon.signal(signal.SIGKILL)
    wait_until(lambda: not is_running(pid), "the daemon to end")


def test_no_message_waits_long_across_restarts_on_busy_cores(node):
    with busy_cores(2):
        bob = Hosted(node, "{ready}exec cat >> {lines}")
        arrivals = Arrivals(bob.lines)
        waits = []
        try:
            for round_number in range(ROUNDS):
                sent = {}
                for number in range(EACH):
                    body = f"r{round_number}m{number}"
                    assert bob.send(body) in ("SENT:bob\n", "QUEUED:bob\n")
                    sent[body] = time.monotonic()
                end(bob, round_number)
                bob.daemon.start()
                wait_until(lambda: all(body in arrivals.seen for body in sent),
                           f"round {round_number}'s messages", timeout=LONGEST + 60)
                took = [arrivals.seen[body] - at for body, at in sent.items()]
                waits.append(max(took))
                print(f"soak: round {round_number}: median {statistics.median(took):.2f} s, "
                      f"longest {max(took):.2f} s", flush=True)
        finally:
            arrivals.stop()
    print(f"soak: {len(waits)} rounds; the longest wait of a round: median "
          f"{statistics.median(waits):.2f} s, at most {max(waits):.2f} s", flush=True)
    assert max(waits) <= LONGEST, [round(wait, 2) for wait in waits]
