"""Waiting for a condition, never for a fixed time."""

import time

# Seconds. Only a failing test waits this long, so it can be generous to a loaded machine.
PATIENCE = 30


def wait_until(condition, what="the condition", timeout=PATIENCE):
    """Calls `condition` until it returns something true, and returns that.

    A failed assertion or a missing file inside it counts as "not yet".
    """
    __tracebackhide__ = True
    deadline = time.monotonic() + timeout
    pause = 0.002
    while True:
        expired = time.monotonic() > deadline
        try:
            if value := condition():
                return value
        except (AssertionError, FileNotFoundError):
            if expired:
                raise
        if expired:
            raise AssertionError(f"waited {timeout} s for {what}")
        time.sleep(pause)
        pause = min(2 * pause, 0.05)
