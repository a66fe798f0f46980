"""Real interactive programs hosted as agents, each saying that it is idle from its prompt and busy
from its command line, and given messages in the keystrokes that their translation programs type."""

import platform
import random
import re
import shutil
import signal
import statistics
import threading
import time

import pytest
from adapters import add_adapter
from daemons import Daemon
from endpoints import PROJECT
from harnesses import record
from messaging import make_endpoint, msg, open_access, spool_rows, without_ids
from testbed import is_running, wait_until

# Types each message as the program's own command, which writes it down, quoted as the program
# reads it; or, for a program that reads its keyboard itself, as a line.
TRANSLATE = r"""
import json, sys, time
style = sys.argv[1]

def shell_quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"

for request in map(json.loads, sys.stdin):
    if request["type"] != "event":
        continue
    text = request["envelope"].rstrip("\n")
    if style == "bash":
        keys = [{"key": "ctrl+u"}, {"text": "rec " + shell_quoted(text)}, {"key": "enter"}]
    elif style == "python":
        keys = [{"key": "ctrl+u"}, {"text": "rec(" + repr(text) + ")"}, {"key": "enter"}]
    elif style == "cleared":
        keys = [{"key": "ctrl+u"}, {"text": text}, {"key": "enter"}]
    else:
        keys = [{"text": text}, {"key": "enter"}]
    for command in keys:
        print(json.dumps(command), flush=True)
    if style == "late":
        time.sleep(0.015)  # Slow to say that it is done, though not to give its keys.
    print(json.dumps({"commit": True}), flush=True)
"""

STATE = "kiv api state {{}} {name} --session-id=s1 >/dev/null 2>&1"

# Keeps each line that it reads, in `history`, and the person's commands write to $OUT; notes its
# process in `pid`.
BASH_RC = """
echo $$ > {pid}
rec() {{ printf '%s\\n' "$1" >> {lines}; }}
kiv api bind {name} --set-session-id s1 >/dev/null 2>&1
HISTFILE={history} HISTCONTROL= HISTIGNORE= OUT={out}
set +H
PROMPT_COMMAND='history -a; {idle}'
PS0='$({busy})'
PS1='$ '
{options}
"""

# Keeps each line that it reads, in `history`, and the person's commands note what they say; notes
# its process in `pid`.
PYTHON_START = """
import os, readline, subprocess, sys
with open("{pid}", "w") as out:
    out.write(str(os.getpid()))
def state(word):
    subprocess.run(["kiv", "api", "state", word, "{name}", "--session-id=s1"], capture_output=True)
subprocess.run(["kiv", "api", "bind", "{name}", "--set-session-id", "s1"], capture_output=True)
kept = None
class Prompt:
    def __str__(self):
        global kept
        kept = readline.get_current_history_length() if kept is None else kept
        with open("{history}", "a") as out:
            while kept < readline.get_current_history_length():
                kept += 1
                out.write(readline.get_history_item(kept) + "\\n")
        # An interrupt that comes as the prompt is being made, once it has said that it is idle, is
        # one at the prompt: the REPL would drop it with the prompt, and say nothing more.
        while True:
            try:
                state("idle")
                return ">>> "
            except KeyboardInterrupt:
                pass
sys.ps1 = Prompt()
def write(path, text):
    state("busy")
    with open(path, "a") as out:
        out.write(text + "\\n")
rec = lambda text: write("{lines}", text)
note = lambda text: write("{out}", text)
"""

# As PYTHON_START, on a machine that does not run the REPL again for a while once its prompt has
# said that it is idle; and an interrupt then is left to the REPL, which passes over an exception
# of sys.ps1 with the prompt.
PYTHON_SLOW_PROMPT = PYTHON_START.replace("""        while True:
            try:
                state("idle")
                return ">>> "
            except KeyboardInterrupt:
                pass""", """        state("idle")
        __import__("time").sleep(0.4)
        return ">>> \"""")

# As PYTHON_SLOW_PROMPT, on a machine that is slower still to run its report once the REPL has
# shown an interrupt: the report after it takes longer than the daemon's first patience.
PYTHON_SLOW_ANSWER = PYTHON_SLOW_PROMPT.replace("""        state("idle")
        __import__("time").sleep(0.4)""", """        if getattr(sys, "last_type", None) is KeyboardInterrupt:
            sys.last_type = None
            subprocess.run(["sleep", "2.5"], capture_output=True)
        state("idle")
        __import__("time").sleep(0.4)""")

# Sets its terminal up as an agent's screen does, throwing away what it has not read, after every
# `every`th idle report; reads a line key by key, echoing it, and passes over an empty one; says
# that it is busy (a second late for the line numbered `late`, as on a machine that stalls), writes
# the line down and works a while. `slow` seconds more go before each busy report.
TURNS = """
import os, random, subprocess, sys, time, tty
name, lines, every, late = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
slow = float(sys.argv[5]) if len(sys.argv) > 5 else 0
def state(word):
    subprocess.run(["kiv", "api", "state", word, name, "--session-id=s1"], capture_output=True)
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
turn = 0
while True:
    state("idle")
    os.write(1, b"> ")
    if turn % every == 0:
        time.sleep(0.05)  # Long enough for the keys of a message to come first.
        tty.setraw(0)
    line = b""
    while not line.endswith(b"\\r"):
        key = os.read(0, 1)
        if key == b"\\r" and not line:
            continue  # An empty line asks nothing, as at an agent's prompt.
        line += key
        os.write(1, key)
    if turn == late:
        time.sleep(1)
    time.sleep(slow)
    state("busy")
    with open(lines, "ab") as out:
        out.write(line[:-1] + b"\\n")
    os.write(1, b"\\r\\n")
    turn += 1
    time.sleep(random.uniform(0.01, 0.05))
"""

# Reads its terminal byte by byte, raw, and keeps every byte; says idle once, and never busy.
BYTES = """
import os, subprocess, sys, tty
name, keys = sys.argv[1], sys.argv[2]
tty.setraw(0)
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
subprocess.run(["kiv", "api", "state", "idle", name, "--session-id=s1"], capture_output=True)
with open(keys, "ab") as out:
    while key := os.read(0, 1):
        out.write(key)
        out.flush()
"""


# Says that it is idle the instant it starts, and writes down each line; `flush` sets its terminal
# up straight after, throwing away what came meanwhile. Notes when it said so.
FIRST_REPORT = """
import os, random, subprocess, sys, termios, time, tty
name, lines, said, flush = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "flush"
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
at = time.time()
subprocess.run(["kiv", "api", "state", "idle", name, "--session-id=s1"], capture_output=True)
if flush:
    time.sleep(random.uniform(0, 0.1))  # About when the keys of what waited come.
    tty.setraw(0)
    termios.tcflush(0, termios.TCIFLUSH)
with open(said, "w") as out:
    out.write(repr(at))
while True:
    line = b""
    while not line.endswith((b"\\r", b"\\n")):
        line += os.read(0, 1)
    with open(lines, "a") as out:
        out.write(line[:-1].decode() + "\\n")
"""


# The end of a program that reads its terminal raw: it writes down each line that it reads, saying
# nothing more.
WRITES_DOWN_RAW_LINES = """
while True:
    line = b""
    while not line.endswith(b"\\r"):
        line += os.read(0, 1)
    with open(lines, "a") as out:
        out.write(line[:-1].decode() + "\\n")
"""


# Says that it is idle without waiting for its report, and sets its terminal up, throwing away
# what has come, once a daemon given `lines.keys-hold` (KIV_TEST_ROOM_HOLD, KIV_TEST_MARK_HOLD) has
# begun to hold its writer before the first keys of what waited, as a loaded machine may stop it;
# then lets it go on and writes down each line that it reads, a key at a time, saying nothing more.
# Without the file, it only reads.
SETS_UP_AS_TYPED = """
import os, subprocess, sys, termios, time, tty
name, lines = sys.argv[1], sys.argv[2]
hold = lines + ".keys-hold"
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
tty.setraw(0)
report = subprocess.Popen(["kiv", "api", "state", "idle", name, "--session-id=s1"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if os.path.exists(hold):
    while not os.path.exists(hold + ".reached"):
        time.sleep(0.01)
    termios.tcflush(0, termios.TCIFLUSH)
    os.unlink(hold)
report.wait()
""" + WRITES_DOWN_RAW_LINES


# Reads its terminal raw, says that it is idle, and leaves the first message unread until a daemon
# given `lines.keys-hold` (KIV_TEST_ROOM_HOLD) has begun to hold its writer before the first keys
# of the next; then throws its input away, as a program does that sets its terminal up late, lets
# the writer go on, and writes down each line that it reads, saying nothing more.
THROWS_AWAY_AS_THE_NEXT_WAITS = """
import fcntl, os, struct, subprocess, sys, termios, time, tty
name, lines = sys.argv[1], sys.argv[2]
hold = lines + ".keys-hold"
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
tty.setraw(0)
subprocess.run(["kiv", "api", "state", "idle", name, "--session-id=s1"], capture_output=True)
unread = lambda: struct.unpack("i", fcntl.ioctl(0, termios.FIONREAD, b"\\0" * 4))[0]
while unread() == 0:
    time.sleep(0.01)
open(hold, "w").close()
while not os.path.exists(hold + ".reached"):
    time.sleep(0.01)
termios.tcflush(0, termios.TCIFLUSH)
os.unlink(hold)
""" + WRITES_DOWN_RAW_LINES


# Reads its terminal raw, line by line, and says that it is busy for each line but one that asks
# for quiet, which it takes without a word; writes each down with when it came.
SOME_ANSWERED = """
import os, subprocess, sys, time, tty
name, lines = sys.argv[1], sys.argv[2]
def state(word):
    subprocess.run(["kiv", "api", "state", word, name, "--session-id=s1"], capture_output=True)
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
tty.setraw(0)
busy = True
while True:
    if busy:
        state("idle")
    line = b""
    while not line.endswith(b"\\r"):
        line += os.read(0, 1)
    came = time.time()
    busy = b"quiet" not in line
    if busy:
        state("busy")
    with open(lines, "a") as out:
        out.write(f"{came:.3f} {line[:-1].decode()}\\n")
    time.sleep(0.05)
"""


# Reads its terminal raw, key by key, and sets it up again as the first key comes, throwing away
# the rest of what was typed; writes down each line, empty or not.
FLUSHES_AT_FIRST_KEY = """
import os, subprocess, sys, termios, time, tty
name, lines = sys.argv[1], sys.argv[2]
tty.setraw(0)
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
subprocess.run(["kiv", "api", "state", "idle", name, "--session-id=s1"], capture_output=True)
os.read(0, 1)
time.sleep(0.005)
termios.tcflush(0, termios.TCIFLUSH)
while True:
    line = b""
    while not line.endswith(b"\\r"):
        line += os.read(0, 1)
    with open(lines, "ab") as out:
        out.write(line[:-1] + b"\\n")
"""


# Binds the endpoint `name`, and keeps the terminal's settings as they came.
BINDS = """
def state(word):
    subprocess.run(["kiv", "api", "state", word, name, "--session-id=s1"], capture_output=True)
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
cooked = termios.tcgetattr(0)
"""

# Reads its terminal raw, a key at a time, once the whole message is there; writes down each line
# and sets its terminal up again after it, as a full-screen program does after a command, which
# throws away nothing but tells the terminal of a flush; says that it is idle again a while after,
# and never that it is busy.
RESETS_AFTER_EACH_LINE = """
import os, select, subprocess, sys, termios, time, tty
name, lines = sys.argv[1], sys.argv[2]
""" + BINDS + """
tty.setraw(0)
while True:
    state("idle")
    select.select([0], [], [])
    time.sleep(0.1)
    line = b""
    while not line.endswith(b"\\r"):
        line += os.read(0, 1)
    with open(lines, "ab") as out:
        out.write(line[:-1] + b"\\n")
    tty.setraw(0)
    time.sleep(0.5)
"""


# Sets its terminal up once in each turn, throwing away what it has not read: `first-keys` as the
# first key of a message comes, `after-idle` a while after its idle report, and `raw-after-idle`
# so too, though its terminal is raw already, so that what it has not read counts as unread;
# `slow-after-idle` only half a second after its report, longer than a program is given to say
# that it is busy, and after a message's first keys have waited for it all that while;
# `stalled-after-idle`, raw, only 2.5 s after its report, longer than a message's keys wait to be
# read, as a program does on a machine that stalls, once the terminal may hold more of a long
# message than the program's side has room for; `hush-after-idle` a while after its idle report
# too, but it only turns its echo off, as a prompt for a password does, and reads its line whole
# as the terminal gives it, which holds no more than 4,095 bytes of a line; an empty one asks
# nothing. The others read a line raw, key by key, as an agent's screen does: ctrl+u clears it,
# and an empty one asks nothing. Says that it is busy, writes the line down, and leaves its
# terminal as it found it.
SETS_UP_IN_TURN = """
import os, random, subprocess, sys, termios, time, tty
name, lines, when = sys.argv[1], sys.argv[2], sys.argv[3]
""" + BINDS + """
while True:
    if when == "first-keys":
        tty.setcbreak(0)
    elif when in ("raw-after-idle", "stalled-after-idle"):
        tty.setraw(0)
    state("idle")
    line = b""
    if when == "first-keys":
        line = os.read(0, 1)
    elif when == "slow-after-idle":
        time.sleep(0.5)
    elif when == "stalled-after-idle":
        time.sleep(2.5)
    else:
        time.sleep(random.uniform(0, 0.1))
    if when == "hush-after-idle":
        hushed = termios.tcgetattr(0)
        hushed[3] &= ~termios.ECHO
        termios.tcsetattr(0, termios.TCSAFLUSH, hushed)
        while len(line) < 2 or not line.endswith(b"\\n"):
            line = b"" if line == b"\\n" else line
            line += os.read(0, 4096)
    else:
        tty.setraw(0)
    while when != "hush-after-idle":
        if line.endswith(b"\\r"):
            if len(line) > 1:
                break
            line = b""
        elif line.endswith(b"\\x15"):
            line = b""
        line += os.read(0, 1)
    state("busy")
    with open(lines, "ab") as out:
        out.write(line[:-1] + b"\\n")
    termios.tcsetattr(0, termios.TCSADRAIN, cooked)
"""

# Reads its terminal raw. At its first idle report it reads only the first key, throws away the
# rest of what was typed, says that it is busy, and notes the key in `lines.first`; then it reads
# whole lines, key by key, each between an idle report and a busy one (ctrl+u clears one), and
# writes each down.
READS_A_KEY_AND_GOES_BUSY = """
import os, subprocess, sys, termios, time, tty
name, lines = sys.argv[1], sys.argv[2]
""" + BINDS + """
tty.setraw(0)
state("idle")
key = os.read(0, 1)
termios.tcflush(0, termios.TCIFLUSH)
state("busy")
with open(lines + ".first", "ab") as out:
    out.write(key + b"\\n")
time.sleep(0.3)
while True:
    state("idle")
    line = b""
    while not line.endswith(b"\\r"):
        line = b"" if line.endswith(b"\\x15") else line
        line += os.read(0, 1)
    state("busy")
    with open(lines, "ab") as out:
        out.write(line[:-1] + b"\\n")
"""

# Reads each line as its terminal gives it, and sets its terminal up again before it says that it
# is busy: `getpass` restores the terminal that it took the line on, and `setraw` goes raw. A
# `late` one is slow to say so, as a loaded machine makes it, by half a second; a `later` one by a
# second and a half. A `stalled` one reads only 2.5 s after its idle report, longer than a
# message's keys wait to be read, so that the next message is typed behind the last; from then
# until its next idle report it keeps the file `lines.look-hold`, which a daemon given its name
# (KIV_TEST_LOOK_HOLD) holds its looks at what was read for, as a loaded machine may.
#
# `getpass` also throws away what waits unread as it turns echo off, a moment after the program's
# idle report, and a message typed in that moment is rightly typed again. Each keys it finds there
# are noted in `lines.thrown`; where it finds none it leaves the terminal's queue alone, so that
# the note holds every message that the program threw away. An interrupt ends the read, or the
# report before it, and the program asks again.
SETS_UP_AFTER_A_LINE = """
import fcntl, getpass, os, struct, subprocess, sys, termios, time, tty
name, lines, how = sys.argv[1], sys.argv[2], sys.argv[3]
""" + BINDS + """
if name.endswith("_stalled") and "_heard" not in name:
    # Says so as a shell's prompt does, its report's output thrown away: what the program reads of
    # the report is none. A `heard` one reads its report's output back, as the others do: what it
    # reads of it then counts beside its keys.
    def state(word):
        subprocess.run(["kiv", "api", "state", word, name, "--session-id=s1"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
set_up = termios.tcsetattr
def turning_echo_off(fd, when, attrs):
    termios.tcsetattr = set_up
    held = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\\0\\0\\0\\0"))[0]
    if "_ahead" in name:
        held = 0  # Keeps what was typed ahead of its prompt.
    if held:
        with open(lines + ".thrown", "a") as out:
            out.write(f"{held}\\n")
    set_up(fd, when if held else termios.TCSADRAIN, attrs)
    if name.endswith("_held"):
        open(lines + ".hold", "w").close()
while True:
    try:
        state("idle")
        if os.path.exists(lines + ".look-hold"):
            os.unlink(lines + ".look-hold")
        if name.endswith("_stalled"):
            time.sleep(2.5)
            open(lines + ".look-hold", "w").close()
        if how == "getpass":
            if "_ahead" in name:
                time.sleep(0.3)  # Opens /dev/tty only once the keys are there.
            termios.tcsetattr = turning_echo_off
            line = getpass.getpass("")
        else:
            line = sys.stdin.readline().rstrip("\\n")
            tty.setraw(0)
    except KeyboardInterrupt:
        continue
    time.sleep({"late": 0.5, "later": 1.5}.get(name.rsplit("_", 1)[-1], 0))
    if not name.endswith("_mute"):
        state("busy")
    if name.endswith("_held"):
        time.sleep(0.1)
        os.unlink(lines + ".hold")
    with open(lines, "a") as out:
        out.write(line + "\\n")
    termios.tcsetattr(0, termios.TCSADRAIN, cooked)
"""


# Throws away every other message that it is typed: once the keys have come and been looked at, it
# reads as many bytes of a file of its own as its terminal holds, or, `part`, reads a few of the
# keys and as many bytes of the file as the rest, and sets its terminal up. Takes the message whole
# when it is typed again. A `_late` one says that it is busy with its fifth line only once the next
# keys have come, as a program slowed by a loaded machine may. Beside the `_beside` one, a program
# at another terminal of the machine reads that terminal by /dev/tty just before it reads the file;
# it takes its first message whole, so that it has been heard to say that it is busy.
READS_A_FILE_AND_FLUSHES = """
import fcntl, os, pty, select, struct, subprocess, sys, termios, time, tty
name, lines, part = sys.argv[1], sys.argv[2], sys.argv[3] == "part"
""" + BINDS + """
with open(lines + ".own", "wb") as own:
    own.write(b"o" * 65536)
own = os.open(lines + ".own", os.O_RDONLY)
neighbour = None
if name.endswith("_beside"):
    child, neighbour = pty.fork()
    if child == 0:
        tty.setraw(0)
        while True:
            tty_fd = os.open("/dev/tty", os.O_RDWR)
            os.read(tty_fd, 1)
            os.close(tty_fd)
taken = 0
while True:
    state("idle")
    select.select([0], [], [])
    time.sleep(0.05)
    if taken or not neighbour:
        held = struct.unpack("i", fcntl.ioctl(0, termios.FIONREAD, b"\\0\\0\\0\\0"))[0]
        if part:
            tty.setcbreak(0, termios.TCSANOW)
            held -= len(os.read(0, 10))
        if neighbour:
            os.write(neighbour, b"keys")
            time.sleep(0.02)
        os.pread(own, held, 0)
        tty.setraw(0)
        termios.tcsetattr(0, termios.TCSADRAIN, cooked)
        state("idle")
    line = sys.stdin.readline().rstrip("\\n")
    taken += 1
    if name.endswith("_late") and taken == 5:
        select.select([0], [], [], 5)
    state("busy")
    with open(lines, "a") as out:
        out.write(line + "\\n")
"""

# Reads nothing for a long while after its idle report, as a program does that is slow to start,
# until the test lets it go on (a file beside `lines`); then sets its terminal up, throwing away
# what it was typed meanwhile, and writes down each line that it reads. A `quiet` one throws
# nothing away, and says nothing after its first report.
SLOW_TO_READ = """
import os, subprocess, sys, termios, time
name, lines, quiet = sys.argv[1], sys.argv[2], sys.argv[3] == "quiet"
""" + BINDS + """
state("idle")
while not os.path.exists(lines + ".go"):
    time.sleep(0.05)
if not quiet:
    termios.tcsetattr(0, termios.TCSAFLUSH, cooked)
while True:
    if not quiet:
        state("idle")
    line = sys.stdin.readline().rstrip("\\n")
    if not quiet:
        state("busy")
    with open(lines, "a") as out:
        out.write(line + "\\n")
"""

# Reads its terminal a line at a time, as the terminal gives it, cooked, and never throws input
# away: says that it is idle, reads a line, says that it is busy and writes the line down.
LINE_BY_LINE = """
while True:
    state("idle")
    line = sys.stdin.readline().rstrip("\\n")
    state("busy")
    with open(lines, "a") as out:
        out.write(line + "\\n")
"""

# A program that does no more than that.
READS_LINES = """
import os, subprocess, sys, termios
name, lines = sys.argv[1], sys.argv[2]
""" + BINDS + LINE_BY_LINE

# Makes the reports of the endpoint `name` by a helper that it starts in a session of its own
# before any key can come, so that an interrupt reaches the program alone: a report started at each
# turn would be in the terminal's group from its fork to its setsid, and an interrupt then would
# end it, unmade.
REPORTS_APART = """
reporter = subprocess.Popen(
    ["sh", "-c", 'while read -r word; do kiv api state "$word" "$0" --session-id=s1 '
     '>/dev/null 2>&1; echo; done', name],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
def state(word):
    reporter.stdin.write(word + "\\n")
    reporter.stdin.flush()
    reporter.stdout.readline()
"""

# Reads its terminal as it comes, cooked, half a second after each line has come, and writes the
# line down; an interrupt it writes down too, with how many lines it had read by then. Its reports
# are made apart.
READS_SLOWLY = """
import os, select, signal, subprocess, sys, time
name, lines = sys.argv[1], sys.argv[2]
""" + REPORTS_APART + """
def note(line):
    with open(lines, "a") as out:
        out.write(line + "\\n")
read = 0
signal.signal(signal.SIGINT, lambda *_: note(f"interrupted after {read}"))
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
while True:
    state("idle")
    os.write(1, b"> ")
    select.select([0], [], [])
    time.sleep(0.5)
    line, read = os.read(0, 65536), read + 1
    note(line.decode().rstrip("\\n"))
    state("busy")
"""

# Raw, reads nothing and says nothing after its idle report, until the translation has been handed
# a second message (a file beside `lines`); then throws away what it was typed, and writes down
# each line that it reads.
DEAF_UNTIL_A_SECOND_IS_ASKED = """
import os, select, subprocess, sys, termios, time, tty
name, lines = sys.argv[1], sys.argv[2]
""" + BINDS + """
tty.setraw(0)
state("idle")
select.select([0], [], [])
while not os.path.exists(lines + ".asked2"):
    time.sleep(0.01)
termios.tcflush(0, termios.TCIFLUSH)
termios.tcsetattr(0, termios.TCSANOW, cooked)
while True:
    line = sys.stdin.readline().rstrip("\\n")
    with open(lines, "a") as out:
        out.write(line + "\\n")
"""


# Reads its terminal key by key, with its signals on and its echo off, as a line editor does, clears
# its line at ctrl+u, and takes an interrupt late: its handler only notes it, and the program acts
# on it a while after, as one does that the machine does not run at once, but first reads a key if
# one has come meanwhile, which it throws away with its line. `late` then says that it is idle
# again, as a shell reruns its prompt, and `lagging` does too, though only a second after the
# interrupt, as a loaded machine may make it; `mute` says nothing; `deaf` ignores its interrupts.
# Says that it is busy for each line and writes it down. Its reports are made apart.
LATE_TO_INTERRUPTS = """
import os, select, signal, subprocess, sys, termios, time
name, lines, how = sys.argv[1], sys.argv[2], sys.argv[3]
""" + REPORTS_APART + """
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
edits = termios.tcgetattr(0)
edits[3] &= ~(termios.ICANON | termios.ECHO)
termios.tcsetattr(0, termios.TCSANOW, edits)
interrupted = []
signal.signal(signal.SIGINT, signal.SIG_IGN if how == "deaf" else lambda *_: interrupted.append(1))
line = b""
state("idle")
os.write(1, b"> ")
while True:
    ready = select.select([0], [], [], 0.01)[0]
    if interrupted:
        time.sleep(1 if how == "lagging" else 0.05)
        if select.select([0], [], [], 0)[0]:
            os.read(0, 1)
        interrupted.clear()
        line = b""
        os.write(1, b"^C\\r\\n> ")
        if how in ("late", "lagging"):
            state("idle")
    elif ready:
        key = os.read(0, 1)
        if key == b"\\x15":
            line = b""
            continue
        if key != b"\\n":
            line += key
            continue
        state("busy")
        with open(lines, "ab") as out:
            out.write(line + b"\\n")
        line = b""
        os.write(1, b"\\r\\n> ")
        state("idle")
"""


# Reads cooked lines, and is slow to start on each: it says that it is busy only a while after it
# has read the line, works a second, and writes the line down. An interrupt while it is idle has
# it say so again; one that comes in its work it writes down.
SLOW_TO_START = """
import signal, subprocess, sys, time
name, lines = sys.argv[1], sys.argv[2]
def state(word):
    subprocess.run(["kiv", "api", "state", word, name, "--session-id=s1"], capture_output=True)
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
working = []
def interrupted(*_):
    if not working:
        return state("idle")
    with open(lines, "a") as out:
        out.write("INTERRUPTED AT WORK\\n")
signal.signal(signal.SIGINT, interrupted)
state("idle")
while True:
    line = sys.stdin.readline()
    time.sleep(0.6)
    working.append(1)
    state("busy")
    time.sleep(1)
    with open(lines, "a") as out:
        out.write(line)
    working.clear()
    state("idle")
"""

# A line editor that acts on an interrupt only where it finds it asleep in its read: the first
# after each prompt finds it waking for a key, as bash's and Python's do on a loaded machine, and it
# takes that one without a word, goes back to sleep, and acts on it at its next key, which it
# throws away with its line; given `always`, it takes every interrupt so. Writes down each line
# that it reads, in `history`; its reports are made apart, and an interrupt that comes while it
# makes one is taken as one at its prompt.
LATE_INTERRUPT = """
import os, signal, subprocess, sys, termios
name, history = sys.argv[1], sys.argv[2]
always = sys.argv[3:] == ["always"]
""" + REPORTS_APART + """
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
edits = termios.tcgetattr(0)
edits[3] &= ~(termios.ICANON | termios.ECHO)
termios.tcsetattr(0, termios.TCSANOW, edits)
class Woken(Exception):
    pass
late = waiting = taken = False
def interrupted(*_):
    global late, taken
    if late or not waiting:
        late, taken = always, True
    else:
        raise Woken
signal.signal(signal.SIGINT, interrupted)
def prompt(word="idle"):
    global late, line
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    state(word)
    line, late = b"", True
    os.write(1, b"$ ")
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
prompt()
while True:
    try:
        waiting = True
        key = os.read(0, 1)
        waiting = False
    except Woken:
        waiting = False
        key = None
    if key is None or taken:
        taken = False
        os.write(1, b"^C\\r\\n")
        prompt()
    elif key == b"\\n":
        with open(history, "ab") as out:
            out.write(line + b"\\n")
        os.write(1, b"\\r\\n")
        state("busy")
        prompt()
    elif key == b"\\x15":
        line = b""
    else:
        line += key
        os.write(1, key)
"""


# A line editor that waits for its keys in a select, where an interrupt is acted on, and reads a key
# once the select says that one has come. The second interrupt wakes the select as though a key had
# come, as the kernel may have Python's REPL's, and the program goes to read that key in a plain
# blocking read, where an interrupt is only noted: it acts on none until a key comes, which it
# writes down in `history.woken` and throws away, and then goes back to its select, where it acts
# on what it noted, and in `history.answered` how long after that key its next report was done.
# Writes down each line that it reads, in `history`; its reports are made apart.
WAKES_INTO_A_READ = """
import os, select, signal, subprocess, sys, termios, time
name, history = sys.argv[1], sys.argv[2]
""" + REPORTS_APART + """
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
edits = termios.tcgetattr(0)
edits[3] &= ~(termios.ICANON | termios.ECHO)
termios.tcsetattr(0, termios.TCSANOW, edits)
class Woken(Exception):
    pass
selecting, noted, interrupts, woken_at = False, [], 0, None
def interrupted(*_):
    if selecting:
        raise Woken
    noted.append(1)
signal.signal(signal.SIGINT, interrupted)
def prompt(word="idle"):
    global line, woken_at
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    state(word)
    if woken_at is not None and interrupts > 2:
        # How long after the key that ended the read its next report was done.
        with open(history + ".answered", "w") as out:
            out.write(f"{time.monotonic() - woken_at:.3f}")
        woken_at = None
    line = b""
    os.write(1, b"$ ")
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
prompt()
while True:
    try:
        selecting = True
        if noted:
            raise Woken
        select.select([0], [], [])
        selecting = False
    except Woken:
        selecting = False
        noted.clear()
        interrupts += 1
        if interrupts == 2:
            key = os.read(0, 1)
            woken_at = time.monotonic()
            with open(history + ".woken", "ab") as out:
                out.write(key)
            continue
        os.write(1, b"^C\\r\\n")
        prompt()
        continue
    key = os.read(0, 1)
    if key == b"\\n":
        with open(history, "ab") as out:
            out.write(line + b"\\n")
        os.write(1, b"\\r\\n")
        state("busy")
        prompt()
    elif key == b"\\x15":
        line = b""
    else:
        line += key
"""


# A line editor that acts on an interrupt at once, as bash does in its read, but whose report after
# it, made then, as a shell runs its prompt's command, lands only a while after the daemon's
# patience has run out, as on a loaded machine; meanwhile it waits for the report in a read of its
# own, where it looks asleep in its read. An interrupt that comes in that while it acts on only
# late, once its report is done, as a loaded shell does, and then, as a line editor that takes a
# signal as it wakes for a key, it throws away the first key that waits with the line that the
# interrupt ends; it notes in `history.early` each time that keys had come before it acted on the
# interrupt. Writes down each line that it reads, in `history`.
ANSWERS_LATE = """
import os, select, signal, subprocess, sys, termios, time
name, history = sys.argv[1], sys.argv[2]
def state(word, late=False):
    # The report is made now, in a session of its own, and held back a while when it is late.
    done, held = os.pipe()
    report = os.fork()
    if report == 0:
        os.setsid()
        os.set_inheritable(held, True)
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        if late:
            os.kill(os.getpid(), signal.SIGSTOP)
        os.execvp("kiv", ["kiv", "api", "state", word, name, "--session-id=s1"])
    os.close(held)
    if late:
        subprocess.Popen(["sh", "-c", f"sleep 2.3; kill -CONT {report}"], start_new_session=True)
    while os.read(done, 1):
        pass
    os.close(done)
    os.waitpid(report, 0)
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
edits = termios.tcgetattr(0)
edits[3] &= ~(termios.ICANON | termios.ECHO)
termios.tcsetattr(0, termios.TCSANOW, edits)
interrupts = []
signal.signal(signal.SIGINT, lambda *_: interrupts.append(1))
line, answered = b"", 0
state("idle")
os.write(1, b"$ ")
while True:
    ready = select.select([0], [], [], 0.01)[0]
    if interrupts:
        interrupts.clear()
        if answered:
            time.sleep(0.3)  # A loaded machine runs it only a while later.
            if select.select([0], [], [], 0)[0]:
                with open(history + ".early", "a") as out:
                    out.write("keys before the interrupt was acted on\\n")
                os.read(0, 1)
        answered += 1
        line = b""
        os.write(1, b"^C\\r\\n$ ")
        state("idle", late=answered == 1)
        continue
    if not ready:
        continue
    key = os.read(0, 1)
    if key == b"\\n":
        state("busy")
        with open(history, "ab") as out:
            out.write(line + b"\\n")
        line = b""
        os.write(1, b"\\r\\n$ ")
        state("idle")
    elif key == b"\\x15":
        line = b""
    else:
        line += key
        os.write(1, key)
"""


# A line editor with a command mode, as vi's: it echoes what it is typed, and at an escape steps
# back onto the line's last key and takes the keys after it for commands, of which it knows none,
# until an interrupt gives the line up or enter submits it. Its signals are on, and an interrupt
# that comes in its command mode it loses the first time, as a loaded shell was seen to. Writes
# down each line that it reads, in `history`, and its reports are made apart.
MODAL = """
import os, select, signal, subprocess, sys, termios
name, history = sys.argv[1], sys.argv[2]
""" + REPORTS_APART + """
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", "s1"], capture_output=True)
edits = termios.tcgetattr(0)
edits[3] &= ~(termios.ICANON | termios.ECHO)
termios.tcsetattr(0, termios.TCSANOW, edits)
interrupted = []
signal.signal(signal.SIGINT, lambda *_: interrupted.append(1))
line, commands, lost = b"", False, False
def prompt():
    state("idle")
    os.write(1, b"$ ")
prompt()
while True:
    ready = select.select([0], [], [], 0.05)[0]
    if interrupted:
        interrupted.clear()
        if commands and not lost:
            lost = True
            continue
        line, commands = b"", False
        os.write(1, b"^C\\r\\n")
        prompt()
        continue
    if not ready:
        continue
    key = os.read(0, 1)
    if key == b"\\n":
        state("busy")
        with open(history, "ab") as out:
            out.write(line + b"\\n")
        line, commands = b"", False
        os.write(1, b"\\r\\n")
        prompt()
    elif key == b"\\x1b":
        commands = True
        os.write(1, b"\\b")
    elif not commands and key == b"\\x15":
        line = b""
        os.write(1, b"\\r\\x1b[K$ ")
    elif not commands:
        line += key
        os.write(1, key)
"""


# Takes a session id of its own at each start, and notes it beside `lines`; binds only once the
# test has taken away one file beside `lines`, and says that it is idle only once it has taken away
# another. It notes keys that came before that first report, and an interrupt then ends it. Then it
# ignores interrupts, and reads its terminal a line at a time, cooked, as READS_LINES does.
FRESH_SESSIONS = """
import os, select, signal, subprocess, sys, time
name, lines = sys.argv[1], sys.argv[2]
session = f"s{os.getpid()}"
def wait_while(held):
    while os.path.exists(lines + held):
        time.sleep(0.02)
def state(word):
    subprocess.run(["kiv", "api", "state", word, name, "--session-id=" + session],
                   capture_output=True)
with open(lines + ".sessions", "a") as out:
    out.write(session + "\\n")
wait_while(".hold-bind")
subprocess.run(["kiv", "api", "bind", name, "--set-session-id", session], capture_output=True)
wait_while(".hold-report")
signal.signal(signal.SIGINT, signal.SIG_IGN)
if select.select([0], [], [], 0)[0]:
    with open(lines, "a") as out:
        out.write(f"KEYS BEFORE ITS FIRST IDLE REPORT: {os.read(0, 4096)!r}\\n")
""" + LINE_BY_LINE


def program(node, kind, name):
    """The command that runs a program of that kind as the endpoint `name`, and its style of
    typing."""
    lines = node.write(f"{name}.lines", "")
    history, out = node.write(f"{name}.history", ""), node.write(f"{name}.out", "")
    pid = node.dir / f"{name}.pid"
    idle, busy = STATE.format(name=name).format("idle"), STATE.format(name=name).format("busy")
    if kind in ("bash", "bash-vi"):
        rc = node.write(f"{name}.rc", BASH_RC.format(
            lines=lines, name=name, idle=idle, busy=busy, history=history, out=out, pid=pid,
            options="set -o vi" if kind == "bash-vi" else ""))
        return f"exec bash --noprofile --rcfile {rc} -i", "bash"
    if kind in ("python", "python-slow-prompt", "python-slow-answer"):
        start = node.write(f"{name}.py", {
            "python": PYTHON_START, "python-slow-prompt": PYTHON_SLOW_PROMPT,
            "python-slow-answer": PYTHON_SLOW_ANSWER}[kind].format(
            name=name, lines=lines, history=history, out=out, pid=pid))
        return f"PYTHONSTARTUP={start} exec python3 -q -i", "python"
    if kind == "first-key":
        script = node.write("first-key.py", FLUSHES_AT_FIRST_KEY)
        return f"exec python3 -u {script} {name} {lines}", "late"
    if kind == "throws-away-as-the-next-waits":
        script = node.write("throws-away-as-the-next-waits.py", THROWS_AWAY_AS_THE_NEXT_WAITS)
        return f"exec python3 -u {script} {name} {lines}", "line"
    if kind == "sets-up-as-typed":
        script = node.write("sets-up-as-typed.py", SETS_UP_AS_TYPED)
        return f"exec python3 -u {script} {name} {lines}", "line"
    if kind in ("instant", "flush"):
        script = node.write("first.py", FIRST_REPORT)
        said = node.dir / f"{name}.said"
        return f"exec python3 -u {script} {name} {lines} {said} {kind}", "line"
    if kind in ("first-keys", "after-idle", "raw-after-idle", "slow-after-idle",
                "stalled-after-idle", "hush-after-idle"):
        script = node.write("in-turn.py", SETS_UP_IN_TURN)
        style = "line" if name.endswith("unclearing") else "cleared"
        return f"exec python3 -u {script} {name} {lines} {kind}", style
    if kind in ("getpass", "setraw"):
        script = node.write("after-line.py", SETS_UP_AFTER_A_LINE)
        return f"exec python3 -u {script} {name} {lines} {kind}", "line"
    if kind in ("file-before-flush", "part-before-flush"):
        script = node.write("file-before-flush.py", READS_A_FILE_AND_FLUSHES)
        return f"exec python3 -u {script} {name} {lines} {kind.split('-')[0]}", "cleared"
    if kind in ("slow-to-read", "quiet-slow-to-read"):
        script = node.write("slow-to-read.py", SLOW_TO_READ)
        return f"exec python3 -u {script} {name} {lines} {kind.split('-')[0]}", "cleared"
    if kind == "key-then-busy":
        script = node.write("key-then-busy.py", READS_A_KEY_AND_GOES_BUSY)
        return f"exec python3 -u {script} {name} {lines}", name.split("_")[-1]
    if kind == "fresh-sessions":
        script = node.write("fresh-sessions.py", FRESH_SESSIONS)
        return f"exec python3 -u {script} {name} {lines}", "cleared"
    if kind == "resets-after-each-line":
        script = node.write("resets-after-each-line.py", RESETS_AFTER_EACH_LINE)
        return f"exec python3 -u {script} {name} {lines}", "line"
    if kind == "reads-lines":
        script = node.write("reads-lines.py", READS_LINES)
        return f"exec python3 -u {script} {name} {lines}", "cleared"
    if kind == "modal":
        script = node.write("modal.py", MODAL)
        return f"exec python3 -u {script} {name} {history}", "line"
    if kind in ("late-interrupt", "late-interrupts"):
        script = node.write("late-interrupt.py", LATE_INTERRUPT)
        always = " always" if kind == "late-interrupts" else ""
        return f"exec python3 -u {script} {name} {history}{always}", "line"
    if kind == "wakes-into-a-read":
        script = node.write("wakes-into-a-read.py", WAKES_INTO_A_READ)
        return f"exec python3 -u {script} {name} {history}", "line"
    if kind == "answers-late":
        script = node.write("answers-late.py", ANSWERS_LATE)
        return f"exec python3 -u {script} {name} {history}", "line"
    if kind == "slow-to-start":
        script = node.write("slow-to-start.py", SLOW_TO_START)
        return f"exec python3 -u {script} {name} {lines}", "line"
    if kind in ("late", "lagging", "mute", "deaf"):
        script = node.write("late-to-interrupts.py", LATE_TO_INTERRUPTS)
        return f"exec python3 -u {script} {name} {lines} {kind}", "line"
    if kind == "slow-reader":
        script = node.write("slow-reader.py", READS_SLOWLY)
        return f"exec python3 -u {script} {name} {lines}", "line"
    if kind == "deaf-until-asked":
        script = node.write("deaf-until-asked.py", DEAF_UNTIL_A_SECOND_IS_ASKED)
        return f"exec python3 -u {script} {name} {lines}", "cleared"
    if kind == "quiet":
        script = node.write("quiet.py", SOME_ANSWERED)
        return f"exec python3 -u {script} {name} {lines}", "line"
    if kind.startswith("turns-") or kind in ("late-once", "slow"):
        script = node.write("turns.py", TURNS)
        every, late, slow = {"late-once": ("1", "2", "0"), "slow": ("2", "-1", "0.4")}.get(
            kind, (kind.removeprefix("turns-"), "-1", "0"))
        return f"exec python3 -u {script} {name} {lines} {every} {late} {slow}", "line"
    script = node.write("bytes.py", BYTES)
    return f"exec python3 -u {script} {name} {lines}", "line"


def host(node, kinds, env=None, before_start=lambda: None, translator=TRANSLATE, wrapped=False):
    """Hosts an endpoint for each kind of program, named for it, and returns the daemon once each
    has said that it is idle. A name may follow its kind after an underscore. The translator is
    given the style of typing that suits the program, which it may pass over. A `wrapped` program
    is run by the adapter's script as its child, not in its place, as docs/adapters.md advises."""
    for name in kinds:
        kind = name.split("_")[0]
        command, style = program(node, kind, name)
        if wrapped:
            command = f"trap : INT\n{command.replace('exec ', '', 1)}\nexit"
        node.write(f"{name}-agent/agent", command)
        node.write(f"{name}-agent/translate.py", translator)
        add_adapter(node, f"""
[session.self]
command = "sh {{adapter_dir}}/agent"
[message-idle-translation-binary]
command = "python3 -u {{adapter_dir}}/translate.py {style}"
""", name=f"{name}-agent")
        (make_endpoint(node, name, status="online", controllable=True) / "ready").touch()
    before_start()
    # The live host's passes run beside the typing, as they do on a user's node.
    node.env.pop("KIV_LIVEHOST_RECONCILE_DISABLE", None)
    daemon = Daemon(node)
    daemon.configure(startup_endpoints=[{"id": kind, "adapter": f"{kind}-agent"} for kind in kinds])
    daemon.start(**({"env": env} if env else {}))
    for name in kinds:
        wait_until((node.home / "fenery" / name / ".idle").exists, f"{name} to say it is idle")
    return daemon


# Each body holds what a shell or a program would run or take for markup, were it not typed as text.
def body(run, number):
    return f"r{run}n{number:02} \"quoted\" '$(id)' `id` <b>x</b>"


def typed(text):
    """A body as the envelope holds it."""
    for plain, escaped in ("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"):
        text = text.replace(plain, escaped)
    return msg("amy", text)


def arrived(node, name):
    return without_ids((node.dir / f"{name}.lines").read_text()).splitlines()


def send(node, name, text, *flags):
    return node.kiv("send", name, "--from", "amy", *flags, input=text).err


def send_all(node, name, bodies):
    """Sends each body in turn, and finds each typed at once or kept to be typed."""
    for text in bodies:
        assert send(node, name, text) in (f"SENT:{name}\n", f"QUEUED:{name}\n")


def send_run(node, name, run, gaps=(0, 0.05, 0.35)):
    """Thirty messages: ten back to back, ten a little apart, ten further apart than a program is
    given to say that it is busy. Gives their verdicts."""
    verdicts = []
    for number in range(30):
        verdicts.append(send(node, name, body(run, number)))
        time.sleep(gaps[number // 10])
    return verdicts


def expect_runs(node, names, runs, within=20, waited_out=lambda log, name: 0):
    """Sends every endpoint `runs` runs, the endpoints at once, and finds each message of a run
    arrived once and in order within `within` seconds of the run's last send, and the seconds
    that `waited_out` gives for what the daemon logged meanwhile. Gives the verdicts."""
    daemon = Daemon(node)
    verdicts = {name: [] for name in names}
    for run in range(runs):
        senders = [threading.Thread(target=lambda name=name: verdicts[name].extend(
            send_run(node, name, run))) for name in names]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        expected = [typed(body(done, n)) for done in range(run + 1) for n in range(30)]
        for name in names:
            began, logged = time.monotonic(), len(daemon.log)
            due = lambda: within + waited_out(daemon.log[logged:], name)
            while len(arrived(node, name)) < len(expected):
                waited = time.monotonic() - began
                assert waited < due(), f"waited {waited:.1f} s for run {run} to arrive at {name}"
                time.sleep(0.05)
            assert arrived(node, name) == expected, name
    for name in names:
        assert set(verdicts[name]) <= {f"SENT:{name}\n", f"QUEUED:{name}\n"}
    return verdicts


@pytest.mark.parametrize("kinds", [["bash", "bash-vi", "python"]], ids=["shells and a REPL"])
def test_programs_at_their_prompts_are_given_every_message_once_and_in_order(node, kinds):
    daemon = host(node, kinds)
    verdicts = expect_runs(node, kinds, runs=10)
    # The escape of a readiness probe would have put the vi shell in command mode.
    assert "command not found" not in (node.dir / "bash-vi.lines").read_text()
    for name in kinds:
        assert f"SENT:{name}\n" in verdicts[name] and f"QUEUED:{name}\n" in verdicts[name]
        assert all(row["delivered"] for row in spool_rows(node, name))
    assert "INJECT_THROWN_AWAY" not in daemon.log


# Types each message as it is, and enter: whatever a person left on the line comes before it.
TEXT_AND_ENTER = r"""
import json, sys
for request in map(json.loads, sys.stdin):
    if request["type"] == "event":
        text = request["envelope"].rstrip("\n")
        for command in {"text": text}, {"key": "enter"}, {"commit": True}:
            print(json.dumps(command), flush=True)
"""

TRANSLATORS = {
    "the example's": (PROJECT / "examples/adapters/typed/translate.py").read_text(),
    "text and enter": TEXT_AND_ENTER,
}


class Window:
    """`kiv go` in a window of tmux, typed into and read as a person would. Each attachment of a
    test has a tmux session of its own, named by `session`."""

    def __init__(self, node, name, session="0"):
        self._node = node
        self._tmux = ["tmux", "-S", str(node.dir / "tmux.socket")]
        self._session = session
        node.run(*self._tmux, "-f", "/dev/null", "new-session", "-d", "-s", session, "-x", "160",
                 "-y", "48", "kiv", "go", name)

    def shows_line(self, text, at_the_end=False):
        """Whether a line shows `text`, or ends with it: the terminal may have shown keys typed
        ahead of the prompt."""
        shown = self._node.run(*self._tmux, "capture-pane", "-p", "-t", self._session).out
        lines = [line.rstrip() for line in shown.splitlines()]
        return any(line == text or at_the_end and line.endswith(text) for line in lines)

    def shows(self, text):
        """Whether the screen shows `text`, a line that the terminal wrapped taken whole."""
        shown = self._node.run(*self._tmux, "capture-pane", "-p", "-J", "-t", self._session).out
        return text in shown

    def cursor_column(self):
        shown = self._node.run(*self._tmux, "display-message", "-p", "-t", self._session,
                               "#{cursor_x}")
        return int(shown.out)

    def cursor_line(self):
        """The line with the cursor, up to the cursor and whole."""
        shown = self._node.run(*self._tmux, "display-message", "-p", "-t", self._session,
                               "#{cursor_x} #{cursor_y}").out.split()
        column, row = int(shown[0]), int(shown[1])
        lines = self._node.run(*self._tmux, "capture-pane", "-p", "-t", self._session).out
        line = (lines.splitlines() + [""] * (row + 1))[row]
        return line[:column], line

    def cursor_ends(self, text):
        """Whether the line with the cursor ends with `text`, the cursor just after it: a line
        further up that shows the same keys is one that was given up before."""
        return self.cursor_line()[0].rstrip().endswith(text.rstrip())

    def press(self, *keys, literal=False):
        self._node.run(*self._tmux, "send-keys", "-t", self._session,
                       *(["-l"] if literal else []), *keys)


def persons_lines(kind, rng):
    """What a person types: commands, each of which they end with enter, or begin and then give up
    with ctrl+u or ctrl+c; what each whole one writes down; and how many keys from its end the
    person has left out a key, and goes back for with the arrow keys before they end the line."""
    lines = []
    for number in range(9):
        said = f"p{number:02} " + "".join(rng.choice("abcdefgh") for _ in range(rng.randint(3, 9)))
        command = f"echo {said} >> $OUT" if kind.startswith("bash") else f'note("{said}")'
        ending = ["Enter", "Enter", rng.choice(["C-u", "C-c"])][number % 3]
        lines.append((command, said, ending, rng.randint(2, 6) if number % 3 == 1 else 0))
    return lines


# Tells, run inside a node whose program a test found stalled, what each of its processes is doing:
# its state, where in the kernel it sleeps and the call it is in (a read and a write to a terminal
# sleep alike; the call tells them apart), its group beside its terminal's foreground one, its
# signals, the same of each thread of a process that has more than one, and the modes of each
# terminal that a process reads, with whether that terminal takes output at all.
STALL_PROBE = r"""
import os, subprocess

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace").strip()
    except OSError as error:
        return f"({error.strerror})"

def describe(task, indent=""):
    fields = read(f"{task}/stat").rsplit(")", 1)[-1].split() + ["?"] * 6
    state, ppid, pgrp, sid, tpgid = fields[0], fields[1], fields[2], fields[3], fields[5]
    status = read(f"{task}/status").splitlines()
    status = dict(line.split(":\t", 1) for line in status if ":\t" in line)
    signals = ("SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt")
    print(f"{indent}{task}: {read(task + '/comm')} state={state} ppid={ppid} pgrp={pgrp} "
          f"sid={sid} tty-foreground={tpgid} wchan={read(task + '/wchan')} "
          f"syscall={read(task + '/syscall')}")
    print(indent + " ", *(f"{name}={status.get(name, '?').strip()}" for name in signals))
    stack = read(f"{task}/stack") if not indent else ""
    if stack and not stack.startswith("("):
        print("\n".join(f"{indent}  | {line}" for line in stack.splitlines()))

# The node's own processes, by its host name's namespace: the tests of a run share one pid space.
node = os.readlink("/proc/self/ns/uts")
terminals, to_trace = {}, []
for pid in sorted((int(p) for p in os.listdir("/proc") if p.isdigit())):
    if pid == os.getpid() or read(f"/proc/{pid}/comm") == "(No such file or directory)":
        continue
    try:
        if os.readlink(f"/proc/{pid}/ns/uts") != node:
            continue
    except OSError:
        continue
    proc = f"/proc/{pid}"
    print(f"== {pid} {read(proc + '/cmdline').replace(chr(0), ' ')[:200]}")
    describe(proc)
    tasks = sorted(os.listdir(f"{proc}/task")) if os.path.isdir(f"{proc}/task") else []
    if len(tasks) > 1:
        for tid in tasks:
            describe(f"{proc}/task/{tid}", indent="    ")
    target = os.path.realpath(f"{proc}/fd/0")
    if target.startswith("/dev/pts/"):
        terminals.setdefault(target, f"{proc}/fd/0")
    command = read(proc + "/cmdline").split(chr(0))
    if target.startswith("/dev/pts/") and "tmux" not in command[0] or command[1:2] == ["daemon"]:
        to_trace.append(pid)

# Where in its own code each program on a terminal, and the daemon, waits: the kernel shows only
# the call.
for pid in sorted(set(to_trace)):
    traced = subprocess.run(["timeout", "30", "gdb", "-batch", "-nx", "-p", str(pid), "-ex",
                             "thread apply all bt 30"], capture_output=True, text=True)
    print(f"== the stacks of {pid}", *(line[:200] for line in traced.stdout.splitlines()
                                       if line.startswith(("#", "Thread"))), sep="\n")

for name, path in sorted(terminals.items()):
    modes = subprocess.run(["stty", "-a", "-F", path], capture_output=True, text=True)
    print(f"== terminal {name}\n{modes.stdout}{modes.stderr}", end="")
    # A byte that the terminal cannot take at once: its output is stopped (ctrl+s, or a reader of
    # the other side that has stopped reading). A NUL shows as nothing.
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
        try:
            os.write(fd, b"\0")
            print("output flows")
        except BlockingIOError:
            print("OUTPUT STOPPED: the terminal takes no more of its programs' output")
        finally:
            os.close(fd)
    except OSError as error:
        print(f"not opened: {error}")
"""


def screens_as_the_daemon_holds_them(node):
    """Each hosted endpoint's screen as the daemon shows it to a viewer who joins now: beside the
    person's window, it tells output that never reached them from output that never came."""
    tmux = ["tmux", "-S", str(node.dir / "viewer.socket")]
    shown = []
    for perch in sorted(path for path in (node.home / "fenery").iterdir() if path.is_dir()):
        name = perch.name
        node.run(*tmux, "-f", "/dev/null", "new-session", "-d", "-s", name, "-x", "160", "-y",
                 "48", "kiv", "rc", "--view", name, status=None)
        time.sleep(2)
        screen = node.run(*tmux, "capture-pane", "-p", "-t", name, status=None).out
        shown.append(f"== {name}\n{screen.rstrip()}")
    node.run(*tmux, "kill-server", status=None)
    return "\n".join(shown)


@pytest.fixture(autouse=True)
def stalls_explained(request):
    """A failed test here keeps, with its evidence, what STALL_PROBE found on each node, and each
    endpoint's screen as the daemon holds it."""
    def processes(node):
        return "what each process was doing", node.run("python3", "-c", STALL_PROBE,
                                                       status=None, timeout=60).out

    def screens(node):
        return "the screens as the daemon holds them", screens_as_the_daemon_holds_them(node)

    def guarded(explain):
        def explained(node):
            try:
                return explain(node)
            except Exception as failure:  # The failure itself is the report; this only adds.
                return explain.__name__, f"not found: {failure!r}"
        return explained

    request.node.explain_failure = [guarded(processes), guarded(screens)]


# The calls in which a program sleeps until its terminal has a key for it, by their numbers on
# each machine: read, poll, select, epoll_wait, pselect6, ppoll and epoll_pwait, where it has them.
# Where in the kernel it sleeps tells less: a write to a terminal that is full sleeps where a read
# does.
WAITS_FOR_A_KEY = {
    "x86_64": {"0", "7", "23", "232", "270", "271", "281"},
    "aarch64": {"63", "72", "73", "22"},
}[platform.machine()]


def waits_for_a_key(node, name):
    pid = (node.dir / f"{name}.pid").read_text().strip()
    call = node.run("cat", f"/proc/{pid}/syscall", status=None).out.split()
    return bool(call) and call[0] in WAITS_FOR_A_KEY


def type_as_a_person(window, lines, rng, ready=lambda half: None, at_prompt=lambda half: None):
    """A key every 15 to 50 ms, a pause in the middle of each whole line, and another to read what
    came of it. Before they give a line up, `ready` is given what they typed of it; before they
    begin one, `at_prompt` is given what they typed of the last if they gave it up with ctrl+c."""
    def press(*keys, literal=False):
        for key in keys:
            window.press(key, literal=literal)
            time.sleep(rng.uniform(0.015, 0.05))

    interrupted = None
    for command, _, ending, back in lines:
        at_prompt(interrupted)
        middle = len(command) // 2
        interrupted = command[:middle] if ending == "C-c" else None
        typed = command if ending == "Enter" else command[:middle]
        left_out = len(typed) - back - 1 if back else len(typed)
        for at, key in enumerate(typed):
            if at != left_out:
                press(key, literal=True)
            if at == middle:
                time.sleep(rng.uniform(0.3, 0.6))
        if back:
            press(*["Left"] * back)
            press(typed[left_out], literal=True)
            press(*["Right"] * back)
        if ending != "Enter":
            ready(command[:middle])
        window.press(ending)
        time.sleep(rng.uniform(0.2, 0.6))


@pytest.mark.parametrize("translator", TRANSLATORS)
@pytest.mark.parametrize("kind", ["bash", "bash-vi", "python"])
def test_messages_sent_while_a_person_types_wait_for_the_end_of_their_line(node, kind, translator):
    # The person's line is theirs until they end it: a message typed into it would be cut short by
    # it, or carry it in front, and the rest of it would run as a command of its own; the arrow
    # keys with which they mend a line are keys of it. What they type while a message is being
    # typed comes after it, as their own line. The daemon's log traces every key, for a failure to
    # show where one went.
    host(node, [kind], translator=TRANSLATORS[translator], env={"KIV_INJECT_DEBUG_KEYS": "1"})
    window = Window(node, kind)
    wait_until(lambda: window.shows_line("$" if kind.startswith("bash") else ">>>"), "a prompt")
    rng = random.Random(f"{kind} {translator}")
    lines = persons_lines(kind, rng)
    # A line editor takes a ctrl+c that comes while it redraws its line, as it does for keys that
    # came in a burst, for no interrupt: it shows ^C and keeps the line, less its first key, in
    # front of the next. A person sees their line before they give it up; the person here waits,
    # too, for the program to wait for a key.
    prompt = "$ " if kind.startswith("bash") else ">>> "

    # The half line is looked for where the cursor is: the same keys of a line given up earlier
    # are still on the screen, and a REPL that waits on a command of its own seems to wait for a
    # key, so a ctrl+c would end the command that the person's last line started.
    def ready(half):
        wait_until(lambda: window.cursor_ends(prompt + half), f"{half!r} at the cursor")
        wait_until(lambda: waits_for_a_key(node, kind), f"{kind} to wait for a key")

    # A person begins a line at the program's prompt, and sees their ctrl+c answered by a new one.
    # Bash's line editor takes an interrupt that comes while it is not waiting for a key (as it
    # sets up at its prompt, or takes the key before) as one only in part: it shows ^C and keeps
    # the line, and runs the line, once it is entered, without its first character. An interrupt
    # as it wakes for the key before can leave it so too, asleep on a read that the terminal's
    # flush has emptied, until the next key. Where a message's ctrl+c was taken so, the daemon
    # types it again after 2 s, the ^C beside the prompt meanwhile; where the person's own was,
    # they press ctrl+c again, as one would whose line stayed. So the line with the cursor holds
    # the prompt alone before they begin.
    def at_prompt(interrupted):
        def fresh():
            before, whole = window.cursor_line()
            return before.rstrip() == whole.rstrip() == prompt.rstrip()

        pressed = time.monotonic()
        deadline = pressed + 30
        while not fresh():
            assert time.monotonic() < deadline, "a prompt for the person's next line"
            kept = interrupted and window.cursor_ends(prompt + interrupted)
            if kept and time.monotonic() > pressed + 1.5:
                window.press("C-c")
                pressed = time.monotonic()
            time.sleep(0.02)

    # A person who finds the program deaf to their keys says so at once, while it is still stalled.
    unanswered = []

    def person_types():
        try:
            type_as_a_person(window, lines, rng, ready, at_prompt)
        except AssertionError as failure:
            unanswered.append(failure)

    person = threading.Thread(target=person_types)
    person.start()
    try:
        time.sleep(0.2)  # Amid their first line.
        bodies = [f"r0n{number:02} for the agent" for number in range(8)]
        for text in bodies:
            send(node, kind, text)
    finally:
        person.join()
    if unanswered:
        raise unanswered[0]
    whole = [(command, said) for command, said, ending, _ in lines if ending == "Enter"]
    read = lambda: without_ids((node.dir / f"{kind}.history").read_text()).splitlines()
    messages = lambda: [line for line in read() if line.startswith("<EVENT")]
    wait_until(lambda: len(messages()) >= 8 and whole[-1][0] in read(), "every line", timeout=30)
    assert messages() == [msg("amy", text) for text in bodies]
    assert [line for line in read() if not line.startswith("<EVENT")] == [c for c, _ in whole]
    assert (node.dir / f"{kind}.out").read_text().splitlines() == [said for _, said in whole]


def test_a_message_taken_without_a_word_holds_back_no_later_one(node):
    # A report that has not come for a message by the next, seconds later, answers the next: its
    # turn ends there, and the one sent behind it is typed at the idle report after it.
    host(node, ["quiet"])
    lines = node.dir / "quiet.lines"
    came = lambda: [line.split(" ", 1) for line in lines.read_text().splitlines()]
    for texts in ["first", "quiet please"], ["second", "quiet again"], ["third", "fourth"]:
        for text in texts:
            send(node, "quiet", text)
        wait_until(lambda: any(texts[1] in line for _, line in came()), texts[1])
        time.sleep(2.5)
    assert [without_ids(line) for _, line in came()] == [msg("amy", text) for text in [
        "first", "quiet please", "second", "quiet again", "third", "fourth"]]
    # The turn of "third" ends at its own report, as that of "first" did, however slow the machine
    # makes both; taken for the answer owed to "quiet again", it would last a whole moment of 2 s.
    gap = lambda one: float(came()[one + 1][0]) - float(came()[one][0])
    assert gap(4) < gap(0) + 0.6


def test_a_program_that_reads_byte_by_byte_is_given_the_keys_of_messages_alone(node):
    host(node, ["bytes"])
    bodies = [body(0, n) for n in range(5)]
    for text in bodies:
        send(node, "bytes", text)
    keys = lambda: without_ids((node.dir / "bytes.lines").read_bytes().decode())
    expected = "".join(typed(text) + "\r" for text in bodies)
    wait_until(lambda: len(keys()) >= len(expected), "every key")
    assert keys() == expected


def test_a_program_that_throws_away_part_of_a_message_is_given_no_lone_enter(node):
    # The program takes the first key and throws the rest of the message away, as it is slow to
    # be told that the message is done: its enter must not come after, on its own.
    host(node, ["first-key"])
    bodies = [body(0, n) for n in range(3)]
    for text in bodies:
        send(node, "first-key", text)
    wait_until(lambda: len(arrived(node, "first-key")) >= 3, "every message")
    assert arrived(node, "first-key") == [typed(text) for text in bodies]


# A turn's trace: whose it was, the moment that it gave the program, what became of the keys,
# whether the program answered busy, and when the turn passed.
TURN = re.compile(r"TURN_TRACE:([^:]+): message \d+ typed [^,]*, moment (\d+) ms; "
                  r"([a-z ]+) at \d+ ms[^;]*; (answered busy|no busy answer)[^;]*; "
                  r"turn passed at (\d+) ms")
# How long a program must throw nothing away to be taken as done setting its terminal up.
FLUSH_SPELL = 0.05


def turns_waited_out(log, name):
    """The seconds that the turns of `name` in the log waited for its program. A message that it
    read passes its turn at the program's busy report, however long the program takes to make it.
    One that it threw away may have been read before the flush, so its turn waits for the
    program's report until its moment has passed, and then until the program throws nothing
    away, before it is typed again."""
    waited = 0
    for who, moment, seen, answered, passed in TURN.findall(log):
        if who == name and seen == "thrown away":
            waited += int(moment) / 1000 + FLUSH_SPELL
        elif who == name and answered == "answered busy":
            waited += int(passed) / 1000
    return waited


# How long each message took to be typed: with its echo checked, that has the echo's wait in it,
# the whole of it where the program shows nothing.
TYPED_IN = re.compile(r"TURN_TRACE:([^:]+): message \d+ typed in (\d+) ms")


def typing_waited(log, name):
    return sum(int(ms) for who, ms in TYPED_IN.findall(log) if who == name) / 1000


@pytest.mark.parametrize("verify_echo", [False, True], ids=["unchecked", "echo checked"])
def test_programs_that_set_their_terminal_up_at_idle_reports_are_given_every_message(
        node, verify_echo):
    kinds = ["turns-1", "turns-2"]
    # The programs show nothing of what they read, so that each typing waits out the echo's whole
    # window: at its default, the runs would last past the time after which an endpoint that nobody
    # watches is sent a notice that it is away.
    checked = {"KIV_INJECT_VERIFY_ECHO": "1", "KIV_INJECT_ECHO_MS": "300"}
    env = {"KIV_TURN_TRACE": "1"} | (checked if verify_echo else {})
    daemon = host(node, kinds, env=env)
    # Each run has the time that programs at their prompts are given, and besides it what its
    # turns waited for the program. A moment is three times the slowest of the program's last
    # eight answers, from 300 ms to 2 s: a load that slows the program's reports lengthens each
    # of its answers, and each moment that a thrown-away message waits out threefold. A fixed
    # bound for those would fail with the machine's load. With the echo checked, each message's
    # typing waits for its echo as well.
    waited_out = lambda log, name: turns_waited_out(log, name) + (
        typing_waited(log, name) if verify_echo else 0)
    expect_runs(node, kinds, runs=10, waited_out=waited_out)
    # Each threw messages away as it set its terminal up, and had them typed again at once.
    assert daemon.log.count("away unread — it is typed again") > 0
    assert "times — it is not typed again" not in daemon.log
    # A line is written down as soon as it is read, and its message settled a moment after.
    for name in kinds:
        wait_until(lambda: not any(row["delivered"] is False for row in spool_rows(node, name)),
                   f"every message to {name} to be settled")


def test_a_program_that_was_slow_to_answer_once_is_given_short_moments_again(node):
    # It throws each message away at its idle report, so that each waits out a moment for a busy
    # report before it is typed again. Its report a second late makes the next few moments the
    # longest; kept for ever, it would have every later message wait two seconds.
    host(node, ["late-once"])
    bodies = [body(0, n) for n in range(24)]
    send_all(node, "late-once", bodies)
    wait_until(lambda: len(arrived(node, "late-once")) >= len(bodies), "every message", timeout=120)
    assert arrived(node, "late-once") == [typed(text) for text in bodies]
    # When each message was last typed, and so how long each took to be typed and read.
    typed_at = [row["taken_at_ms"] for row in spool_rows(node, "late-once")]
    took = [later - earlier for earlier, later in zip(typed_at, typed_at[1:])]
    slowed, last = statistics.median(took[4:8]), statistics.median(took[-6:])
    assert last * 2 < slowed, took


def test_a_message_typed_before_the_last_was_answered_is_typed_again_once_thrown_away(node):
    # Each busy report comes after its message's moment, so the next message is typed before it;
    # the program then reports busy for the last, idle, and throws the next away as it sets its
    # terminal up. Those reports answer the last message, and say nothing of the next.
    host(node, ["slow"])
    bodies = [body(0, n) for n in range(6)]
    send_all(node, "slow", bodies)
    wait_until(lambda: len(arrived(node, "slow")) >= len(bodies), "every message", timeout=60)
    assert arrived(node, "slow") == [typed(text) for text in bodies]


# A new session's program may say that it is idle before the session is ready to type, or set its
# terminal up straight after, throwing away what was typed at its report.
SESSIONS_AT_ONCE, NEW_SESSION_ROUNDS = 5, 3


@pytest.mark.parametrize("kind", ["instant", "flush"], ids=["idle at once", "idle by a flush"])
def test_a_new_session_is_given_what_waited_as_soon_as_its_program_says_it_is_idle(node, kind):
    names = [f"{kind}_{n}" for n in range(SESSIONS_AT_ONCE)]
    for start in range(NEW_SESSION_ROUNDS):
        def send_first():
            for name in names:
                assert send(node, name, body(start, 0)) == f"QUEUED:{name}\n"

        daemon = host(node, names, before_start=send_first)
        for name in names:
            said = node.dir / f"{name}.said"
            wait_until(said.exists, f"{name} to say that it is idle")
            wait_until(lambda: arrived(node, name), f"{name} to be given its message", timeout=5)
            # The stamp is taken before the program runs its idle report, and that command types
            # what waited before it returns: the delay is mostly the command's own start, its
            # disk syncs and its round trips. Quiet, it is 0.05 s (0.43 s with the flush's wait);
            # on a machine loaded to four times its cores the slowest seen was 1.5 s. A turn
            # that waits for a pass or a timer takes 3 s and more.
            late = (node.dir / f"{name}.lines").stat().st_mtime - float(said.read_text())
            assert late < 2, f"{name} was given its message {late:.1f} s after it said it was idle"
            assert arrived(node, name) == [typed(body(start, 0))]
        daemon.stop()
        for name in names:
            (node.dir / f"{name}.said").unlink()


@pytest.mark.parametrize("hold, stopped", [
    ("KIV_TEST_ROOM_HOLD", False), ("KIV_TEST_MARK_HOLD", False), ("KIV_TEST_MARK_HOLD", True)],
    ids=["as its keys wait for room", "as the terminal is noted", "stopped at once"])
def test_a_flush_made_before_a_messages_keys_are_written_neither_holds_it_nor_has_it_typed_again(
        node, hold, stopped):
    # The program throws its input away as the writer is about to type a message's first keys, and
    # then reads them all, a key at a time. That flush took none of them. Seen as the keys waited
    # for room, it had the message wait untyped, said to find no room, until something offered it
    # again. Seen as the writer noted where the terminal stood, it passed for one that may have
    # taken them, and the message was typed again, once the program had let pass the moment that
    # it was given to say that it was busy, or into the next session, where the daemon stopped
    # before then.
    name = "sets-up-as-typed"
    held = node.write(f"{name}.lines.keys-hold", "")
    node.env[hold] = str(held)
    daemon = host(node, [name], before_start=lambda: send(node, name, body(0, 0)))
    wait_until(lambda: arrived(node, name), "the message to arrive")
    assert (node.dir / f"{name}.lines.keys-hold.reached").exists() and not held.exists()
    assert "INJECT_NO_ROOM" not in daemon.log
    if stopped:
        daemon.stop()
        host(node, [name])
        assert send(node, name, body(1, 0)) in (f"SENT:{name}\n", f"QUEUED:{name}\n")
        wait_until(lambda: typed(body(1, 0)) in arrived(node, name), "the next message to arrive")
        time.sleep(1)
        assert arrived(node, name) == [typed(body(1, 0))]
    else:
        time.sleep(7)  # Longer than the program's word on the keys is waited for.
        assert arrived(node, name) == [typed(body(0, 0))]
    rows = spool_rows(node, name)
    assert all(row["delivered"] and not row["in_doubt"] for row in rows), rows


def test_a_message_whose_first_keys_wait_behind_one_thrown_away_is_not_said_to_find_no_room(node):
    # The program leaves the first message unread, and throws it away as the next one's first keys
    # wait for room. What it threw away goes first, and the next waits behind it: the log said that
    # it found no room, as though the program had left its terminal full.
    name = "throws-away-as-the-next-waits"
    node.env["KIV_TEST_ROOM_HOLD"] = str(node.dir / f"{name}.lines.keys-hold")
    daemon = host(node, [name])
    bodies = [body(0, number) for number in range(2)]
    send_all(node, name, bodies)
    wait_until(lambda: len(arrived(node, name)) >= len(bodies), "both messages", timeout=30)
    assert (node.dir / f"{name}.lines.keys-hold.reached").exists()
    assert arrived(node, name) == [typed(text) for text in bodies]
    assert "INJECT_THROWN_AWAY" in daemon.log
    assert "INJECT_NO_ROOM" not in daemon.log


# A body of about `size` bytes, with what a shell would run in it.
def long_body(run, number, size):
    head = f"{body(run, number)} "
    filler = "lorem $(ipsum) dolor; sit `amet` | " * (size // 36 + 1)
    return head + filler[:size - len(head) - 1] + "."


LONG_SIZES = (400, 1500, 5000)


def send_long_runs(node, names, runs=10, sizes=LONG_SIZES):
    """Ten messages a run to each endpoint at once, of each length in turn, back to back; gives
    the bodies sent to each."""
    sent = {name: [] for name in names}
    for run in range(runs):
        def send_ten(name):
            for number in range(10):
                text = long_body(run, number, sizes[number % len(sizes)])
                sent[name].append(text)
                assert send(node, name, text) in (f"SENT:{name}\n", f"QUEUED:{name}\n")

        senders = [threading.Thread(target=send_ten, args=(name,)) for name in names]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        yield sent


# A program whose terminal gives it whole lines takes them of no more than 4,095 bytes: the
# terminal drops the keys beyond, and still ends the line at the enter.
CANONICAL_SIZES = (400, 1500, 3000)


@pytest.mark.parametrize("names, sizes", [
    (["first-keys", "after-idle", "raw-after-idle"], LONG_SIZES),
    (["hush-after-idle"], CANONICAL_SIZES)], ids=["raw", "canonical"])
def test_long_messages_cut_by_a_flush_arrive_whole_and_once(node, names, sizes):
    # Each sets its terminal up while a message's keys come, which throws away what has reached it
    # of them: the enter that follows must never submit the rest alone.
    daemon = host(node, names)
    for run, sent in enumerate(send_long_runs(node, names, sizes=sizes)):
        for name in names:
            expected = [typed(text) for text in sent[name]]
            wait_until(lambda: len(arrived(node, name)) >= len(expected),
                       f"run {run} to arrive at {name}", timeout=60)
            assert arrived(node, name) == expected, name
    # The flushes did cut messages, which were typed again: those of a program that sets its
    # terminal up as the first keys come always do, while one that only flushes a while after its
    # report may cut none in ten runs.
    if "first-keys" in names:
        assert "as it was typed — the rest is kept back, and all of it is typed again" in daemon.log


def test_messages_thrown_away_after_their_turn_has_passed_keep_their_places(node):
    # The program throws away what it has been typed only once a message's turn has passed, a
    # long one's first keys among it, while its next keys wait to be written. Each is typed again
    # before any that was sent after it, and arrives once.
    name = "slow-after-idle"
    host(node, [name])
    expected = []
    for run in range(2):
        bodies = [long_body(run, n, 1500) if n % 2 == 0 else body(run, n) for n in range(6)]
        send_all(node, name, bodies)
        expected += [typed(text) for text in bodies]
        wait_until(lambda: len(arrived(node, name)) >= len(expected), f"run {run}", timeout=60)
        came = arrived(node, name)
        assert came == expected, [re.search(r"r\dn\d\d", line)[0] for line in came]


def test_a_long_message_that_the_program_leaves_unread_is_never_submitted_in_part(node):
    # The program's side of the terminal holds some 4 KB: were the rest of a 5,000-byte message
    # written on while the program reads nothing, it would wait on its way in, outlive the flush
    # with which setting the terminal up throws the head away, and its enter would submit the
    # message's tail as a line.
    name = "stalled-after-idle"
    daemon = host(node, [name])
    bodies = [long_body(0, number, size) for number, size in enumerate((5000, 1500, 5000))]
    send_all(node, name, bodies)
    expected = [typed(text) for text in bodies]
    # Each is typed again whole, up to three times: one that a slow daemon loses each time is
    # given up in doubt, and the log says so.
    rows = lambda: spool_rows(node, name)
    given_up = lambda row: f"message {row['id']} away unread 3 times" in daemon.log
    wait_until(lambda: len(rows()) == len(expected) and all(
        row["delivered"] and not row["held"] and (line in arrived(node, name) or given_up(row))
        for row, line in zip(rows(), expected)),
        "each message to arrive or be given up", timeout=60)
    lines = arrived(node, name)
    assert lines == [line for line in expected if line in lines]
    assert "unread for 2s as it was typed — the rest is kept back" in daemon.log


@pytest.mark.parametrize("name, sizes", [("raw-after-idle_unclearing", LONG_SIZES),
                                         ("hush-after-idle_unclearing", CANONICAL_SIZES)],
                         ids=["raw", "canonical"])
def test_a_long_message_cut_where_nothing_clears_the_line_is_left_in_doubt(node, name, sizes):
    # Typed again, its text would follow what the program kept of the first typing on one line.
    # Keys of it that were on their way in as the program threw its input away outlive the flush:
    # a program in canonical mode finds them in its terminal's line, in front of the next message.
    daemon = host(node, [name])
    for run, sent in enumerate(send_long_runs(node, [name], sizes=sizes)):
        expected = [typed(text) for text in sent[name]]
        rows = lambda: spool_rows(node, name)
        settled = lambda: all(row["delivered"] and not row["held"] for row in rows())
        # The program writes a line down a while after the read that settles its message: what is
        # not in doubt must come.
        written = lambda: all(line in arrived(node, name)
                              for row, line in zip(rows(), expected) if not row["in_doubt"])
        wait_until(lambda: len(rows()) == len(expected) and settled() and written(),
                   f"run {run} to be settled, and what is not in doubt to arrive", timeout=60)
        # One typed again, in doubt, is written down a while after it is settled too: each comes,
        # or the log says why not (cut, thrown away too often, or typed behind what was kept of
        # one cut).
        for row, line in zip(rows(), expected):
            why = re.compile(rf"part of message {row['id']} |message {row['id']} away unread \d+ "
                             rf"times|message {row['id']} was typed into a line that may hold")
            wait_until(lambda: line in arrived(node, name) or why.search(daemon.log),
                       f"message {row['id']} to arrive, or the log to say why not")
        lines = arrived(node, name)
        # What came whole came once and in order; what did not is in doubt, and the log says so.
        assert [line for line in lines if line in expected] == [
            line for line in expected if line in lines]
        # What the program kept of a message given up stays on its line, in front of the next,
        # which is then in doubt too. No other line comes: never the tail of one alone, nor an
        # empty line in place of one.
        doubted = [line for row, line in zip(rows(), expected) if row["in_doubt"]]
        # One typed behind what was kept did not arrive as it was sent: its sender is to know.
        for row in rows():
            if f"message {row['id']} was typed into a line that may hold" in daemon.log:
                assert row["in_doubt"] and row["may_not_have_arrived"], row["id"]
        for line in lines:
            if line not in expected:
                assert any(line.endswith(after) and any(line[:-len(after)] in kept for kept in
                                                        doubted) for after in doubted), line[:80]
    # Where no flush cut a message, every one of them came whole, once and in order.
    if "part of message" not in daemon.log:
        assert arrived(node, name) == [typed(text) for text in sent[name]]


def test_a_message_longer_than_a_line_that_the_terminal_gives_whole_is_read_in_doubt(node):
    # The terminal drops the keys past the 4,095th of a line, and its enter still ends the line:
    # the program reads a long message cut. It is typed all the same, and settled in doubt, never
    # as delivered whole, while one that fits comes whole, as does a short one after.
    name = "reads-lines"
    daemon = host(node, [name])
    sizes = (5000, 5000, 3900, 5000)
    bodies = [long_body(0, number, size) for number, size in enumerate(sizes)] + [body(0, 4)]
    send_all(node, name, bodies)
    expected = [typed(text) for text in bodies]
    rows = lambda: spool_rows(node, name)
    wait_until(lambda: len(rows()) == len(bodies) and len(arrived(node, name)) == len(bodies)
               and all(row["delivered"] and not row["held"] for row in rows()),
               "every message to be read and settled", timeout=60)
    cut = [size == 5000 for size in sizes] + [False]
    assert [row["in_doubt"] for row in rows()] == cut
    # Read cut, it may not have arrived as it was sent: not that it may have arrived twice.
    assert [row["may_not_have_arrived"] for row in rows()] == cut
    audit = node.kiv("spool-audit", name).out.splitlines()[1:]
    assert [line.endswith(" (in doubt: may not have arrived)") for line in audit] == cut
    for row, line, whole, was_cut in zip(rows(), arrived(node, name), expected, cut):
        assert (line == whole) != was_cut and whole.startswith(line), line[:40]
        told = f"INJECT_LONG_LINE_IN_DOUBT:{name}: message {row['id']} was typed as a line of"
        assert (told in daemon.log) == was_cut, row["id"]
    assert "INJECT_CUT" not in daemon.log and "INJECT_THROWN_AWAY" not in daemon.log


def test_messages_typed_to_a_program_that_reads_none_of_them_are_never_submitted_in_part(node):
    # Short messages go on being typed to a program that reads none of them, and its side of the
    # terminal holds some 4 KB: a message whose keys pass that bound has its head there and its
    # tail on the way in, which outlives the flush that throws the head away, so that its enter
    # would submit the tail as a line, and the messages after it would come before those thrown
    # away. Each message's keys here fit in one write, and twenty of them are more than it holds.
    name = "slow-to-read"
    daemon = host(node, [name])
    bodies = [long_body(0, number, 170) for number in range(20)]
    send_all(node, name, bodies)
    typed_rows = lambda: sum(row["in_doubt"] for row in spool_rows(node, name))
    # The seventeenth would pass the bound: it has been written once the eighteenth is typed.
    wait_until(lambda: typed_rows() >= 18 or "and it waits until the program reads" in daemon.log,
               "the program's side of the terminal to fill", timeout=120)
    (node.dir / f"{name}.lines.go").touch()
    expected = [typed(text) for text in bodies]
    wait_until(lambda: len(arrived(node, name)) >= len(expected), "every message", timeout=60)
    came = arrived(node, name)
    assert came == expected, [(re.findall(r"r\dn\d\d", line) or [line[:20]])[0] for line in came]
    assert "INJECT_NO_ROOM" in daemon.log


def test_a_message_that_waits_for_room_is_told_of_once_and_typed_once_the_program_reads(node):
    # The program reads nothing while it is typed more than its terminal holds, and then reads all
    # of it without a word: the message that found no room is offered again and again meanwhile,
    # and the log tells of it once. A daemon killed while one waits loses nothing, and once the
    # program reads, what waited is typed without a new send to wake it.
    name = "quiet-slow-to-read"
    daemon = host(node, [name])
    bodies = [long_body(0, number, 170) for number in range(40)]
    send_all(node, name, bodies)
    told = lambda: (daemon.log.count("INJECT_NO_ROOM"), daemon.log.count("translation binary)"))
    wait_until(lambda: told()[0] == 1, "a message to find no room", timeout=120)
    waiting = told()
    time.sleep(6)  # Some three offerings.
    assert told() == waiting
    daemon.signal(signal.SIGKILL)
    daemon.start()
    wait_until(lambda: told()[0] == 2, "a message to find no room again", timeout=120)
    (node.dir / f"{name}.lines.go").touch()
    expected = [typed(text) for text in bodies]
    wait_until(lambda: len(arrived(node, name)) >= len(expected), "every message", timeout=60)
    time.sleep(1)
    came = arrived(node, name)
    assert came == expected, [(re.findall(r"r\dn\d\d", line) or [line[:20]])[0] for line in came]


def test_a_message_whose_turn_began_before_those_thrown_away_went_back_is_typed_after_them(node):
    # The first message's turn passes unread; the program throws it away while the translation
    # is still working out the second's keys, in the turn that it took before the first went back
    # to the spool. Written then, the second would come before the first.
    name = "deaf-until-asked"
    lines = node.dir / f"{name}.lines"
    translator = TRANSLATE.replace("for request in map(json.loads, sys.stdin):", f"""asked = 0
for request in map(json.loads, sys.stdin):
    if request["type"] == "event":
        asked += 1
        open("{lines}.asked" + str(asked), "w").close()
        time.sleep(1)""")
    daemon = host(node, [name], translator=translator)
    bodies = [body(0, n) for n in range(2)]
    send_all(node, name, bodies)
    expected = [typed(text) for text in bodies]
    wait_until(lambda: len(arrived(node, name)) >= len(expected), "both messages", timeout=60)
    time.sleep(1)
    assert arrived(node, name) == expected
    assert "the program threw message 1 away unread — it is typed again" in daemon.log


def test_a_message_whose_text_a_flush_took_is_told_in_the_audit_as_one_that_may_not_have_come(node):
    # The first piece of a long message is written, the program throws it away before the rest
    # goes, and nothing would clear what the program might have kept of it: it is given up in
    # doubt, never typed again. What the audit says of it is what its sender must know: not that
    # it may have come twice.
    name = "deaf-until-asked"
    (node.dir / f"{name}.lines.asked2").touch()  # It throws away what comes first, at once.
    daemon = host(node, [name], translator=TEXT_AND_ENTER)
    send_all(node, name, [long_body(0, 0, 1000)])
    settled = lambda: all(row["delivered"] and not row["held"] for row in spool_rows(node, name))
    wait_until(settled, "the message to be given up")
    daemon.wait_for("INJECT_CUT_IN_DOUBT:")
    assert arrived(node, name) == []
    assert node.kiv("spool-audit", name).out.endswith(" (in doubt: may not have arrived)\n")
    [row] = spool_rows(node, name)
    assert row["in_doubt"] and row["may_not_have_arrived"]


@pytest.mark.parametrize("kind, translator, wrapped", [
    *((kind, TRANSLATE, False) for kind in
      ["getpass", "setraw", "setraw_late", "getpass_late", "getpass_later", "getpass_held",
       "getpass_ahead_late", "getpass_ahead_mute"]),
    ("setraw_late", TRANSLATORS["the example's"], False),
    ("setraw_late", TRANSLATE, True), ("getpass_ahead_late", TRANSLATE, True)],
    ids=["getpass", "setraw", "setraw_late", "getpass_late", "getpass_later", "getpass_held",
         "getpass typed ahead", "getpass typed ahead, never busy", "setraw_late under the example's translator",
         "setraw_late under a script", "getpass typed ahead under a script"])
def test_a_program_that_sets_its_terminal_up_after_reading_a_line_reads_each_message_once(
        node, kind, translator, wrapped):
    # Its flush comes once the keys are gone, so only what it read tells that it took them, and
    # `getpass` reads them through /dev/tty. The late ones say that they are busy after the moment
    # that a program is first given for it, and a message read must not wait for their word. The
    # held one reads and answers each message before the writer, held as a loaded machine may
    # hold it, has taken the keys as written: its word still tells that it read them. One that
    # goes raw is at its work, not at its prompt: a message typed then would go in raw, its ctrl+u
    # a key of the line and its enter no end of one once the terminal is cooked again. The one
    # typed ahead opens /dev/tty only once its keys are there, reads them all at once and closes
    # it: nobody sees it hold /dev/tty, and it says that it is busy too late for its word to count.
    # Only what it read tells; of one that never says that it is busy, no word is to be waited for,
    # and silence taken for a throw would have each message typed twice. Under a script that runs it as its child, what it read is still its
    # own count, not the script's, which reads nothing: a message that it read would be typed again.
    if kind.endswith("_held"):
        node.env["KIV_TEST_SETTLE_HOLD"] = str(node.dir / f"{kind}.lines.hold")
    daemon = host(node, [kind], translator=translator, wrapped=wrapped)
    # Each report of the `later` one takes a second and a half: thirty take most of a minute.
    within = {"late": 45, "later": 90}.get(kind.rsplit("_", 1)[-1], 20)
    expect_runs(node, [kind], runs=1, within=within)
    # Only a message that the program threw away unread is said to have been.
    thrown = node.dir / f"{kind}.lines.thrown"
    assert daemon.log.count("away unread") == (
        len(thrown.read_text().splitlines()) if thrown.exists() else 0)



@pytest.mark.parametrize("wrapped", [False, True], ids=["", "wrapped"])
@pytest.mark.parametrize("name", ["setraw_stalled", "setraw_heard_stalled", "getpass_stalled"])
def test_a_program_slow_to_read_that_sets_its_terminal_up_after_a_line_reads_each_message_once(
        node, name, wrapped):
    # The next message is typed behind the unread one, and the program reads the first line and
    # throws the next away as it sets its terminal up. The bytes that it read were the first
    # message's: taken for the next one's, that one would be settled as read, and lost, and the
    # first typed again. The one thrown away waits for the program's next idle report: typed at
    # once, it would go into the terminal as the program has set it up for its work. `getpass`
    # reads by /dev/tty, which the count of what the program read must not take for nothing.
    # The one that goes raw is looked at only once it has said that it is busy and idle again: its
    # busy report after the keys still tells that it read them. The one that reads its reports'
    # output back has read more than its terminal could give it, and its busy report after the
    # keys of a message typed behind the unread one may be for that one: that message was thrown
    # away or read, and is left in doubt as one that may not have arrived, never settled as taken.
    if name.startswith("setraw"):
        node.env["KIV_TEST_LOOK_HOLD"] = str(node.dir / f"{name}.lines.look-hold")
    daemon = host(node, [name], translator=TRANSLATORS["the example's"], wrapped=wrapped)
    bodies = [f"r0n{number:02} slow" for number in range(6)]
    send_all(node, name, bodies)
    rows = lambda: spool_rows(node, name)
    wait_until(lambda: len(rows()) == len(bodies) and all(
        row["delivered"] and not row["held"] for row in rows()), "every message to be settled",
        timeout=60)
    unseen = {number for number, row in enumerate(sorted(rows(), key=lambda row: row["id"]))
              if row["may_not_have_arrived"]}
    assert daemon.log.count("INJECT_UNSEEN_IN_DOUBT") == len(unseen)
    expected = [typed(text) for number, text in enumerate(bodies) if number not in unseen]
    wait_until(lambda: len(arrived(node, name)) >= len(expected), "every message", timeout=10)
    time.sleep(0.5)
    got = arrived(node, name)
    # One left in doubt is there at most once, in its place.
    assert [line for line in got if line in expected] == expected
    assert all(got.count(typed(bodies[number])) <= 1 for number in unseen)
    assert len(got) - len(expected) <= len(unseen)
    if "_heard" not in name:
        assert not unseen
    assert "away unread — it is typed again" in daemon.log or unseen


@pytest.mark.parametrize("name", ["file-before-flush", "part-before-flush",
                                  "part-before-flush_late", "part-before-flush_beside"])
def test_a_program_that_reads_a_file_and_throws_its_keys_away_is_typed_them_again(node, name):
    # What it read covers the keys, though none of them, or only a few, came from its terminal.
    # A busy report that comes after the next message's keys, late for the line before, says
    # nothing of them; nor do reads by /dev/tty, which may be of any terminal.
    host(node, [name])
    bodies = [body(0, n) for n in range(10)]
    send_all(node, name, bodies)
    # Settled as read, a message thrown away would be lost: it is never typed again.
    wait_until(lambda: all(row["delivered"] and not row["held"] for row in spool_rows(node, name)),
               "every message to be settled", timeout=60)
    expected = [typed(text) for text in bodies]
    deadline = time.monotonic() + 5
    while arrived(node, name) != expected and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [re.search(r"r\dn\d\d", line)[0] for line in arrived(node, name)] == [
        f"r0n{n:02}" for n in range(len(bodies))]
    assert arrived(node, name) == expected

def test_the_examples_translator_types_a_bodys_control_characters_as_harmless_text(node):
    # Typed raw, ctrl+d would end the example's agent, ctrl+c interrupt it, ctrl+u throw away what
    # came before it, an escape make a key of what follows, and a tab complete a word.
    node.kiv("adapter", "add", PROJECT / "examples/adapters/typed")
    node.kiv("endpoint", "create", "helper")
    agent = node.terminal("kiv", "go", "helper", columns=300)
    agent.wait_for("is waiting for a prompt")
    bodies = {"ends\x04 stops\x03 wipes\x15 \x1b[A\x1bOB\tdel\x7f": "ends␄ stops␃ wipes␕ ␛[A␛OB del␡",
              "then this": "then this"}
    send_all(node, "helper", bodies)
    sessions = node.dir / ".typed/sessions"
    prompts = lambda: [without_ids(line.split("\t")[2])
                       for transcript in sessions.glob("*.log")
                       for line in transcript.read_text().splitlines()
                       if line.split("\t")[1] == "prompt"]
    wait_until(lambda: len(prompts()) >= 2, "both messages to reach the agent")
    assert prompts() == [typed(shown) for shown in bodies.values()]


# Types each message as it is, and enter a while later, as a translator does that waits on its way.
PAUSES_BEFORE_ENTER = r"""
import json, sys
for request in map(json.loads, sys.stdin):
    if request["type"] == "event":
        text = request["envelope"].rstrip("\n")
        for command in {"text": text}, {"delay_ms": 1500}, {"key": "enter"}, {"commit": True}:
            print(json.dumps(command), flush=True)
"""


def test_a_persons_ctrl_c_kept_back_during_a_message_follows_its_read(node):
    # The person presses ctrl+c while a message is being typed. It is kept back, and is for what
    # runs once the message is in: written straight behind the enter, the terminal would act on it
    # before the program had read the line, throw the message away, and interrupt the program
    # first. The message sent behind it waits its turn as ever.
    name = "slow-reader"
    daemon = host(node, [name], translator=PAUSES_BEFORE_ENTER, env={"KIV_INJECT_DEBUG_KEYS": "1"})
    window = Window(node, name)
    wait_until(lambda: window.shows_line(">"), "the program's prompt")
    bodies = ["r0n00 before the interrupt", "r0n01 after it"]
    send_all(node, name, bodies)
    wait_until(lambda: window.shows(bodies[0]), "the first message's text, before its enter")
    window.press("C-c")
    expected = [msg("amy", bodies[0]), "interrupted after 1", msg("amy", bodies[1])]
    wait_until(lambda: len(arrived(node, name)) >= len(expected), "both messages and the interrupt")
    assert arrived(node, name) == expected
    assert "away unread" not in daemon.log


def second_line_behind_an_interrupt(node, name):
    """Hosts the late-interrupt program `name`, whose person types a line, is sent a message, and
    types a second line once the message's interrupt is written; returns the daemon and a reader of
    the lines the program took."""
    daemon = host(node, [name], translator=TRANSLATORS["the example's"],
                  env={"KIV_INJECT_DEBUG_KEYS": "1"})
    window = Window(node, name)
    wait_until(lambda: window.shows_line("$"), "a prompt")
    history = node.dir / f"{name}.history"
    read = lambda: without_ids(history.read_text()).splitlines()
    window.press("first line", literal=True)
    window.press("Enter")
    wait_until(lambda: read() == ["first line"], "the person's first line")
    # It follows the person's keys: the example's translator begins it with ctrl+c.
    send(node, name, "r0n00 behind an interrupt")
    interrupt = re.compile(r"INJECT_KEYS:pid \d+: written .* bytes=\[03\]")
    wait_until(lambda: interrupt.search(daemon.log), "the message's interrupt")
    window.press("second line", literal=True)
    window.press("Enter")
    return daemon, read


def test_keys_typed_while_a_message_waits_for_its_interrupt_to_be_answered_follow_it_whole(node):
    # The program takes the interrupt ahead of the message as it wakes for a key, says nothing, and
    # sleeps in its read again; the person begins their next line meanwhile. Their keys, kept back
    # behind the message, would wake it, and it would throw the first away with the interrupt: the
    # interrupt typed again wakes it first, and the message goes in ahead of their line, whole.
    daemon, read = second_line_behind_an_interrupt(node, "late-interrupt")
    wait_until(lambda: len(read()) >= 3, "the message and the person's line")
    assert read() == ["first line", msg("amy", "r0n00 behind an interrupt"), "second line"]
    assert "INJECT_INTERRUPT_AGAIN:late-interrupt" in daemon.log
    assert "INJECT_INTERRUPT_UNANSWERED" not in daemon.log


def test_keys_kept_behind_an_interrupt_left_unanswered_lose_none_to_it(node):
    # The program takes every interrupt as it wakes for a key, says nothing, and acts on it only at
    # its next key, which it throws away with its line: the interrupt ahead of the message, typed
    # again, goes unanswered too, and the message waits to be typed again. The person's keys, kept
    # back behind it meanwhile, go in then: the first of them would be the key thrown away.
    daemon, read = second_line_behind_an_interrupt(node, "late-interrupts")
    wait_until(lambda: len(read()) >= 2, "the person's second line", timeout=30)
    assert read()[:2] == ["first line", "second line"]
    assert "INJECT_INTERRUPT_AGAIN:late-interrupts" in daemon.log
    assert "INJECT_INTERRUPT_UNANSWERED:late-interrupts" in daemon.log


# Begins each message with ctrl+c, and just before it gives its keys starts an idle report of the
# endpoint `name`, in `perch`, as a loaded shell's report of its prompt may still be on its way when
# an interrupt comes: the report has begun, early in a tick of the process clock, and waits on the
# perch's lock, held here until a while after the keys are given. A report that began too late in
# its tick for the keys to be given in the same one is let go, and another begun.
REPORT_ON_ITS_WAY = r"""
import fcntl, json, os, subprocess, sys, time
tick = 10_000_000  # The process clock's, in nanoseconds.
def waits_on_lock(report):
    try:
        with open(f"/proc/{report.pid}/syscall") as call:
            return call.read().split()[0] == "73"  # flock
    except (OSError, IndexError):
        return report.poll() is not None
for request in map(json.loads, sys.stdin):
    if request["type"] != "event":
        continue
    text = request["envelope"].strip()
    lock = open(os.path.join(perch, ".info.lock"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    while True:
        now = time.clock_gettime_ns(time.CLOCK_BOOTTIME)
        time.sleep((tick - now % tick + tick // 20) / 1e9)
        begun = time.clock_gettime_ns(time.CLOCK_BOOTTIME) // tick
        report = subprocess.Popen(["kiv", "api", "state", "idle", name, "--session-id=s1"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not waits_on_lock(report):
            time.sleep(0.0002)
        now = time.clock_gettime_ns(time.CLOCK_BOOTTIME)
        if now // tick == begun and now % tick < tick * 6 // 10:
            break
        fcntl.flock(lock, fcntl.LOCK_UN)
        report.wait()
        fcntl.flock(lock, fcntl.LOCK_EX)
    for command in {"key": "ctrl+c"}, {"text": text}, {"key": "enter"}, {"commit": True}:
        print(json.dumps(command), flush=True)
    time.sleep(0.3)
    lock.close()
    report.wait()
"""


def test_a_report_begun_just_before_an_interrupt_is_not_taken_for_its_answer(node):
    # The program takes the interrupt ahead of the message as it wakes for a key, says nothing, and
    # acts on it only at its next key, which it throws away with its line. A report of its prompt
    # that began in the same tick of the clock as the interrupt was typed, but before it, lands
    # after it: it says nothing of the interrupt, and keys typed at it would lose their first.
    name = "late-interrupt"
    perch = node.home / "fenery" / name
    daemon = host(node, [name], translator=f"perch, name = {str(perch)!r}, {name!r}" +
                  REPORT_ON_ITS_WAY)
    history = node.dir / f"{name}.history"
    read = lambda: without_ids(history.read_text()).splitlines()
    bodies = [f"r0n{number:02} behind a report on its way" for number in range(3)]
    for number, text in enumerate(bodies):
        send(node, name, text)
        wait_until(lambda: len(read()) > number, f"message {number}", timeout=30)
    assert read() == [msg("amy", text) for text in bodies]
    assert daemon.log.count(f"INJECT_INTERRUPT_AGAIN:{name}") == len(bodies)


def test_a_report_made_before_an_interrupt_typed_again_is_not_taken_for_its_answer(node):
    # The program acts on the interrupt ahead of the message at once, and its report comes only
    # once the daemon's patience has run out, as a loaded shell's does; it looks asleep in its read
    # as it waits for that report, and is typed the interrupt again, which it acts on only a while
    # after its report has come. The report answers the first interrupt: keys typed at it would come
    # before the program has acted on the second, and the first of them be thrown away with its line.
    name = "answers-late"
    daemon = host(node, [name], translator=TRANSLATORS["the example's"])
    window = Window(node, name)
    wait_until(lambda: window.shows_line("$"), "a prompt")
    history = node.dir / f"{name}.history"
    read = lambda: without_ids(history.read_text()).splitlines()
    window.press("first line", literal=True)
    window.press("Enter")
    wait_until(lambda: read() == ["first line"], "the person's first line")
    send(node, name, "r0n00 behind an interrupt")  # It begins with ctrl+c: it follows their keys.
    wait_until(lambda: len(read()) >= 2, "the message")
    assert read() == ["first line", msg("amy", "r0n00 behind an interrupt")]
    assert not (node.dir / f"{name}.history.early").exists()
    assert f"INJECT_INTERRUPT_AGAIN:{name}" in daemon.log


def leave_in_command_mode(node, window):
    """Escape, which puts a line editor in vi mode in its command mode (its cursor steps back onto
    the line's last key), and a detach."""
    column = window.cursor_column()
    window.press("Escape")
    wait_until(lambda: window.cursor_column() == column - 1, "vi's command mode")
    window.press("C-b", "d")


# The person gives their line up, or lets go of the session, detached or taken over by another,
# and leaves it on the shell's line, where the example's translator clears it before the message:
# in vi's command mode too, where ctrl+u clears none of it, and the message's keys would be taken
# for commands, and where the line editor may lose the message's interrupt, which it is typed again
# after. Each row: the program, how many times the person comes and goes, and the ending.
ENDINGS = {
    "ctrl+u": ("bash", 1, lambda node, window: window.press("C-u")),
    "detach": ("bash", 1, lambda node, window: window.press("C-b", "d")),
    "taken over": ("bash", 1, lambda node, window: node.terminal("kiv", "rc", "bash", "--take")),
    "vi command mode, detach": ("bash-vi", 4, leave_in_command_mode),
    "command mode, its interrupt lost, detach": ("modal", 1, leave_in_command_mode),
}


# A plain send, and one that is typed at once even mid-turn: neither is typed into a person's line.
SENDS = {"plain": (), "forced": ("--force-native",)}


@pytest.mark.parametrize("how", SENDS)
@pytest.mark.parametrize("ending", ENDINGS)
def test_a_message_that_waits_for_a_persons_line_says_so_in_the_log_and_follows_its_end(
        node, ending, how):
    kind, rounds, end_line = ENDINGS[ending]
    daemon = host(node, [kind], translator=TRANSLATORS["the example's"])
    history = node.dir / f"{kind}.history"
    bodies = []
    for attachment in range(rounds):
        window = Window(node, kind, session=f"a{attachment}")
        wait_until(lambda: window.shows_line("$"), "a prompt")
        window.press("echo half >> $OUT", literal=True)
        wait_until(lambda: window.shows_line("$ echo half >> $OUT"), "the half line")
        # It is kept, and is typed later: the sender is not told that it was typed.
        bodies.append(f"r{attachment} waits")
        assert send(node, kind, bodies[-1], *SENDS[how]) == f"QUEUED:{kind}\n"
        waiting = f"INJECT_WAITS_FOR_PERSON:{kind}: the person at the keyboard has begun a line"
        wait_until(lambda: daemon.log.count(waiting) > attachment, "the word that it waits")
        assert f"{bodies[-1]}</EVENT>" not in history.read_text()
        end_line(node, window)
        bodies.append(f"r{attachment} after the end")
        send(node, kind, bodies[-1], *SENDS[how])
        arrived_all = lambda: all(f"{text}</EVENT>" in history.read_text() for text in bodies)
        wait_until(arrived_all, "the messages")
    # A forced message goes ahead of one that waits to be typed again, its interrupt unanswered.
    expected = [msg("amy", text) for text in bodies]
    read = without_ids(history.read_text()).splitlines()
    in_order = (lambda lines: lines) if how == "plain" else sorted
    assert in_order(read) == in_order(expected)
    assert (node.dir / f"{kind}.out").read_text() == ""
    assert [row["delivered"] for row in spool_rows(node, kind)] == [True] * len(bodies)


def stop_the_shell_while_enter_waits(node, window):
    """Enter, with the shell held still until the daemon has long stopped waiting for its word on
    the line: the key waits unread, as on a machine that does not run the shell meanwhile."""
    shell = int((node.dir / "bash.pid").read_text())
    node.signal_pid(shell, signal.SIGSTOP)
    try:
        window.press("Enter")
        time.sleep(3)  # Past the line's moment and the wait for an idle report after it.
    finally:
        node.signal_pid(shell, signal.SIGCONT)


# A key that ends the person's line, which the program takes late: an interrupt that it acts on a
# second after it came, and an enter that the shell reads seconds after. A message typed before the
# program has taken the key is typed into the person's line: the program reads its first key and
# throws it away with the line, or the message's own ctrl+c throws away the unread enter, and the
# person's command never runs. Each row: the program, the person's half line, how they end it, and
# what the program then reads, the messages left out.
LATE_ENDINGS = {
    "an interrupt acted on late": ("lagging", "half", lambda node, window: window.press("C-c"), []),
    "an enter read late": ("bash", "echo half >> $OUT", stop_the_shell_while_enter_waits,
                           ["echo half >> $OUT"]),
}


@pytest.mark.parametrize("translator", TRANSLATORS)
@pytest.mark.parametrize("ending", LATE_ENDINGS)
def test_a_message_follows_the_key_that_ended_a_persons_line_once_the_program_has_taken_it(
        node, ending, translator):
    kind, half, end_line, persons = LATE_ENDINGS[ending]
    daemon = host(node, [kind], translator=TRANSLATORS[translator],
                  env={"KIV_INJECT_DEBUG_KEYS": "1"})
    window = Window(node, kind)
    wait_until(lambda: window.shows_line(">" if kind == "lagging" else "$"), "a prompt")
    window.press(half, literal=True)
    # Sent before the daemon has the person's keys, the message is typed at once, as no line has
    # begun; and `lagging` echoes none of them to be seen on the screen.
    daemon.wait_for(f"INJECT_KEYS:{kind}: person passed")
    bodies = ["r0n00 waits for the line", "r0n01 sent after its end"]
    assert send(node, kind, bodies[0]) == f"QUEUED:{kind}\n"
    daemon.wait_for(f"INJECT_WAITS_FOR_PERSON:{kind}")
    end_line(node, window)
    send(node, kind, bodies[1])
    read = node.dir / (f"{kind}.lines" if kind == "lagging" else f"{kind}.history")
    wait_until(lambda: read.read_text().count("\n") >= len(persons) + 2, "every line")
    assert without_ids(read.read_text()).splitlines() == persons + [
        msg("amy", text) for text in bodies]
    if kind == "bash":
        assert (node.dir / "bash.out").read_text() == "half\n"


def test_messages_that_wait_for_a_persons_line_are_told_of_one_by_one_and_counted(node):
    # The person leaves a half line, and a burst of messages comes: one has the turn and waits for
    # the line, the rest wait behind it. The log tells of each, once, and where people look at the
    # endpoint it says how many wait, and for what, until the line ends.
    daemon = host(node, ["bash"], translator=TRANSLATORS["the example's"])
    window = Window(node, "bash")
    wait_until(lambda: window.shows_line("$"), "a prompt")
    window.press("echo half >> $OUT", literal=True)
    wait_until(lambda: window.shows_line("$ echo half >> $OUT"), "the half line")
    bodies = [f"r0n{number:02} behind the person" for number in range(6)]
    for text in bodies:
        assert send(node, "bash", text) == "QUEUED:bash\n"
    told = lambda: re.findall(r"INJECT_WAITS_FOR_PERSON:bash: .* message ([A-Z2-7]+) waits",
                              daemon.log)
    wait_until(lambda: len(told()) >= len(bodies), "each message to be told of")
    listed = lambda: node.kiv("endpoint").out
    shown = lambda: node.kiv("--json", "endpoint").json()["local"][0].get("waiting")
    assert "ONLINE + CONTROLLED (6 messages wait for a person's line)" in listed()
    assert shown() == {"messages": 6, "for": "persons_line"}
    picker = node.terminal("kiv", columns=160)  # Where a person picks the endpoint to go to.
    picker.wait_for("Available endpoints:")
    picker.press("right")
    picker.type("/bash\r")
    picker.wait_for("status: ONLINE + CONTROLLED (6 messages wait for a person's line)")
    picker.close()
    window.press("C-u")
    history = node.dir / "bash.history"
    wait_until(lambda: history.read_text().count("</EVENT>") >= len(bodies), "every message")
    assert without_ids(history.read_text()).splitlines() == [msg("amy", text) for text in bodies]
    assert sorted(told()) == sorted(set(told())) and len(told()) == len(bodies)
    assert "wait for a person's line" not in listed() and shown() is None


@pytest.mark.parametrize("key", ["C-z", "C-\\"], ids=["ctrl+z", "ctrl+backslash"])
def test_messages_sent_after_a_persons_signal_key_at_an_empty_prompt_wait_for_nothing(node, key):
    # With its signals on, the terminal makes a signal of the key, which the shell passes over,
    # and puts nothing on its line: the person has begun none, and the messages are typed at once.
    daemon = host(node, ["bash"], translator=TRANSLATORS["the example's"],
                  env={"KIV_INJECT_DEBUG_KEYS": "1"})
    window = Window(node, "bash")
    wait_until(lambda: window.shows_line("$"), "a prompt")
    window.press(key)
    daemon.wait_for(re.compile(r"INJECT_KEYS:bash: person passed .*bytes=\[1[ac]\]"))
    bodies = [f"r0n{number:02} after the key" for number in range(3)]
    send_all(node, "bash", bodies)
    history = node.dir / "bash.history"
    # Typed at once, they come within a second or two; kept for the person, never while they stay.
    wait_until(lambda: history.read_text().count("</EVENT>") >= 3, "the messages", timeout=15)
    assert without_ids(history.read_text()).splitlines() == [msg("amy", text) for text in bodies]
    assert "INJECT_WAITS_FOR_PERSON" not in daemon.log


@pytest.mark.parametrize("translator", TRANSLATORS)
def test_a_message_that_a_persons_ctrl_c_throws_away_unread_is_typed_again_whole(node, translator):
    # The shell is held still with a message's keys unread; the person types beside it and gives
    # their line up, and the terminal throws away all that the shell had not read, the message
    # among it. Taken for read, it would be lost; it is typed again, whole, and the person's line
    # given up runs nowhere.
    daemon = host(node, ["bash"], translator=TRANSLATORS[translator])
    window = Window(node, "bash")
    wait_until(lambda: window.shows_line("$"), "a prompt")
    history = node.dir / "bash.history"
    shell = int((node.dir / "bash.pid").read_text())
    node.signal_pid(shell, signal.SIGSTOP)
    try:
        send(node, "bash", "unread")
        # The spool is told just before the last of a message's keys are written.
        wait_until(lambda: spool_rows(node, "bash")[0]["in_doubt"], "the message's keys")
        window.press("echo half >> $OUT", literal=True)
        window.press("C-c")
        daemon.wait_for("away unread — it is typed again")
    finally:
        node.signal_pid(shell, signal.SIGCONT)
    wait_until(lambda: "unread</EVENT>" in history.read_text(), "the message typed again")
    window.press("echo after >> $OUT", literal=True)
    window.press("Enter")
    wait_until(lambda: "echo after" in history.read_text(), "the person's next line")
    assert without_ids(history.read_text()).splitlines() == [msg("amy", "unread"),
                                                             "echo after >> $OUT"]
    assert (node.dir / "bash.out").read_text() == "after\n"
    assert [row["delivered"] for row in spool_rows(node, "bash")] == [True]


def test_a_prompt_for_a_secret_whose_person_gives_their_line_up_reads_each_message_once(node):
    # The person types at a `getpass` prompt, which shows nothing; a message waits for their line,
    # and half a second later they give it up with ctrl+c, which has the program ask again. The
    # message goes in at that report, behind an interrupt of its own; the flushes that the program
    # makes as it asks, and as it has read a line, are no sign that one that it read was thrown
    # away.
    daemon = host(node, ["getpass"], translator=TRANSLATORS["the example's"],
                  env={"KIV_INJECT_DEBUG_KEYS": "1"})
    window = Window(node, "getpass")
    # Keys that come while a message is being typed, as one thrown away is typed again, are kept
    # behind it, and begin the person's line all the same.
    taken = lambda: len(re.findall(r"INJECT_KEYS:getpass: person (?:passed|kept)", daemon.log))
    bodies = [f"r0n{number:02} behind a secret" for number in range(8)]
    for number, text in enumerate(bodies):
        before = taken()
        window.press("P9", literal=True)
        wait_until(lambda: taken() > before, "the person's keys")
        assert send(node, "getpass", text) == "QUEUED:getpass\n"
        time.sleep(0.5)
        window.press("C-c")
        wait_until(lambda: len(arrived(node, "getpass")) > number, "the message")
    rows = lambda: spool_rows(node, "getpass")
    wait_until(lambda: all(row["delivered"] for row in rows()), "every message settled")
    assert arrived(node, "getpass") == [typed(text) for text in bodies]


# Begins each message with ctrl+c, as a translator may for a line editor. With the program's
# signals on, the terminal makes a signal of the key and throws away all that it has not read.
INTERRUPTS_FIRST = r"""
import json, sys
style = sys.argv[1]
for request in map(json.loads, sys.stdin):
    if request["type"] == "event":
        text = request["envelope"].rstrip("\n")
        if style == "bash":
            text = "rec '" + text.replace("'", "'\\''") + "'"
        elif style == "python":
            text = "rec(" + repr(text) + ")"
        for command in {"key": "ctrl+c"}, {"text": text}, {"key": "enter"}, {"commit": True}:
            print(json.dumps(command), flush=True)
"""


@pytest.mark.parametrize("kind, wrapped", [
    ("bash", False), ("late", False), ("deaf", False), ("bytes", False), ("deaf", True)],
    ids=["signals on", "an interrupt taken late", "ignored", "raw", "ignored under a script"])
def test_a_translation_that_begins_with_ctrl_c_types_each_message_once_and_whole(
        node, kind, wrapped):
    # The flush that the message's own ctrl+c makes is not the program throwing the message away,
    # and takes none of the keys after it. Nor does the interrupt: a program that reads a key that
    # came behind it before it acts on it throws that key away with its line, and the rest of the
    # message would be read as a line of its own, so they wait until the program has said that it
    # is idle again. One that ignores its interrupts is not waited for, though the script that runs
    # it catches them, and one that reads raw takes the key as any other.
    daemon = host(node, [kind], translator=INTERRUPTS_FIRST, wrapped=wrapped)
    bodies = [body(0, number) for number in range(16)]
    send_all(node, kind, bodies[:8])
    for text in bodies[8:]:
        time.sleep(0.4)
        send_all(node, kind, [text])
    if kind != "bytes":
        got, expected = lambda: arrived(node, kind), [typed(text) for text in bodies]
    else:
        got = lambda: without_ids((node.dir / "bytes.lines").read_bytes().decode())
        expected = "".join("\x03" + typed(text) + "\r" for text in bodies)
    rows = lambda: spool_rows(node, kind)
    wait_until(lambda: len(got()) >= len(expected) and all(row["delivered"] for row in rows()),
               "every message", timeout=40)
    assert got() == expected
    assert not any(row["in_doubt"] for row in rows())
    assert "INJECT_THROWN_AWAY" not in daemon.log


def test_an_interrupt_ahead_of_a_message_is_typed_at_once_to_an_agent_that_a_script_runs(node):
    # The example's script keeps the agent as its child and waits for it, so that the terminal's
    # foreground process is the script: the agent, asleep in its read at its prompt, is looked for
    # below it. Taken for a program never seen at its prompt, each message begun with ctrl+c waited
    # a second, and the log said that its interrupt was typed to a program not seen there.
    adapter = node.dir / "typed"
    shutil.copytree(PROJECT / "examples/adapters/typed", adapter)
    (adapter / "translate.py").write_text(INTERRUPTS_FIRST)
    manifest = adapter / "manifest.toml"
    manifest.write_text(manifest.read_text().replace('translate.py"', 'translate.py line"'))
    open_access(node)
    daemon = Daemon(node).start()
    node.kiv("adapter", "add", adapter)
    node.kiv("endpoint", "create", "helper", "--adapter", "typed")
    node.kiv("endpoint", "start", "helper")
    wait_until((node.home / "fenery/helper/.idle").exists, "the agent to say that it is idle")
    bodies = [f"look at build {number}" for number in range(6)]
    send_all(node, "helper", bodies)
    prompts = lambda: [line.split("\t")[2] for transcript in (node.dir / ".typed/sessions").iterdir()
                       for line in transcript.read_text().splitlines()
                       if line.split("\t")[1] == "prompt"]
    wait_until(lambda: len(prompts()) >= len(bodies), "every message", timeout=30)
    assert [without_ids(prompt) for prompt in prompts()] == [
        f'<EVENT type="msg" from="amy">{text}</EVENT>' for text in bodies]
    assert "INJECT_PROMPT_UNSEEN" not in daemon.log


@pytest.mark.parametrize("kind", ["bash", "python"])
def test_an_interrupt_ahead_of_a_message_is_typed_at_once_to_a_line_editor_that_a_script_runs(
        node, kind):
    # A line editor waits for its keys in a select of its terminal, not in a read, and the script
    # that runs it as its child stays the leader of the terminal's foreground group, unless the
    # program takes the terminal for a group of its own, as bash does. Not seen at its prompt, the
    # REPL had each message begun with ctrl+c wait a second, and the log said so of each.
    daemon = host(node, [kind], translator=INTERRUPTS_FIRST, wrapped=True)
    bodies = [body(0, number) for number in range(6)]
    began = time.monotonic()
    send_all(node, kind, bodies)
    wait_until(lambda: len(arrived(node, kind)) >= len(bodies), "every message", timeout=30)
    took = time.monotonic() - began
    assert arrived(node, kind) == [typed(text) for text in bodies]
    assert took < len(bodies) * 0.5, f"{took:.1f} s for {len(bodies)} messages"
    assert "INJECT_PROMPT_UNSEEN" not in daemon.log


@pytest.mark.parametrize("name", ["python-slow-prompt", "python-slow-answer"],
                         ids=["slow to prompt", "slow to answer"])
def test_an_interrupt_ahead_of_a_message_waits_for_a_repl_that_reports_idle_as_it_makes_its_prompt(
        node, name):
    # Python's REPL says that it is idle from the code that makes its prompt, and the machine runs
    # it again only a while after that report. Typed at the report, the message's interrupt would
    # end that code, and the REPL would drop it with the prompt, never to say that it is idle
    # again: each message would wait for nothing, and be typed again two seconds later. The
    # interrupt waits until the REPL sleeps in its read. A REPL slower to answer the interrupt than
    # the daemon's first patience is at work on its answer, and is given longer: typed again then,
    # the interrupt would end that answer too, and each one after it.
    daemon = host(node, [name], translator=INTERRUPTS_FIRST)
    bodies = [body(0, number) for number in range(6)]
    send_all(node, name, bodies)
    wait_until(lambda: len(arrived(node, name)) >= len(bodies), "every message", timeout=60)
    assert arrived(node, name) == [typed(text) for text in bodies]
    assert "INJECT_INTERRUPT_UNANSWERED" not in daemon.log


def test_an_interrupt_ahead_of_a_message_does_not_end_the_work_of_a_program_slow_to_start_it(node):
    # The program reads the first message and says that it is busy only after the moment that the
    # daemon gives it: the next message is taken while it still passes for idle, and by the time
    # its interrupt is due the program is at work on the first. Typed then, the interrupt would end
    # that work; the message waits for the next idle report instead, and the log says so of it,
    # and not that its interrupt was typed.
    daemon = host(node, ["slow-to-start"], translator=INTERRUPTS_FIRST)
    bodies = [body(0, number) for number in range(3)]
    send_all(node, "slow-to-start", bodies)
    wait_until(lambda: len(arrived(node, "slow-to-start")) >= len(bodies), "every message",
               timeout=40)
    assert arrived(node, "slow-to-start") == [typed(text) for text in bodies]
    assert "INJECT_INTERRUPT_UNANSWERED" not in daemon.log
    went_back = re.findall(r"ENDPOINT_INJECT:slow-to-start: endpoint ACTIVE before the interrupt "
                           r"ahead of message (\d+) was typed -> spool", daemon.log)
    assert went_back and len(set(went_back)) == len(went_back) and set(went_back) <= {"2", "3"}
    assert "INJECT_PROMPT_UNSEEN" not in daemon.log


def test_a_prompt_that_throws_its_input_away_after_its_report_reads_each_message_behind_ctrl_c(
        node):
    # The interrupt ahead of each message has the `getpass` loop ask again: it says that it is
    # idle, and then throws away what waits unread as it turns echo off. The text, typed at that
    # report, is thrown away; typed again behind its interrupt as before, it would be thrown away
    # at each report that the interrupt brings, and given up the third time. Once thrown away so,
    # it waits for the program's flush after the report.
    daemon = host(node, ["getpass"], translator=INTERRUPTS_FIRST)
    bodies = [body(0, number) for number in range(8)]
    send_all(node, "getpass", bodies[:4])
    for text in bodies[4:]:
        time.sleep(0.4)
        send_all(node, "getpass", [text])
    rows = lambda: spool_rows(node, "getpass")
    wait_until(lambda: len(rows()) == len(bodies) and all(row["delivered"] for row in rows()),
               "every message settled", timeout=60)
    # Each line is written down after the busy report for it; one given up never is.
    wait_until(lambda: len(arrived(node, "getpass")) >= len(bodies) or "3 times" in daemon.log,
               "every message written down")
    assert arrived(node, "getpass") == [typed(text) for text in bodies]


def test_a_message_whose_interrupt_the_program_never_answers_is_given_up_untyped(node):
    # The program acts on the message's interrupt but never says that it is idle again: nothing of
    # the text is typed into the race, the message is typed again, and the third time given up, in
    # doubt, with a word in the log each time. The next message fares the same, after it.
    daemon = host(node, ["mute"], translator=INTERRUPTS_FIRST)
    send_all(node, "mute", ["r0n00 never typed", "r0n01 nor this"])
    wait_until(lambda: all(row["delivered"] and not row["held"] for row in spool_rows(node, "mute")),
               "both messages given up", timeout=40)
    assert [row["in_doubt"] for row in spool_rows(node, "mute")] == [True, True]
    waited = re.findall(r"INJECT_INTERRUPT_UNANSWERED:mute: .*message (\d+)(, 3 times)?",
                        daemon.log)
    assert [bool(last) for _, last in waited] == [False, False, True] * 2
    assert arrived(node, "mute") == []


def test_a_program_that_an_interrupt_woke_into_another_read_is_given_a_key_to_end_it(node):
    # The interrupt ahead of the second message wakes the program out of its select with nothing to
    # read, and it goes to read in a call where an interrupt does nothing. The interrupt typed again
    # would land in that read as the first did, three times, and the message, and each one after
    # it, would be given up. A key ends that read first, and is thrown away with the interrupt.
    name = "wakes-into-a-read"
    daemon = host(node, [name], translator=INTERRUPTS_FIRST)
    bodies = [body(0, number) for number in range(4)]
    send_all(node, name, bodies)
    history = node.dir / f"{name}.history"
    read = lambda: without_ids(history.read_text()).splitlines()
    wait_until(lambda: len(read()) >= len(bodies) or "3 times" in daemon.log, "every message",
               timeout=60)
    assert read() == [typed(text) for text in bodies]
    assert (node.dir / f"{name}.history.woken").read_bytes() == b"\x15"
    assert daemon.log.count(f"INJECT_INTERRUPT_WOKE_ANOTHER_READ:{name}: ") == 1
    # The daemon waits two seconds for the program's word after the interrupt that follows that
    # key. A report that a loaded machine makes later is rightly called unanswered, and the message
    # then waits to be typed again, as it was; one made in time must be taken.
    answered = float((node.dir / f"{name}.history.answered").read_text())
    assert answered >= 1.5 or "INJECT_INTERRUPT_UNANSWERED" not in daemon.log, answered
    assert not any(row["in_doubt"] for row in spool_rows(node, name))

@pytest.mark.parametrize("translator", [TRANSLATE, INTERRUPTS_FIRST],
                         ids=["ctrl+u first", "ctrl+c first"])
def test_a_report_of_the_session_that_a_restart_ended_is_refused_and_the_new_one_waits(
        node, translator):
    # The daemon is killed, and its session's program with the next daemon; a report of that
    # program's, still on its way, names its own session. Taken, it would have the new program,
    # which has not said that it is idle, typed into as it starts, or ended by an interrupt; nor
    # may it take the endpoint over once the new program has bound.
    name = "fresh-sessions"
    daemon = host(node, [name], translator=translator)
    send_all(node, name, ["r0n00 to the first session"])
    # Its row is settled a moment after the program has read it: a kill before would rightly
    # have it typed again, in doubt.
    wait_until(lambda: spool_rows(node, name)[0]["delivered"], "the first message's read")
    wait_until(lambda: arrived(node, name), "the first message")
    for held in ".hold-bind", ".hold-report":
        node.write(f"{name}.lines{held}", "")
    daemon.signal(signal.SIGKILL)
    daemon.start()
    sessions = lambda: (node.dir / f"{name}.lines.sessions").read_text().split()
    wait_until(lambda: len(sessions()) == 2, "the new session's program")
    old, new = sessions()
    recorded = node.home / "fenery" / name / "session.process"
    wait_until(lambda: recorded.read_text().split()[1] == new[1:], "the new session's record")
    assert send(node, name, "r0n01 to the new session") == f"QUEUED:{name}\n"
    idle = node.home / "fenery" / name / ".idle"

    def refused(step):
        report = node.kiv("api", "state", "idle", name, f"--session-id={old}", status=1)
        assert report.err == f"AUTH_REFUSED:{name} (need --token or matching --session-id)\n", step
        assert not idle.exists() and not spool_rows(node, name)[-1]["delivered"], step

    refused("before the new program binds")
    (node.dir / f"{name}.lines.hold-bind").unlink()
    wait_until(lambda: record(node, name)["session_id"] == new, "the new program's bind")
    refused("once it has bound")
    assert "SESSION_REPIN" not in daemon.log
    (node.dir / f"{name}.lines.hold-report").unlink()
    wait_until(lambda: len(arrived(node, name)) >= 2, "the message to the new session")
    assert arrived(node, name) == [msg("amy", "r0n00 to the first session"),
                                   msg("amy", "r0n01 to the new session")]
    assert [row["delivered"] for row in spool_rows(node, name)] == [True, True]

# Types each message as TRANSLATE does, and commits one that says "late" a while after its keys,
# later than the deadline that a commit is given; one that says "silent" it answers as late with a
# commit alone, typing none of it.
COMMITS_LATE = TRANSLATE.replace(
    'if style == "late":', 'if "late" in text or "silent" in text:').replace(
    "time.sleep(0.015)", "time.sleep(1.5)").replace(
    "    for command in keys:", '    if "silent" in text:\n        keys = []\n'
    "    for command in keys:")


@pytest.mark.parametrize("first", ["late", "silent"])
def test_a_commit_that_comes_late_answers_its_own_message_and_no_later_one(node, first):
    # The first message's commit comes after the deadline, twice: the message is given back and
    # then given up in doubt, and its late commits come while the next messages are being typed.
    # Taken for theirs, they would settle those messages as typed before any of their keys were
    # written. Where its keys went in, it is typed again and may have arrived; where none did, it
    # never arrived, and its row says so, as the log does.
    name = "reads-lines"
    daemon = host(node, [name], translator=COMMITS_LATE,
                  env={"KIV_INJECT_COMMIT_DEADLINE_MS": "1000"})
    bodies = [f"r0n00 {first}", "r0n01 on time", "r0n02 on time"]
    send_all(node, name, bodies)
    rows = lambda: spool_rows(node, name)
    wait_until(lambda: len(rows()) == 3 and all(row["delivered"] and not row["held"]
                                                for row in rows()), "every message to be settled",
               timeout=30)
    typed_twice = first == "late"
    expected = [typed(text) for text in bodies[:1] * 2 * typed_twice + bodies[1:]]
    wait_until(lambda: len(arrived(node, name)) >= len(expected), "every message", timeout=10)
    time.sleep(0.5)
    assert arrived(node, name) == expected
    assert [row["in_doubt"] for row in rows()] == [True, False, False]
    assert [row["may_not_have_arrived"] for row in rows()] == [not typed_twice, False, False]
    assert node.kiv("spool-audit", name).out.splitlines()[1].endswith(
        " (in doubt: may have arrived twice)" if typed_twice
        else " (in doubt: may not have arrived)")
    assert "envelope missed {commit} again after a prior respool (strike 2/3)" in daemon.log
    assert ("reported non-delivery" in daemon.log) != typed_twice


def test_a_message_read_while_a_persons_keys_wait_behind_it_is_settled_and_never_run_again(node):
    # The person types while a message is being typed: their keys are kept and go in behind it,
    # and wait there while the shell runs the message. The message was read all the same, and is
    # settled then: a daemon killed meanwhile does not have it run again.
    daemon = host(node, ["bash"], translator=PAUSES_BEFORE_ENTER)
    window = Window(node, "bash")
    wait_until(lambda: window.shows_line("$"), "a prompt")
    ran = lambda: (node.dir / "bash.lines").read_text().splitlines()
    bodies = [":; rec M0; sleep 30 #", ":; rec M1 #"]
    send_all(node, "bash", bodies)
    wait_until(lambda: window.shows(bodies[0]), "the first message's text, before its enter")
    window.press("echo p0 >> $OUT", literal=True)
    wait_until(lambda: ran() == ["M0"], "the first message to run")
    first = lambda: spool_rows(node, "bash")[0]
    wait_until(lambda: not first()["held"], "the first message to be settled", timeout=5)
    assert first()["delivered"] and not first()["in_doubt"]
    daemon.signal(signal.SIGKILL)
    wait_until(lambda: not is_running(daemon.pid))
    daemon.start()
    # Typed again, it would come before the one that waits behind it.
    wait_until(lambda: "M1" in ran(), "the second message to run")
    assert ran() == ["M0", "M1"]


# What the person leaves on the shell's line, the messages sent after they let go, and which of
# them run.
LEFT_LINES = {
    # An open quote: the shell reads each message into it, at a continuation prompt, and runs
    # nothing, so no busy report comes, from a shell that gives one for every command it runs. The
    # quote is still open for the next message: an envelope holds an even number of quotes.
    "open quote": ('echo "half', ["M1", "M2"], []),
    # Half a command: the message's text follows it, and its enter runs the line that they make.
    "half a word": ("ec", ["M1"], ["M1"]),
}


@pytest.mark.parametrize("left", LEFT_LINES)
def test_a_message_that_may_have_gone_into_a_line_that_a_person_left_is_settled_in_doubt(node, left):
    # The person leaves a line begun and lets go. A translation that types only text and enter adds
    # the message to that line, whatever the shell then makes of it: the message may not have
    # arrived as it was sent, and the audit says so.
    half, marks, runs = LEFT_LINES[left]
    daemon = host(node, ["bash"], translator=TEXT_AND_ENTER)
    window = Window(node, "bash")
    wait_until(lambda: window.shows_line("$"), "a prompt")
    ran = lambda: (node.dir / "bash.lines").read_text().splitlines()
    assert send(node, "bash", ":; rec M0 #") == "SENT:bash\n"
    wait_until(lambda: ran() == ["M0"], "the first message to run")
    window.press(half, literal=True)
    wait_until(lambda: window.shows_line(f"$ {half}", at_the_end=True), "the half line")
    window.press("C-b", "d")
    for mark in marks:
        send(node, "bash", f":; rec {mark} #")
    told = lambda: re.findall(r"INJECT_LEFT_LINE_IN_DOUBT:bash: message (\d+) ", daemon.log)
    wait_until(lambda: len(told()) >= len(marks), "each message to be told of")
    wait_until(lambda: ran() == ["M0"] + runs, "what runs to run")
    first, *others = spool_rows(node, "bash")
    assert first["delivered"] and not first["in_doubt"]
    assert told() == [str(row["id"]) for row in others]
    for row in others:
        assert row["delivered"] and row["in_doubt"] and row["may_not_have_arrived"], row["id"]
    audit = node.kiv("spool-audit", "bash").out.splitlines()[2:]
    assert all(line.endswith(" (in doubt: may not have arrived)") for line in audit), audit
    if runs:  # The line that ran is the person's half and the message, as one.
        assert f'{half}<EVENT type="msg"' in (node.dir / "bash.history").read_text()


# A line that the person typed and then deleted back to nothing before they let go: each row is
# the program, the keys that they type, and those with which they delete them. Where the program
# echoes them, its screen shows the line empty again, and the message that follows is no message
# typed into a line that someone left.
EMPTIED_LINES = {
    "bash, backspace": ("bash", "echo half", ["BSpace"] * len("echo half")),
    "bash, ctrl+w": ("bash", "echo half", ["C-w", "C-w"]),
    "python, backspace": ("python", 'note("h', ["BSpace"] * len('note("h')),
}


@pytest.mark.parametrize("emptied", EMPTIED_LINES)
def test_a_line_that_a_person_deleted_back_to_nothing_is_no_line_left(node, emptied):
    kind, keys, deletions = EMPTIED_LINES[emptied]
    daemon = host(node, [kind], translator=TEXT_AND_ENTER)
    window = Window(node, kind)
    prompt = "$" if kind == "bash" else ">>>"
    wait_until(lambda: window.shows_line(prompt), "a prompt")
    window.press(keys, literal=True)
    wait_until(lambda: window.cursor_ends(f"{prompt} {keys}"), "the half line")
    for key in deletions:
        window.press(key)
    wait_until(lambda: window.cursor_line()[1].rstrip() == prompt, "the line emptied")
    window.press("C-b", "d")
    bodies = ["r0n00 after the emptied line", "r0n01 behind it"]
    send_all(node, kind, bodies)
    history = node.dir / f"{kind}.history"
    wait_until(lambda: history.read_text().count("</EVENT>") >= len(bodies), "the messages")
    assert without_ids(history.read_text()).splitlines() == [msg("amy", text) for text in bodies]
    for row in spool_rows(node, kind):
        assert row["delivered"] and not row["in_doubt"], row["id"]
    assert "INJECT_LEFT_LINE_IN_DOUBT" not in daemon.log
    assert (node.dir / f"{kind}.out").read_text() == ""


def test_a_line_that_the_program_never_echoed_is_left_though_the_screen_shows_none(node):
    # A prompt for a secret shows none of the person's keys: its screen says nothing of whether
    # they deleted them, and the message typed behind what is left goes into it.
    daemon = host(node, ["getpass"], translator=TEXT_AND_ENTER, env={"KIV_INJECT_DEBUG_KEYS": "1"})
    window = Window(node, "getpass")
    passed = lambda: daemon.log.count("INJECT_KEYS:getpass: person passed")
    for keys in ["P9"], ["BSpace"]:
        before = passed()
        window.press(*keys, literal=keys != ["BSpace"])
        wait_until(lambda: passed() > before, "the person's keys")
    window.press("C-b", "d")
    text = "r0n00 after the hidden line"
    send(node, "getpass", text)
    daemon.wait_for("INJECT_LEFT_LINE_IN_DOUBT:getpass: message ")
    # The daemon says so at the program's busy report, which comes before it writes the line down.
    wait_until(lambda: arrived(node, "getpass"), "the line that the program read")
    assert arrived(node, "getpass") == ["P" + typed(text)]
    row = spool_rows(node, "getpass")[0]
    assert row["delivered"] and row["in_doubt"] and row["may_not_have_arrived"]


@pytest.mark.parametrize("name", ["key-then-busy_cleared", "key-then-busy_line"])
def test_a_message_of_which_the_program_read_one_key_before_a_flush_is_not_taken_as_read(node, name):
    # The program reads the message's first key, throws the rest away and says that it is busy:
    # its word answers the message, but it read one key of it. A translation that clears the line
    # first has it typed again whole; one that does not would put the key before it, and leaves it
    # in doubt.
    daemon = host(node, [name])
    bodies = ["r0n00 read by one key", "r0n01 behind it"]
    send_all(node, name, bodies)
    cleared = name.endswith("_cleared")
    expected = [typed(text) for text in (bodies if cleared else bodies[1:])]
    wait_until(lambda: len(arrived(node, name)) >= len(expected), "the messages", timeout=30)
    assert arrived(node, name) == expected
    first, second = spool_rows(node, name)
    assert first["delivered"] and not second["in_doubt"]
    if not cleared:
        assert first["in_doubt"] and first["may_not_have_arrived"]
    assert ("INJECT_CUT_IN_DOUBT" in daemon.log) != cleared


def test_a_program_that_reads_its_keys_one_at_a_time_and_then_sets_its_terminal_up_reads_each_once(
        node):
    # The terminal tells of a few reads in a row as of one, and of the flush after the keys as of
    # one before them; the program says nothing but that it is idle. It read the message's keys,
    # each in a read of its own, and nothing else: typed again, a message would come twice.
    name = "resets-after-each-line"
    daemon = host(node, [name])
    bodies = [f"r0n{number:02} one key at a time" for number in range(6)]
    for text in bodies:
        send_all(node, name, [text])
        time.sleep(random.uniform(0, 1))
    wait_until(lambda: all(row["delivered"] and not row["held"] for row in spool_rows(node, name))
               and len(spool_rows(node, name)) == len(bodies), "every message to be settled",
               timeout=60)
    time.sleep(1)
    assert arrived(node, name) == [typed(text) for text in bodies]
    assert "INJECT_THROWN_AWAY" not in daemon.log
    assert not any(row["in_doubt"] for row in spool_rows(node, name))
