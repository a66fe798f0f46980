"""A client of the daemon's local sockets, made from the wire forms alone.

A frame is a 32-bit big-endian length and then JSON: {"protocol_version", "kind", "payload"}.
"""

import base64
import json


class Wire:
    """Frames over a connected socket, on which it says hello. A `with` block closes it."""

    def __init__(self, connection):
        self.connection = connection
        self._reader = connection.makefile("rb")
        self.send("hello", protocol_version=1, role="brain")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        self._reader.close()
        self.connection.close()

    def send(self, kind, /, **payload):
        body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload or None}).encode()
        self.connection.sendall(len(body).to_bytes(4, "big") + body)

    def receive(self):
        """The next frame's kind and payload. Raises EOFError once the other side has closed."""
        envelope = json.loads(self._read(int.from_bytes(self._read(4), "big")))
        return envelope["kind"], envelope["payload"]

    def wait_for(self, wanted):
        """The payload of the next frame of that kind. An "error" on the way fails the test."""
        __tracebackhide__ = True
        while True:
            kind, payload = self.receive()
            if kind == wanted:
                return payload
            assert kind != "error", payload["message"]

    def call(self, kind, reply, /, **payload):
        __tracebackhide__ = True
        self.send(kind, **payload)
        return self.wait_for(reply)

    def _read(self, count):
        data = self._reader.read(count)
        if len(data) < count:
            raise EOFError("the connection was closed")
        return data


class BrokerClient(Wire):
    """Follows one session: the last that it spawned or subscribed to."""

    def __init__(self, connection):
        super().__init__(connection)
        self.session_id = None
        self.pid = None
        self.output = bytearray()  # All that has been received, repaints too.

    def receive(self):
        kind, payload = super().receive()
        if kind == "output":
            self.output += base64.b64decode(payload["data_b64"])
        return kind, payload

    def spawn(self, program, *args, rows=24, cols=80, **request):
        """Starts a session, controls it and returns its id. `request` may name an `endpoint`."""
        request |= {"program": program, "args": args, "rows": rows, "cols": cols}
        spawned = self.call("spawn", "spawned", **request)
        self.session_id, self.pid = spawned["session_id"], spawned["pid"]
        return self.session_id

    def subscribe(self, session_id, intent="control", from_seq=0, **request):
        """Asks to be a "viewer", or to "control" or "take" the session, and returns the reply."""
        self.session_id = session_id
        request |= {"session_id": session_id, "intent": intent, "from_seq": from_seq}
        return self.call("subscribe", "subscribed", **request)

    def type(self, text):
        data = base64.b64encode(text.encode()).decode()
        self.send("input", session_id=self.session_id, data_b64=data)

    def resize(self, rows, cols):
        self.send("resize", session_id=self.session_id, rows=rows, cols=cols)

    def kill(self):
        self.send("kill", session_id=self.session_id)

    def sessions(self):
        return self.call("sessions", "sessions-reply")["sessions"]

    def wait_for_output(self, text):
        __tracebackhide__ = True
        wanted, start = text.encode(), 0
        while self.output.find(wanted, start) < 0:
            start = max(0, len(self.output) - len(wanted))
            self.wait_for("output")

    def wait_for_exit(self):
        """Returns the program's exit code."""
        __tracebackhide__ = True
        return self.wait_for("exit")["code"]
