"""Steps that the tests of endpoints share."""

import itertools
import re
from pathlib import Path

from harnesses import record
from messaging import open_access
from testbed import wait_until

PROJECT = Path(__file__).resolve().parent.parent
BASH_ADAPTER = PROJECT / "examples/adapters/bash"


def endpoint(node, *arguments, **options):
    """Runs `kiv endpoint …` and returns what it said on standard error."""
    return node.kiv("endpoint", *arguments, **options).err


def create_shell(node, name, *options):
    """An endpoint under the example adapter, which has never run."""
    open_access(node)
    node.kiv("adapter", "add", BASH_ADAPTER)
    endpoint(node, "create", name, "--adapter", "bash", *options)


def wait_online(node, name):
    wait_until(lambda: record(node, name).get("status") == "online", f"{name} to be online")


def launched_pid(verdict):
    return int(re.search(r"^ENDPOINT_RUN:.* pid=(\d+)$", verdict, re.M)[1])


def start_shell(node, name, *options):
    """Creates and starts it. Returns the pid of the session's first process."""
    create_shell(node, name, *options)
    pid = launched_pid(endpoint(node, "start", name))
    wait_online(node, name)
    return pid


def ask_shell(terminal, expression):
    """What the attached shell makes of an expression such as `$PWD`.

    Each question has a number of its own: an attachment repaints what the session showed before,
    answers to earlier questions included.
    """
    terminal.wait_for(re.compile(r"[$#] *$", re.M))
    number = next(_questions)
    terminal.type(f'clear; echo "<""<{number}:{expression}>>"\r')
    return terminal.wait_for(re.compile(rf"<<{number}:(.*?)>>", re.S))[1].replace("\n", "")


_questions = itertools.count()


def detach(terminal):
    terminal.press("ctrl-b")
    terminal.type("d")
    terminal.wait()
