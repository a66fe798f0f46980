"""An endpoint that the daemon hosts, whose program writes down each line that is typed into it."""

from adapters import add_adapter
from daemons import Daemon
from messaging import make_endpoint, msg, spool_rows, without_ids
from testbed import wait_until

MANIFEST = """
[session.self]
command = "sh {adapter_dir}/agent"
[message-idle-translation-binary]
command = "python3 -u {adapter_dir}/translate.py"
"""

TRANSLATE = """
import json, os, sys, time

for request in map(json.loads, sys.stdin):
    if request["type"] != "event":
        continue
    if os.path.exists(os.path.expanduser("~/crash")):
        sys.exit(1)
    if os.path.exists(os.path.expanduser("~/dawdle")):
        continue
    text = request["envelope"].strip()
    for command in {"key": "ctrl+u"}, {"text": text}, {"key": "enter"}:
        print(json.dumps(command))
    # Between its last key and its commit, while ~/pause is there.
    if os.path.exists(os.path.expanduser("~/pause")):
        open(os.path.expanduser("~/paused"), "w").close()
        for _ in range(100):
            if os.path.exists(os.path.expanduser("~/pause")):
                time.sleep(0.1)
    print(json.dumps({"commit": True}))
"""


class Hosted:
    """bob, idle in a session whose program writes down each line that is entered."""

    def __init__(self, node, agent="cat >> {lines}"):
        self.node = node
        self.lines = node.write("entered", "")
        node.write("demo/agent", agent.format(lines=self.lines, dir=node.dir))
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
