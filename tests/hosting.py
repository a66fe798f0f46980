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
    keys = {"key": "ctrl+u"}, {"text": request["envelope"].strip()}, {"key": "enter"}
    commit = json.dumps({"commit": True}) + "\\n"
    answer = "".join(json.dumps(command) + "\\n" for command in keys)
    # Between its last key and its commit, while ~/pause is there. Else the answer in one write.
    if os.path.exists(os.path.expanduser("~/pause")):
        sys.stdout.write(answer)
        open(os.path.expanduser("~/paused"), "w").close()
        for _ in range(100):
            if os.path.exists(os.path.expanduser("~/pause")):
                time.sleep(0.1)
        answer = ""
    sys.stdout.write(answer + commit)
"""


# What a hosted program does first: nothing is typed into its session before it says it is idle.
# ~/said-idle tells the test that the report, with the drain of the spool that it runs, is over.
REPORTS_IDLE = ("kiv api bind bob --set-session-id s1 >/dev/null 2>&1; "
                "kiv api state idle bob --session-id=s1 >/dev/null 2>&1; : > ~/said-idle; ")


class Hosted:
    """bob, idle in a session whose program writes down each line that is entered. A program of
    its own says so itself where `{ready}` stands in it. Not `started`, it is left to start."""

    def __init__(self, node, agent="{ready}cat >> {lines}", started=True):
        self.node = node
        self.lines = node.write("entered", "")
        node.write("demo/agent", agent.format(lines=self.lines, dir=node.dir, ready=REPORTS_IDLE))
        node.write("demo/translate.py", TRANSLATE)
        add_adapter(node, MANIFEST)
        self.perch = make_endpoint(node, "bob", status="online", controllable=True)
        (self.perch / "ready").touch()
        self.set_idle(True)
        # The live host's passes run beside the typing, as they do on a user's node.
        node.env.pop("KIV_LIVEHOST_RECONCILE_DISABLE", None)
        self.daemon = Daemon(node)
        self.daemon.configure(startup_endpoints=[{"id": "bob", "adapter": "demo"}])
        self.daemon.start()
        if started:
            self.daemon.wait_for("SPAWN_PHASE:bob phase=row_inserted")
            self.wait_ready()

    def wait_ready(self):
        """Until the program of the session that was started last has said that it is idle, and
        its report has ended: the marker alone comes before the report's drain of the spool."""
        said = self.node.dir / "said-idle"
        wait_until(said.exists, "bob to say that it is idle")
        said.unlink()

    def set_idle(self, idle):
        marker = self.perch / ".idle"
        marker.touch() if idle else marker.unlink()

    def send(self, body, *flags, **options):
        return self.node.kiv("send", "bob", "--from", "amy", *flags, input=body, **options).err

    def entered(self):
        """Every line so far. They come in order, so a last one shows that none is on its way.
        A native send goes ahead of what waits, so it waits first for those being typed."""
        wait_until(lambda: not any(row["held"] for row in spool_rows(self.node, "bob")),
                   "the messages being typed to be seen read")
        self.send("last", "--force-native")
        self.wait_typed(">last<")
        # Until the daemon has seen it read, a kill would have it typed again.
        wait_until(lambda: not spool_rows(self.node, "bob")[-1]["in_doubt"], "it to be seen read")
        lines = without_ids(self.lines.read_text()).splitlines()
        return lines[: lines.index(msg("amy", "last"))]

    def wait_typed(self, text):
        """Until `text` has been typed. It may come behind hundreds of messages, typed at the pace
        the program reads them: the wait gives up only once no line has come for a while."""
        __tracebackhide__ = True
        typed = self.lines.read_text()
        while text not in typed:
            wait_until(lambda: len(self.lines.read_text()) > len(typed),
                       f"{text!r}, or another line after the {typed.count(chr(10))} typed")
            typed = self.lines.read_text()

    def waiting(self):
        return sum(not row["delivered"] for row in spool_rows(self.node, "bob"))
