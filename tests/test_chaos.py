"""Messages under faults: senders to a listener, a hosted agent and an away endpoint, while the
listener, the brain, the daemon and a hook that drains the agent's spool are killed at random; the
daemon more than once, once within a second of its start, and for a while with no daemon at all.
The listener is also stopped and continued, and its output pipe left full for a while. The agent
reads its keyboard only a moment after it starts.

Every message reported SENT or QUEUED must arrive, exactly once but for those that nothing can tell
arrived, which are offered again and so may arrive more than once: those typed into the agent
whose keys it had not been seen to read when the daemon was killed, whose spool rows say that they
were in doubt, once more for each kill; and the last that a listener showed before it was killed.
A send may also be told that another process held a lock for as long as it waits, and that
nothing was sent: on a machine whose disk and processors are held up for seconds, the commits to
one spool can each take a second, and a send waits no longer than its busy timeout for its turn.
Such a message must arrive nowhere, and they stay few. What counts is verdicts and arrivals, not
the log. `scripts/soak` runs it longer; KIV_CHAOS_SEED repeats a run, and a failed run
leaves a copy of its node's files in the folder that KIV_CHAOS_KEEP names.

KIV_CHAOS_PROGRAM=turns has the agent work in turns and set its terminal up after every idle
report, throwing away what was typed and not yet read: then a message may also be given up, and
not arrive, once the spool marks it in doubt. KIV_CHAOS_DAEMON_KILLS=N has the daemon killed N
times a run, and suffer no other fault.
"""

import itertools
import json
import os
import random
import re
import signal
import sqlite3
import shutil
import threading
import time
from collections import Counter
from contextlib import closing
from pathlib import Path

from harnesses import bind
from hosting import Hosted
from messaging import collect, make_endpoint, msg, open_access, without_ids
from testbed import is_running, wait_until

SENDERS = int(os.environ.get("KIV_CHAOS_SENDERS", "8"))
EACH = int(os.environ.get("KIV_CHAOS_MESSAGES", "40"))
# "reader", or "turns": a program that works in turns, as an agent with a prompt does, and sets its
# terminal up after every idle report, which throws away what was typed and not yet read.
PROGRAM = os.environ.get("KIV_CHAOS_PROGRAM", "reader")
# So many deaths of the daemon a run, each a kill at a random moment; else the faults of the daemon
# come at random, and at least three.
KILLS = os.environ.get("KIV_CHAOS_DAEMON_KILLS")
DAEMON_KILLS = int(KILLS) if KILLS else None
TARGETS = ("lis", "bob", "away")

# Says that it is idle, draws its prompt, sets its terminal up, reads one line, writes it down,
# says that it is busy and works a while; and again.
TURNS = """
import os, random, subprocess, sys, time, tty
lines = sys.argv[1]
while True:
    os.write(1, b"> ")
    tty.setraw(0)
    line = b""
    while not line.endswith(b"\\r"):
        key = os.read(0, 1)
        if not key:
            sys.exit(0)
        line += key
    with open(lines, "ab") as out:
        out.write(line[:-1].replace(b"\\x15", b"") + b"\\n")
    for state in "busy", "idle":
        if state == "idle":
            time.sleep(random.uniform(0.05, 0.3))
        subprocess.run(["kiv", "api", "state", state, "bob", "--session-id=s1"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
"""

# Runs a command with its output on a pipe of one page, which it stops reading, and fills, while a
# file is there.
CHOKER = """
import fcntl, os, select, subprocess, sys, time
held, pid_file, *argv = sys.argv[1:]
out, into = os.pipe()
fcntl.fcntl(into, fcntl.F_SETPIPE_SZ, 4096)
child = subprocess.Popen(argv, stdout=into)
with open(pid_file + ".new", "w") as told:
    told.write(str(child.pid))
os.rename(pid_file + ".new", pid_file)
os.set_blocking(into, False)
while True:
    if os.path.exists(held):
        try:
            os.write(into, b"\\n" * 512)
        except BlockingIOError:
            time.sleep(0.01)
    elif select.select([out], [], [], 0.05)[0]:
        os.write(1, os.read(out, 65536))
    elif child.poll() is not None:
        break
"""


class Listener:
    """`kiv ready` on a pipe that the test can leave full."""

    def __init__(self, node, name, number):
        self.node = node
        open_access(node)
        choker = node.write("choker.py", CHOKER)
        self.held, told = node.dir / f"held-{number}", node.dir / f"listener-{number}"
        self.process = node.start("python3", choker, self.held, told, "kiv", "ready", name)
        self.process.wait_for(f"READY:{name}\n")
        self.pid = int(told.read_text())

    @property
    def out(self):
        return self.process.out

    def signal(self, number):
        self.node.signal_pid(self.pid, number)

    def hold(self, held):
        self.held.touch() if held else self.held.unlink(missing_ok=True)

    def end(self, number):
        self.hold(False)
        self.signal(signal.SIGCONT)
        self.signal(number)
        self.process.wait(None)


class Chaos:
    """Brings one fault on the node's parts at a time, and mends it, until it is told to stop."""

    def __init__(self, node, bob, rng):
        self.node, self.bob, self.rng = node, bob, rng
        self.token = bind(node, "bob")
        self.listeners = [Listener(node, "lis", 0)]
        self.stopped = threading.Event()
        self.done = Counter()
        self.begun = threading.Event()  # Once the faults that every run has are over.

    def run(self):
        faults = [self.kill_listener, self.kill_listener, self.stop_listener, self.choke_listener,
                  self.kill_brain, self.kill_hook, self.kill_hook]
        daemon_faults = [self.kill_daemon, self.kill_daemon_soon_after_its_start, self.go_without]
        # The daemon's early on, so that most of the run goes to what follows a crash.
        first = [self.kill_daemon_soon_after_its_start, self.go_without]
        # A run that is to see so many kills sees them sooner, and ends as soon as the others do.
        chance = 0.08
        if DAEMON_KILLS is not None:
            daemon_faults, first, chance = [self.kill_daemon], [], 0.2
        while not self.stopped.wait(self.rng.uniform(0.02, 0.1)):
            if first:
                fault = first.pop(0)
            elif self.rng.random() < chance and (DAEMON_KILLS is None
                                                 or self.daemon_deaths < DAEMON_KILLS):
                fault = self.rng.choice(daemon_faults)
            else:
                fault = self.rng.choice(faults)
            fault()
            self.done[fault.__name__] += 1
            if not first and self.daemon_deaths >= (DAEMON_KILLS or 0):
                self.begun.set()

    @property
    def daemon_deaths(self):
        return (self.done["kill_daemon"] + 2 * self.done["kill_daemon_soon_after_its_start"]
                + self.done["go_without"])

    def kill_listener(self):
        self.listeners[-1].end(signal.SIGKILL)
        self.listeners.append(Listener(self.node, "lis", len(self.listeners)))

    def stop_listener(self):
        """As ctrl-Z stops a job, and fg continues it."""
        self.listeners[-1].signal(signal.SIGSTOP)
        time.sleep(self.rng.uniform(0.05, 0.5))
        self.listeners[-1].signal(signal.SIGCONT)

    def choke_listener(self):
        self.listeners[-1].hold(True)
        time.sleep(self.rng.uniform(0.1, 1))
        self.listeners[-1].hold(False)

    def kill_brain(self):
        ready = json.loads((self.node.home / "brain.ready").read_text())
        self.node.signal_pid(ready["pid"], signal.SIGKILL)

    def end_daemon(self):
        pid = self.bob.daemon.pid
        assert self.node.signal_pid(pid, signal.SIGKILL), "the daemon had ended"
        wait_until(lambda: not is_running(pid))

    def kill_daemon(self):
        self.end_daemon()
        self.bob.daemon.start()

    def kill_daemon_soon_after_its_start(self):
        """While what waited for bob is typed into his new session, before he reads it."""
        self.kill_daemon()
        time.sleep(self.rng.uniform(0, 1))
        self.kill_daemon()

    def go_without(self):
        """Senders do without a daemon for a while, and the listener may stop meanwhile."""
        self.end_daemon()
        stops = self.rng.random() < 0.5
        if stops:
            self.listeners[-1].signal(signal.SIGSTOP)
        time.sleep(self.rng.uniform(0.2, 1))
        if stops:
            self.listeners[-1].signal(signal.SIGCONT)
        self.bob.daemon.start()

    def kill_hook(self):
        hook = self.node.start("kiv", "api", "state", "idle", "bob", "--token", self.token)
        time.sleep(self.rng.uniform(0, 0.08))
        hook.signal(self.rng.choice([signal.SIGKILL, signal.SIGTERM, signal.SIGINT]))
        hook.wait(None)

    def settle(self):
        """Once the faults have stopped: all that waits for bob is typed, and the listener ends."""
        self.bob.daemon.wait_for_brain()
        self.until_quiet("bob's spool to be typed")
        self.listeners[-1].end(signal.SIGTERM)

    def until_quiet(self, what, held_too=False):
        """Until nothing waits for bob (nor, `held_too`, is being typed or waits to be seen read),
        each look an idle report, for what was put back after the program's last. A program that
        takes a message a turn may take a while: the wait gives up only once none has come for a
        while."""
        def quiet():
            self.node.kiv("api", "state", "idle", "bob", "--token", self.token, status=None)
            return self.bob.waiting() == 0 and (not held_too or held(self.bob.perch) == 0)

        while True:
            typed = self.bob.lines.stat().st_size
            wait_until(lambda: quiet() or self.bob.lines.stat().st_size > typed, what)
            if quiet():
                return


def held(perch):
    """How many of the spool's messages are being typed, or were and are not yet seen read."""
    with closing(sqlite3.connect(f"file:{perch / 'spool.db'}?mode=ro", uri=True)) as spool:
        return spool.execute("SELECT COUNT(*) FROM messages WHERE held_pid IS NOT NULL").fetchone()[0]


def typed_into(bob, chaos):
    """Every line typed into bob so far. A program that throws its unread input away may throw the
    last line away too, and have what it threw away typed after that: the last line is sent once
    nothing waits or is held, again until one arrives."""
    if PROGRAM != "turns":
        return bob.entered()
    for attempt in itertools.count():
        chaos.until_quiet("bob to be quiet", held_too=True)
        bob.send(f"last {attempt}", "--force-native")
        chaos.until_quiet("the last to be seen read", held_too=True)
        lines = without_ids(bob.lines.read_text()).splitlines()
        if msg("amy", f"last {attempt}") in lines:
            return lines


def bodies_in(text):
    return re.findall(r">(m\d+-\d+)</EVENT>", text)


def in_doubt(perch):
    with closing(sqlite3.connect(perch / "spool.db")) as spool:
        return bodies_in("\n".join(body for body, in spool.execute(
            "SELECT body FROM messages WHERE in_doubt != 0")))


# A send that waited as long as it may for a lock that another process held, or for a stopped
# listener's answer, and sent nothing. It names the wait that took the time.
WAITED_OUT = re.compile(r"SEND_FAIL:\w+: (another process has held the lock of \S+|the listener of "
                        r"\w+ has not answered) for (?!0ns)\S+ \(nothing was sent\)")


def send_all(node, sender, verdicts, chaos):
    """At least so many, and on until the faults of every run are over."""
    for number in itertools.count():
        if number >= EACH and chaos.begun.is_set():
            break
        body = f"m{sender}-{number}"
        target = TARGETS[(sender + number) % len(TARGETS)]
        done = node.kiv("send", target, "--from", "amy", input=body, status=None)
        # After the lines of the way, such as a wait for a lock.
        verdicts[body] = done.err.strip().rpartition("\n")[2]


def keep(node, seed):
    """Where KIV_CHAOS_KEEP names a folder, a copy of the node's files goes there; its path."""
    if not os.environ.get("KIV_CHAOS_KEEP"):
        return None
    kept = Path(os.environ["KIV_CHAOS_KEEP"]) / f"{seed}-{node.name}"

    def unusual(folder, names):  # Sockets and fifos, which do not copy.
        return [name for name in names if not Path(folder, name).is_file() | Path(folder, name).is_dir()]

    # A file may go while it is copied: all else is kept.
    try:
        shutil.copytree(node.dir, kept, symlinks=True, ignore=unusual)
    except shutil.Error:
        pass
    return kept


def test_nothing_reported_sent_or_queued_is_lost_or_repeated(node):
    seed = int(os.environ.get("KIV_CHAOS_SEED") or random.randrange(1 << 32))
    try:
        run_round(node, seed)
    except BaseException as failure:
        kept = keep(node, seed)
        failure.add_note(f"KIV_CHAOS_SEED={seed}" + (f", the node's files are in {kept}" if kept else ""))
        raise


def run_round(node, seed):
    make_endpoint(node, "away")
    if PROGRAM == "turns":
        bob = Hosted(node, f"{{ready}}exec python3 -u {node.write('turns.py', TURNS)} {{lines}}")
    else:
        # It reads a moment after it starts: what is typed in first waits in its terminal.
        bob = Hosted(node, "{ready}sleep 0.3; exec cat >> {lines}")
    chaos = Chaos(node, bob, random.Random(seed))
    faults = threading.Thread(target=chaos.run)
    faults.start()
    verdicts = {}
    senders = [threading.Thread(target=send_all, args=(node, n, verdicts, chaos)) for n in range(SENDERS)]
    try:
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
    finally:
        chaos.stopped.set()
        faults.join()
    chaos.settle()

    places = {"bob": bodies_in("\n".join(typed_into(bob, chaos)))}
    for number, listener in enumerate(chaos.listeners):
        places[f"listener {number}"] = bodies_in(listener.out)
    for name in ("lis", "away"):
        places[f"{name}'s spool"] = bodies_in("\n".join(collect(node, name)))
    arrived = Counter(body for bodies in places.values() for body in bodies)

    reported = {body for body, verdict in verdicts.items()
                if re.fullmatch(r"(SENT|QUEUED):\w+", verdict)}
    waited_out = {body for body, verdict in verdicts.items() if WAITED_OUT.fullmatch(verdict)}
    doubted = in_doubt(bob.perch)
    # A program that throws its unread input away has a message given up, in doubt, once it has
    # thrown it away three times, and one read just before a flush typed again.
    throwings = 3 if PROGRAM == "turns" else 0
    lost = sorted(reported - set(arrived) - (set(doubted) if throwings else set()))
    killed = chaos.listeners[:-1]
    last_of_killed = {bodies[-1] for bodies in (bodies_in(each.out) for each in killed) if bodies}
    # Offered again after each death of the daemon while it waited to be seen read.
    retyped = {body for body in doubted
               if 1 < places["bob"].count(body) <= 1 + chaos.daemon_deaths + throwings
               and arrived[body] == places["bob"].count(body)}
    repeated = {body: [place for place, bodies in places.items() for each in bodies if each == body]
                for body, count in arrived.items()
                if count > 1 and not (count == 2 and body in last_of_killed) and body not in retyped}
    context = f"seed {seed}, faults {dict(chaos.done)}"
    told = Counter(verdicts.values())
    assert len(reported) + len(waited_out) == len(verdicts), f"{context}: {told}"
    assert len(waited_out) <= len(verdicts) // 50, f"{context}: {told}"
    assert not waited_out & set(arrived), f"{context}: sent after all {waited_out & set(arrived)}"
    assert not lost, f"{context}: lost {lost}"
    assert not repeated, f"{context}: repeated {repeated}"
    assert chaos.daemon_deaths >= (3 if DAEMON_KILLS is None else DAEMON_KILLS), context
    print(f"chaos: seed {seed}: {len(reported)} kept of {len(verdicts)} sent, {len(waited_out)} "
          f"waited out, {len(doubted)} rows in doubt, {len(retyped)} typed again, "
          f"{chaos.daemon_deaths} deaths of the daemon, none lost or repeated", flush=True)
