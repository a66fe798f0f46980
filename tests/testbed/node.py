"""A throw-away machine with kiv on it."""

import contextlib
import ctypes
import itertools
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from testbed import sandbox
from testbed.process import Process
from testbed.terminal import Terminal
from testbed.waiting import PATIENCE, wait_until

_CHECKOUT = Path(__file__).resolve().parents[2]
KIV = Path(os.environ.get("KIV_UNDER_TEST", _CHECKOUT / "build/dev/kiv")).resolve()

_SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# The sanitizers' reports go to files that the node checks when it closes: a daemon's standard
# error goes to its log, where no test would look, and a command's may be what a test compares.
# Each name has the options that come before our environment's: undefined behaviour is reported
# with the stack that led to it, and not with its line alone.
_SANITIZERS = {"ASAN_OPTIONS": "", "TSAN_OPTIONS": "", "UBSAN_OPTIONS": "print_stacktrace=1"}

# The last line of every sanitizer's report. One that a process wrote to its standard error all the
# same (where the options did not reach it, or its file could not be made) is looked for in what the
# node keeps: a daemon's log, a service's capture, a program's output.
_REPORT_END = re.compile(rb"^SUMMARY: \w+Sanitizer: .*", re.M)

# Runs in the node's new namespaces, and then keeps them alive. Changes to /etc stay on the node,
# and an empty /run hides the real machine's services.
#
# With a real root the node's /etc is an overlay of the machine's, where the kernel makes one. In a
# user namespace it is a copy: there the overlay would keep read-only every file whose owner has no
# name in the namespace, and the kernel refuses it where anything is mounted beneath /etc, which it
# would uncover. The copy leaves out only what the account that runs the tests may not read.
_BOOT = """
hostname "$1"
ip link set lo up
mount -n -t tmpfs run /run
mkdir -p /run/etc/upper /run/etc/work
cd /run/etc
if [ "$2" = overlay ] && mount -n -t overlay etc -o lowerdir=/etc,upperdir=upper,workdir=work /etc
then :
else
  cp -RP --preserve=mode,timestamps,links /etc/. upper 2>/dev/null || :
  mount -n --bind upper /etc
fi
tr -d - </proc/sys/kernel/random/uuid >/etc/machine-id
if [ -e /etc/kiv-core/default-user ]; then : >/etc/kiv-core/default-user; fi
echo up
exec sleep infinity
"""


class Node:
    """A machine with its own host name, machine id, network, /etc, account and state home.

    `run`, `start` and `terminal` take the same options: `env` adds to the node's `env` (None takes
    a variable out), `cwd` defaults to `dir`, and `root=False` runs as an ordinary user who owns
    the same files.
    """

    def __init__(self, name):
        self.name = name
        self.dir = _new_folder("kiv-")
        self.home = self.dir / "state"
        self._records = _new_folder("kiv-records-")
        self._reports = self._records / "sanitizers"
        self._reports.mkdir()
        self._reports.chmod(0o1777)  # Whichever account kiv changes to.
        self.env = {
            "PATH": f"{self.dir}/bin:{_SYSTEM_PATH}",
            "HOME": str(self.dir),
            "KIV_HOME": str(self.home),
            "KIV_NTP_SERVER": "off",
            "KIV_LIVEHOST_RECONCILE_DISABLE": "1",
            "LANG": "C.UTF-8",
            "SHELL": "/bin/sh",
            "TERM": "xterm-256color",
            **{key: value for key, value in os.environ.items() if key.endswith("SAN_OPTIONS")},
            **_sanitizer_options(self._reports / "report"),
        }
        self.write(self.home / "daemon.json", '{"relay": "disabled"}')
        self.home.chmod(0o700)  # As kiv makes one.
        (self.dir / "bin").mkdir()
        (self.dir / "bin/kiv").symlink_to(KIV)
        self._programs = []
        self._numbers = itertools.count()

        etc = "overlay" if sandbox.has_real_root() else "copy"
        boot = ["unshare", "--net", "--uts", "--mount", "sh", "-ec", _BOOT, "boot", name, etc]
        self._keeper = subprocess.Popen(boot, env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        with self._keeper.stdout as said:
            if said.readline() != b"up\n":
                self._keeper.kill()
                self._keeper.wait()
                lines = self._keeper.stderr.read().decode(errors="replace").splitlines()
                # The last line of the command that failed: further ones are indented.
                why = next((line for line in reversed(lines) if line[:1].strip()), "")
                shutil.rmtree(self.dir)
                shutil.rmtree(self._records)
                raise AssertionError(f"the node did not boot: {why or self._keeper.returncode}")
        self._keeper.stderr.close()
        self.pid = self._keeper.pid
        self.etc = Path(f"/proc/{self.pid}/root/etc")

    def kiv(self, *args, **options):
        return self.run("kiv", *args, **options)

    def sh(self, script, **options):
        return self.run("/bin/sh", "-ec", script, **options)

    def run(self, *argv, input="", status=0, timeout=PATIENCE, **options):
        """Runs a program to its end, and checks its exit status unless `status` is None."""
        __tracebackhide__ = True
        return self.start(*argv, input=input, **options).wait(status, timeout)

    def start(self, *argv, input=None, **options):
        """Starts a program. Without `input`, its standard input stays open for `write`."""
        files = self._records / str(next(self._numbers))
        argv = _words(argv)
        self._programs.append(Process(argv, self._launcher(argv, **options), files, input))
        return self._programs[-1]

    def terminal(self, *argv, rows=24, columns=80, **options):
        """Starts a program on a terminal of its own."""
        argv = _words(argv)
        launch = self._launcher(argv, setsid=["--ctty"], **options)
        self._programs.append(Terminal(argv, launch, rows, columns))
        return self._programs[-1]

    def write(self, path, text):
        """Writes a file, with its folders. A relative path starts at `dir`. Returns the path."""
        path = self.dir / path
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def stand_in(self, name, script=""):
        """Puts a shell script first on PATH. Returns a function listing each call's arguments."""
        log = self._records / f"{name}.calls"
        log.write_text("")
        log.chmod(0o666)
        record = f"printf '%s\\0' $# \"$@\" >>{shlex.quote(str(log))}"
        (self.dir / "bin" / name).unlink(missing_ok=True)  # Never write through the link to kiv.
        self.write(f"bin/{name}", f"#!/bin/sh\n{record}\n{script}\n").chmod(0o755)

        def calls():
            words = iter(log.read_text().split("\0")[:-1])
            return [list(itertools.islice(words, int(count))) for count in words]

        return calls

    def copy_kiv(self):
        """Puts a copy of kiv on the node in place of its link to the build. A root run that changes
        to another account starts the daemon as that account, which may not reach the build: the
        checkout can lie in a folder that only its owner may enter."""
        (self.dir / "bin/kiv").unlink()
        shutil.copy2(KIV, self.dir / "bin/kiv")

    def snapshot(self):
        """All that lies in the state home, to show that a command changed nothing.

        Of a database's shared-memory index only its presence counts: every reader writes to it.
        """
        return {path: path.is_file() and (path.name.endswith("-shm") or path.read_bytes())
                for path in self.home.rglob("*")}

    @contextlib.contextmanager
    def network(self):
        """Sockets that the test makes in this block are on the node, and stay there."""
        with open("/proc/thread-self/ns/net") as ours, open(f"/proc/{self.pid}/ns/net") as theirs:
            _enter(theirs)
            try:
                yield
            finally:
                _enter(ours)

    def pids(self):
        """Every process on the node, detached or not."""
        here = _machine_of(self.pid)
        others = (int(entry) for entry in os.listdir("/proc") if entry.isdigit())
        return [pid for pid in others if pid != self.pid and _machine_of(pid) == here]

    def signal_pid(self, pid, number):
        """Sends a signal to the process of this node that has that pid, and says whether there was
        one. A pid read from a file or from /proc may belong to a process that has ended, and the
        tests of a run share one pid space: by then the number can be another test's process, on
        another node, which must not be touched. The pidfd holds the process that had the pid when it
        was opened: if /proc shows a newer process of that number, the one held has ended, and a
        signal through the pidfd reaches nothing."""
        try:
            handle = os.pidfd_open(pid)
        except ProcessLookupError:
            return False
        try:
            if _machine_of(pid) != _machine_of(self.pid):
                return False
            signal.pidfd_send_signal(handle, number)
            return True
        except ProcessLookupError:
            return False
        finally:
            os.close(handle)

    def kill_all(self):
        """Kills every process on the node, as a power cut would. Its files and network stay."""

        def none_left():
            pids = self.pids()
            for pid in pids:
                self.signal_pid(pid, signal.SIGKILL)
            return not pids

        wait_until(none_left, f"the processes of {self.name} to end")

    def evidence(self, cut=4000):
        """Titles and texts that may explain a failure: the logs and the last programs' output,
        the last `cut` characters of each, or all of it."""
        logs = (path for path in sorted(self.home.glob("logs/*")) if path.is_file())
        found = [(log.name, log.read_text(errors="replace")) for log in logs]
        last = self._programs[-3:]
        found += [(p.command, p.text) for p in self._programs if p in last or p.status is None]
        found += self.sanitizer_reports()
        return [(title[:100], text[-cut:] if cut else text) for title, text in found if text]

    def sanitizer_reports(self):
        """Titles and texts of what the sanitizers found in any process of the node."""
        reports = sorted(self._reports.iterdir())
        found = [(report.name, report.read_text(errors="replace")) for report in reports]
        return found + [(str(path), text) for path, text in self._reports_elsewhere()]

    def _reports_elsewhere(self):
        for path in itertools.chain(self.dir.rglob("*"), self._records.glob("*")):
            with contextlib.suppress(OSError):
                # The executable, copied in, holds the words of a report but not one.
                if path.is_symlink() or not path.is_file() or path.stat().st_size > 16 << 20:
                    continue
                if _REPORT_END.search(data := path.read_bytes()):
                    yield path, data.decode(errors="replace")

    def close(self):
        """Ends the node. Fails if a sanitizer reported anything while it ran."""
        __tracebackhide__ = True
        self.kill_all()
        for program in self._programs:
            program.close()
        self._keeper.kill()
        self._keeper.wait()
        reports = self.sanitizer_reports()
        shutil.rmtree(self.dir)
        shutil.rmtree(self._records)
        if reports:
            found = "\n".join(f"{name}:\n{text}" for name, text in reports)
            raise AssertionError(f"the sanitizers reported on {self.name}:\n{found[:20000]}")

    def _launcher(self, argv, env=None, cwd=".", root=True, setsid=()):
        # Each of these replaces itself with the next, so the pid and the status are the program's.
        command = ["/usr/bin/nsenter", "-t", str(self.pid), "-n", "-u", "-m", "-W", self.dir / cwd]
        command += ["/usr/bin/setsid", *setsid]
        if not root:
            command += ["/usr/bin/unshare", "--map-user=1000", "--map-group=1000"]
        # kiv must be found even by a test that replaces PATH.
        command += [self.dir / "bin/kiv" if argv[0] == "kiv" else argv[0], *argv[1:]]
        merged = {**self.env, **(env or {})}
        env = {key: str(value) for key, value in merged.items() if value is not None}
        return lambda **streams: subprocess.Popen(command, env=env, **streams)


def _sanitizer_options(prefix):
    """Each sanitizer's options from our environment, with reports written to `prefix.PID`."""
    ours = f"log_path={prefix}"
    return {name: ":".join(filter(None, [first, os.environ.get(name), ours]))
            for name, first in _SANITIZERS.items()}


def _new_folder(prefix):
    folder = Path(tempfile.mkdtemp(prefix=prefix))
    folder.chmod(0o755)  # kiv may change to another account.
    return folder


def _words(argv):
    return [word if isinstance(word, bytes) else str(word) for word in argv]


def _machine_of(pid):
    """The host-name namespace of a process, read through any thread that has not ended: a killed
    process's first thread leaves its namespaces before the others have finished what they write."""
    with contextlib.suppress(OSError):
        for thread in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(OSError):
                return os.readlink(f"/proc/{pid}/task/{thread}/ns/uts")
    return None


def _enter(namespace):
    if ctypes.CDLL(None, use_errno=True).setns(namespace.fileno(), 0) != 0:
        raise OSError(ctypes.get_errno(), "setns")
