#!/usr/bin/env python3
"""Timings taken inside a node, so that entering it costs nothing that is measured.

  probe.py repeat RUNS INPUT COMMAND...     seconds of each run of COMMAND, INPUT on its stdin
  probe.py terminal ROWS COLUMNS FLOOD DETACH COMMAND...
                                            key echoes and a flood through a program on a terminal;
                                            with FLOOD "-", the echoes alone

Each prints one JSON object on standard output. A run that fails ends the probe with its status.
"""

import fcntl
import json
import os
import select
import struct
import sys
import termios
import time

ECHOED_KEYS = 200
PATIENCE = 60


def repeat(runs, input_path, argv):
    quiet = os.open(os.devnull, os.O_WRONLY)
    # One file for every run's errors, emptied once: emptying it in each run would time the freeing
    # of what the last run wrote, which a file system that discards freed blocks waits for.
    errors = os.open("probe.stderr", os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, input_path, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_DUP2, quiet, 1),
        (os.POSIX_SPAWN_DUP2, errors, 2),
    ]
    program = _find(argv[0])
    seconds = []
    for _ in range(runs):
        said_from = os.lseek(errors, 0, os.SEEK_CUR)
        start = time.perf_counter()
        pid = os.posix_spawn(program, argv, os.environ, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        seconds.append(time.perf_counter() - start)
        if os.waitstatus_to_exitcode(status) != 0:
            said = os.pread(errors, 1 << 20, said_from).decode(errors="replace")
            sys.exit(f"{' '.join(argv)}: status {status}: {said[-2000:]}")
    return {"seconds": seconds}


def _find(name):
    if "/" in name:
        return name
    for folder in os.environ["PATH"].split(":"):
        if os.access(candidate := os.path.join(folder, name), os.X_OK):
            return candidate
    sys.exit(f"{name}: not found")


class Terminal:
    """A program on a pseudo-terminal of our own, read as fast as it writes."""

    def __init__(self, argv, rows, columns):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.pid = os.fork()
        if self.pid == 0:
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for fd in 0, 1, 2:
                os.dup2(slave, fd)
            os.execvp(argv[0], argv)
        os.close(slave)
        self.tail = b""

    def type(self, keys):
        os.write(self.master, keys)

    def wait_for(self, wanted, deadline=PATIENCE):
        """Reads until the output holds `wanted`, which may straddle two reads."""
        end = time.monotonic() + deadline
        while wanted not in self.tail:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                sys.exit(f"waited {deadline} s for {wanted!r}; the last output: {self.tail[-400:]!r}")
            self.tail = self.tail[-len(wanted) :] + os.read(self.master, 1 << 16)
        self.tail = b""

    def drain(self, quiet=0.02):
        """Reads until the program has said nothing for `quiet` seconds."""
        while select.select([self.master], [], [], quiet)[0]:
            try:
                os.read(self.master, 1 << 16)
            except OSError:
                return
        self.tail = b""

    def end(self, detach):
        self.type(detach)
        end = time.monotonic() + PATIENCE
        while time.monotonic() < end:
            self.drain(0.05)
            if os.waitpid(self.pid, os.WNOHANG)[0]:
                return
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        sys.exit("the program did not detach")


def terminal(rows, columns, flood, detach, argv):
    screen = Terminal(argv, rows, columns)
    # The quotes keep the typed line from matching what the shell prints.
    screen.type(b'echo RE""ADY\r')
    screen.wait_for(b"READY")
    screen.drain()
    echoes = []
    for number in range(ECHOED_KEYS):
        if number % 50 == 0:
            screen.type(b"\x15")
            screen.drain()
        start = time.perf_counter()
        screen.type(b"x")
        screen.wait_for(b"x")
        echoes.append(time.perf_counter() - start)
        screen.drain(0.005)
    screen.type(b"\x15")
    screen.drain()
    flooded = None
    if flood != "-":
        start = time.perf_counter()
        screen.type(f'cat {flood}; echo FL""OOD\r'.encode())
        screen.wait_for(b"FLOOD", 300)
        flooded = time.perf_counter() - start
        screen.drain()
    screen.end(detach.encode().decode("unicode_escape").encode())
    return {"echoes": echoes, "flood": flooded}


def main(verb, *words):
    if verb == "repeat":
        runs, input_path, *argv = words
        result = repeat(int(runs), input_path, argv)
    else:
        rows, columns, flood, detach, *argv = words
        result = terminal(int(rows), int(columns), flood, detach, argv)
    print(json.dumps(result))


if __name__ == "__main__":
    main(*sys.argv[1:])
