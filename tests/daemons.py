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

    def signal(self, number):
        """Signals the daemon that daemon.pid names, which must be running."""
        assert self.node.signal_pid(self.pid, number), "the daemon had ended"

    def signal_brain(self, number, generation=0):
        """Signals its brain once one of that generation or a later one is ready; returns its pid."""
        brain = self.wait_for_brain(generation)
        assert self.node.signal_pid(brain, number), "the brain had ended"
        return brain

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

    @property
    def tag(self):
        """The tag in the names of its sockets, which it has published."""
        return (self.node.home / "daemon.tag").read_text().strip()

    def socket_name(self, role="broker"):
        """With the NUL that makes it abstract."""
        return "\0" + socket_name(role, self.tag)

    def connect(self, role="broker"):
        """A connection to one of its sockets, on which nothing has been said yet."""
        with self.node.network():
            connection = socket.socket(socket.AF_UNIX)
        connection.settimeout(PATIENCE)
        connection.connect(self.socket_name(role))
        return connection


ROLES = ["seed", "broker", "drive", "digest", "tunnel", "service"]


def socket_name(role, tag):
    return f"kiv-daemon-{role}-{tag}.sock"


_MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & _MASK


def siphash13(data):
    """SipHash-1-3 with a key of sixteen zero bytes."""
    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def half(a, b, c, d, s, t):
        v[a] = (v[a] + v[b]) & _MASK
        v[b] = _rotl(v[b], s) ^ v[a]
        v[c] = (v[c] + v[d]) & _MASK
        v[d] = _rotl(v[d], t) ^ v[c]

    def rounds(count):
        for _ in range(count):
            half(0, 1, 2, 3, 13, 16)
            v[0] = _rotl(v[0], 32)
            half(2, 1, 0, 3, 17, 21)
            v[2] = _rotl(v[2], 32)

    whole = len(data) - len(data) % 8
    words = [int.from_bytes(data[i:i + 8], "little") for i in range(0, whole, 8)]
    words.append((len(data) & 0xFF) << 56 | int.from_bytes(data[whole:], "little"))
    for word in words:
        v[3] ^= word
        rounds(1)
        v[0] ^= word
    v[2] ^= 0xFF
    rounds(3)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def hashed_tag(path):
    """The tag of a home's sockets where its daemon publishes none, as an older one did."""
    hashed, lengths = b"", 0
    for index, part in enumerate(str(path).encode().split(b"/")):
        if part and (index == 0 or part != b"."):
            hashed += part
            lengths = (lengths + len(part)) & _MASK
            lengths = (lengths >> 2 | lengths << 62) & _MASK
    return f"{siphash13(hashed + lengths.to_bytes(8, 'little')):016x}"
