"""A terminal that takes a program's output in small steps, as a slow one does, shown in a window
of tmux that a test reads as a person would: `SlowWindow(node, "kiv", "rc", "bob")`.

Run as a script, it is the slow terminal itself: it runs its arguments on a pseudo-terminal of its
own, passes keys and the window's size on, and copies the output to its own terminal at most
`STEP` bytes at a time, with a pause after each. When the program ends it writes its status."""

import os
import pty
import select
import signal
import sys
import termios
import time
import tty

from testbed.waiting import PATIENCE, wait_until

STEP = 4096
PAUSE = 0.002


class SlowWindow:
    """A detached tmux session on the node whose one pane runs `argv` on the slow terminal. The pane
    stays once the program has ended, so that its last screen can still be read."""

    def __init__(self, node, *argv, rows=48, columns=160):
        self._node = node
        self._tmux = ["tmux", "-S", str(node.dir / "tmux.socket")]
        slow = ["python3", __file__, *argv]
        node.run(*self._tmux, "-f", "/dev/null", "start-server", ";",
                 "set-option", "-g", "remain-on-exit", "on", ";",
                 "new-session", "-d", "-x", str(columns), "-y", str(rows), *slow)

    @property
    def lines(self):
        shown = self._node.run(*self._tmux, "capture-pane", "-p", "-t", "0").out
        return [line.rstrip() for line in shown.splitlines()]

    def wait_for(self, text, timeout=PATIENCE):
        """Until some line of the screen holds the text."""
        __tracebackhide__ = True
        shown = lambda: any(text in line for line in self.lines)
        return wait_until(shown, f"{text!r} shown", timeout)

    def wait_for_line(self, text):
        """Until some line of the screen is the text."""
        __tracebackhide__ = True
        return wait_until(lambda: text in self.lines, f"a line {text!r}")

    def type(self, keys):
        self._node.run(*self._tmux, "send-keys", "-t", "0", "-l", keys)


# Far more than the broker keeps for a controller that lags, in more chunks than its ring holds.
FLOOD = "seq 1 2000000; echo flood-$((40 + 2))-over\r"


def see_a_flood_to_its_end_and_go_on(window):
    """On a shell whose prompt is "ready>": the end of the flood shows, a later command is answered,
    and detaching ends the attachment as usual."""
    window.wait_for("ready>")
    window.type(FLOOD)
    # It may draw up to all that the broker holds for it before it is repainted.
    window.wait_for("flood-42-over", timeout=90)
    window.type("echo $((6 * 7))\r")
    window.wait_for_line("42")
    window.type("\x02d")
    window.wait_for("[status 0]")
    assert any("[detached — " in line for line in window.lines)


def _copy_all(to, data):
    while data:
        data = data[os.write(to, data):]


def _run_slowly(argv):
    size = termios.tcgetwinsize(0)
    pid, program = pty.fork()
    if pid == 0:
        termios.tcsetwinsize(0, size)
        os.execvp(argv[0], argv)
    signal.signal(signal.SIGWINCH,
                  lambda *_: termios.tcsetwinsize(program, termios.tcgetwinsize(0)))
    saved = termios.tcgetattr(0)
    tty.setraw(0)
    try:
        while True:
            try:
                readable = select.select([0, program], [], [])[0]
            except InterruptedError:
                continue
            if 0 in readable:
                _copy_all(program, os.read(0, 1024))
            if program in readable:
                try:
                    output = os.read(program, STEP)
                except OSError:
                    break
                if not output:
                    break
                _copy_all(1, output)
                time.sleep(PAUSE)
    finally:
        termios.tcsetattr(0, termios.TCSADRAIN, saved)
    _, status = os.waitpid(pid, 0)
    print(f"\r\n[status {os.waitstatus_to_exitcode(status)}]")


if __name__ == "__main__":
    _run_slowly(sys.argv[1:])
