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
        self.lives = []  # Of each connection that the server closed: how long it was open.
        self.replaced = 0
        self._open = [self._connect() for _ in range(count)]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def open(self):
        return len(self._open)

    def stop(self):
        self._stop.set()
        self._thread.join()
        for conn, _ in self._open:
            conn.close()

    def _connect(self):
        with self._node.network():
            conn = socket.create_connection(self._address, timeout=5)
        conn.setblocking(False)
        return conn, time.monotonic()

    def _run(self):
        while not self._stop.is_set() and time.monotonic() < self._until:
            for entry in list(self._open):
                if self._closed(entry[0]):
                    self._open.remove(entry)
                    entry[0].close()
                    self.lives.append(time.monotonic() - entry[1])
                    if self._refill:
                        self._open.append(self._connect())
                        self.replaced += 1
            self._stop.wait(self._every)

    @staticmethod
    def _closed(conn):
        try:
            conn.send(b"G")
            readable, _, _ = select.select([conn], [], [], 0)
            return bool(readable) and conn.recv(1) == b""
        except OSError:
            return True
