"""A program on a node, running or finished."""

import json
import os
import re
import select
import shlex
import subprocess
from pathlib import Path

from testbed.waiting import PATIENCE, wait_until


def is_running(pid):
    """Whether any thread of the process is left. A killed process's first thread is a zombie
    before the others have ended, and they hold its descriptors until the last of them has."""
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError):
        return False
    return any(_thread_state(pid, thread) not in (b"Z", b"X", None) for thread in threads)


def _thread_state(pid, thread):
    try:
        return Path(f"/proc/{pid}/task/{thread}/stat").read_bytes().rpartition(b") ")[2][:1]
    except (FileNotFoundError, ProcessLookupError):
        return None


def is_sanitized(pid):
    """Whether a process runs under a sanitizer, which keeps what is freed for a while: its memory
    is not the program's own to weigh."""
    return bool(re.search(r"lib[at]san", Path(f"/proc/{pid}/maps").read_text()))


def as_bytes(data):
    return data.encode() if isinstance(data, str) else data


class Program:
    """What programs with and without a terminal share. `text` is all that it shows."""

    def __init__(self, argv, popen):
        self.command = shlex.join(map(os.fsdecode, argv))
        self.pid = popen.pid
        self._popen = popen

    @property
    def status(self):
        """The exit status, minus the signal's number if one ended it, or None while it runs."""
        return self._popen.poll()

    def signal(self, number):
        self._popen.send_signal(number)

    def wait(self, status=0, timeout=PATIENCE):
        """Waits for the end and checks the exit status, unless `status` is None."""
        __tracebackhide__ = True
        if self.status is None:
            with open(os.pidfd_open(self.pid)) as ended:
                select.select([ended], [], [], timeout)
        if self.status is None:
            raise AssertionError(f"still running after {timeout} s: {self.command}\n{self.text}")
        if status not in (None, self.status):
            raise AssertionError(f"status {self.status}, not {status}: {self.command}\n{self.text}")
        return self

    def wait_for(self, wanted, timeout=PATIENCE):
        """Waits until it shows a text or a compiled pattern, and returns the match. If it never
        does, the failure says what it showed instead."""
        __tracebackhide__ = True
        pattern = re.compile(re.escape(wanted)) if isinstance(wanted, str) else wanted
        try:
            return wait_until(lambda: pattern.search(self.text), f"{wanted!r}", timeout)
        except AssertionError as waited:
            raise AssertionError(f"{waited}: {self.command}\n{self.text[-4000:]}") from None

    def close(self):
        self._popen.kill()
        self._popen.wait()


class Process(Program):
    """A program whose outputs go to files, so that it never blocks on them."""

    def __init__(self, argv, launch, files, input=None):
        self.out_path = files.with_suffix(".out")
        self.err_path = files.with_suffix(".err")
        in_path = files.with_suffix(".in")
        in_path.write_bytes(as_bytes(input or b""))
        with open(self.out_path, "ab") as out, open(self.err_path, "ab") as err:
            with open(in_path, "rb") as given:
                stdin = subprocess.PIPE if input is None else given
                super().__init__(argv, launch(stdin=stdin, stdout=out, stderr=err))

    @property
    def out(self):
        return self.out_path.read_bytes().decode(errors="replace")

    @property
    def err(self):
        return self.err_path.read_bytes().decode(errors="replace")

    @property
    def text(self):
        return self.out + self.err

    def json(self):
        return json.loads(self.out)

    def write(self, data):
        self._popen.stdin.write(as_bytes(data))
        self._popen.stdin.flush()

    def close_input(self):
        if self._popen.stdin:
            self._popen.stdin.close()

    def close(self):
        super().close()
        if self._popen.stdin:
            self._popen.stdin.raw.close()
