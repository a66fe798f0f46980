"""A program in a real pseudo-terminal, whose screen can be read."""

import contextlib
import copy
import os
import select
import termios
import threading

import pyte

from testbed.process import Program, as_bytes
from testbed.waiting import PATIENCE

KEYS = {
    "enter": "\r",
    "tab": "\t",
    "escape": "\x1b",
    "backspace": "\x7f",
    "up": "\x1b[A",
    "down": "\x1b[B",
    "right": "\x1b[C",
    "left": "\x1b[D",
    "home": "\x1b[H",
    "end": "\x1b[F",
    "delete": "\x1b[3~",
    "page-up": "\x1b[5~",
    "page-down": "\x1b[6~",
    **{f"ctrl-{chr(code + 64).lower()}": chr(code) for code in range(32)},
}


class Screen(pyte.Screen):
    """Adds the alternate screen, and passes over private sequences that pyte stumbles on."""

    _main = None

    @property
    def alternate(self):
        return self._main is not None

    def set_mode(self, *modes, private=False):
        super().set_mode(*modes, private=private)
        if private and 1049 in modes and not self.alternate:
            self._main = dict(self.buffer), copy.copy(self.cursor)
            self.buffer.clear()

    def reset_mode(self, *modes, private=False):
        super().reset_mode(*modes, private=private)
        if private and 1049 in modes and self.alternate:
            (lines, self.cursor), self._main = self._main, None
            self.buffer.clear()
            self.buffer.update(lines)

    def select_graphic_rendition(self, *attributes, private=False):
        if not private:
            super().select_graphic_rendition(*attributes)

    def report_device_status(self, mode, private=False):
        if not private:
            super().report_device_status(mode)


class Terminal(Program):
    """`screen` is pyte's, for the cursor and colours; `raw` is every byte the program wrote."""

    def __init__(self, argv, launch, rows, columns):
        self.screen = Screen(columns, rows)
        self.screen.write_process_input = self.type
        self.raw = bytearray()
        self._stream = pyte.ByteStream(self.screen)
        self._lock = threading.Lock()
        self._open = True
        self._wake = os.eventfd(0)
        # Our copy of the program's side keeps its last output and its modes after it ends.
        self._master, self._slave = os.openpty()
        os.set_blocking(self._master, False)
        self.resize(rows, columns)
        super().__init__(argv, launch(stdin=self._slave, stdout=self._slave, stderr=self._slave))
        self._reader = threading.Thread(target=self._keep_reading, daemon=True)
        self._reader.start()

    @property
    def lines(self):
        """The rows of the screen, without their trailing blanks."""
        with self._lock:
            cells = self.screen.buffer
            rows, columns = range(self.screen.lines), range(self.screen.columns)
            return ["".join(cells[y][x].data for x in columns).rstrip() for y in rows]

    @property
    def text(self):
        return "\n".join(self.lines).rstrip()

    @property
    def is_raw(self):
        """Whether keys reach the program one by one, not as edited lines."""
        return not termios.tcgetattr(self._slave)[3] & termios.ICANON

    def type(self, data):
        rest = memoryview(as_bytes(data))
        while rest:
            assert select.select([], [self._master], [], PATIENCE)[1], "it takes no more input"
            with contextlib.suppress(BlockingIOError):
                rest = rest[os.write(self._master, rest) :]

    def press(self, *keys):
        """Sends keys by their names in KEYS."""
        self.type("".join(KEYS[key] for key in keys))

    def resize(self, rows, columns):
        with self._lock:
            self.screen.resize(rows, columns)
            termios.tcsetwinsize(self._master, (rows, columns))

    def wait(self, status=0, timeout=PATIENCE):
        """Also takes in the program's last output."""
        __tracebackhide__ = True
        super().wait(None, timeout)
        while self._read_some():
            pass
        return super().wait(status)

    def hang_up(self):
        """Closes the terminal under the program, as closing its window would."""
        if self._open:
            self._open = False
            os.eventfd_write(self._wake, 1)
            self._reader.join()
            for descriptor in (self._master, self._slave, self._wake):
                os.close(descriptor)

    def close(self):
        super().close()
        self.hang_up()

    def _keep_reading(self):
        while self._open:
            select.select([self._master, self._wake], [], [])
            self._read_some()

    def _read_some(self):
        with self._lock:
            if not self._open or not select.select([self._master], [], [], 0)[0]:
                return False
            data = os.read(self._master, 65536)
            self.raw += data
            self._stream.feed(data)
            return True
