"""Clients that hold a web server's connections by sending their request heads a byte at a time."""

import select
import socket
import threading
import time


class Tricklers:
    """`count` connections from `node`'s network to `address`, each sending one byte of a request
    head every `every` seconds and never finishing it. With `refill`, each one that the server
    closes is replaced at once, as an attacker would, for at most `lasting` seconds in all."""

    def __init__(self, node, address, count, every, refill=False, lasting=30):
        self._node, self._address, self._every, self._refill = node, address, every, refill
        self._until = time.monotonic() + lasting
        self._stop = threading.Event()
        self._lock = threading.Lock()  # So that `open` never sees a replacement half made.
        self._failure = None
        self.lives = []  # Of each connection that the server closed: how long it was open.
        self.replaced = 0
        self._open = [self._connect() for _ in range(count)]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def open(self):
        """The connections held, counting one that the server closed until it is noticed."""
        self._raise_failure()
        with self._lock:
            return len(self._open)

    def stop(self):
        self._stop.set()
        self._thread.join()
        for conn, _ in self._open:
            conn.close()
        self._raise_failure()

    def _raise_failure(self):
        if self._failure is not None:
            raise AssertionError("the trickling clients broke off") from self._failure

    def _connect(self):
        with self._node.network():
            conn = socket.create_connection(self._address, timeout=5)
        conn.setblocking(False)
        return conn, time.monotonic()

    def _run(self):
        try:
            while not self._stop.is_set() and time.monotonic() < self._until:
                for entry in list(self._open):
                    if self._closed(entry[0]):
                        self._replace(entry)
                self._stop.wait(self._every)
        # Handed to the test, which would otherwise go on reading a count that no longer moves.
        except Exception as failure:
            self._failure = failure

    def _replace(self, entry):
        life = time.monotonic() - entry[1]
        # Connected before the closed one leaves the count: a test that looks in between would
        # otherwise find the attacker a place short, though it is about to take that place back.
        replacement = self._connect() if self._refill else None
        with self._lock:
            self._open.remove(entry)
            self.lives.append(life)
            if replacement:
                self._open.append(replacement)
                self.replaced += 1
        entry[0].close()

    @staticmethod
    def _closed(conn):
        try:
            conn.send(b"G")
            readable, _, _ = select.select([conn], [], [], 0)
            return bool(readable) and conn.recv(1) == b""
        except OSError:
            return True
