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

from tmux_window import TmuxWindow

STEP = 4096
PAUSE = 0.002


class SlowWindow(TmuxWindow):
    """The slow terminal, running `argv`, in a window of tmux."""

    def __init__(self, node, *argv, rows=48, columns=160):
        super().__init__(node, "python3", __file__, *argv, rows=rows, columns=columns)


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
