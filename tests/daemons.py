"""The daemon of a node."""

import json
import re
import socket
import time
from pathlib import Path

from testbed import is_running, wait_until
from testbed.waiting import PATIENCE


class Daemon:
    """Whichever daemon the node's state home has at the moment."""

    def __init__(self, node):
        self.node = node

    def start(self, **options):
        """Starts it and waits for its brain. The options are those of `node.kiv`."""
        self.node.kiv("node", "start", **options)
        self.wait_for_brain()
        return self

    def stop(self):
        """Stops it with its sessions, until the next `start`."""
        self.node.kiv("node", "stop", "--force")

    def configure(self, **settings):
        """Adds to daemon.json."""
        path = self.node.home / "daemon.json"
        path.write_text(json.dumps(json.loads(path.read_text()) | settings))

    @property
    def pid(self):
        return int((self.node.home / "daemon.pid").read_text())

    @property
    def log(self):
        return (self.node.home / "logs/daemon.stderr.log").read_text(errors="replace")

    def wait_for(self, wanted, timeout=PATIENCE):
        """Waits until the log shows a text or a compiled pattern, and returns the match."""
        __tracebackhide__ = True
        pattern = re.compile(re.escape(wanted)) if isinstance(wanted, str) else wanted
        return wait_until(lambda: pattern.search(self.log), f"{wanted!r} in the log", timeout)

    def wait_for_brain(self, generation=0):
        """Waits until a brain of that generation or a later one is ready, and returns its pid."""

        def ready_brain():
            ready = json.loads((self.node.home / "brain.ready").read_text())
            return ready["generation"] >= generation and is_running(ready["pid"]) and ready["pid"]

        return wait_until(ready_brain, f"a brain of generation {generation}")

    def wait_until_settled(self, still=0.3):
        """Waits until the daemon and its brain have used no processor time for `still` seconds,
        which is when the brain's consumers have done their first round."""
        brain = self.wait_for_brain()

        def processor_ticks():
            ticks = 0
            for pid in (self.pid, brain):
                fields = Path(f"/proc/{pid}/stat").read_bytes().rpartition(b") ")[2].split()
                ticks += int(fields[11]) + int(fields[12])
            return ticks

        last = [processor_ticks(), time.monotonic()]

        def settled():
            ticks, now = processor_ticks(), time.monotonic()
            if ticks != last[0]:
                last[:] = [ticks, now]
            return now - last[1] >= still

        wait_until(settled, "the daemon and its brain to settle")

    def socket_name(self, role="broker"):
        """With the NUL that makes it abstract."""
        listed = Path(f"/proc/{self.node.pid}/net/unix").read_text()
        tag = re.search(r"@kiv-daemon-seed-(\w+)\.sock", listed)[1]
        return f"\0kiv-daemon-{role}-{tag}.sock"

    def connect(self, role="broker"):
        """A connection to one of its sockets, on which nothing has been said yet."""
        with self.node.network():
            connection = socket.socket(socket.AF_UNIX)
        connection.settimeout(PATIENCE)
        connection.connect(self.socket_name(role))
        return connection
