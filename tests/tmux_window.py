"""A window of tmux that a test types into and reads as a person would: `TmuxWindow(node, "kiv")`."""

from testbed.waiting import PATIENCE, wait_until


class TmuxWindow:
    """A detached tmux session on the node whose one pane runs `argv`. The pane stays once the
    program has ended, so that its last screen can still be read."""

    def __init__(self, node, *argv, rows=48, columns=160):
        self._node = node
        self._tmux = ["tmux", "-S", str(node.dir / "tmux.socket")]
        node.run(*self._tmux, "-f", "/dev/null", "start-server", ";",
                 "set-option", "-g", "remain-on-exit", "on", ";",
                 "new-session", "-d", "-x", str(columns), "-y", str(rows), *argv)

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
        """Those characters, as they stand."""
        self._node.run(*self._tmux, "send-keys", "-t", "0", "-l", keys)

    def press(self, *keys):
        """Keys by tmux's names for them: "Enter", "Escape", "BSpace", "Down"."""
        self._node.run(*self._tmux, "send-keys", "-t", "0", *keys)
