"""The README's tour, step by step, with its commands read out of README.md: host a shell, message
it, give it a shell to drive, serve a file, pair a second machine and reach all of it from there."""

import re
import shlex
import shutil
import time
import urllib.request
from collections import deque
from dataclasses import dataclass

from daemons import Daemon
from endpoints import PROJECT, create_shell, detach
from subnets import capture_admin_key
from testbed import wait_until

TYPED_ADAPTER = PROJECT / "examples/adapters/typed"
TERM_ADAPTER = PROJECT / "examples/adapters/term"
README = PROJECT / "README.md"


@dataclass
class Step:
    command: str
    comment: str

    def shown_in(self, text, label=""):
        """Checks that the output is what the comment says: `…` and `<a placeholder>` stand for
        whatever is there. A label, such as "inside: ", begins the comment and is no output."""
        __tracebackhide__ = True
        assert self.comment.startswith(label), f"{self.command!r}: the comment has no {label!r}"
        assert re.search(self.pattern(label), text), f"{self.command!r} did not show {self.comment!r}"

    def pattern(self, label=""):
        said = self.comment.removeprefix(label)
        parts = re.split(r"(…|<[a-z][a-z' ]*>)", said)
        return "".join(".+?" if index % 2 else re.escape(part) for index, part in enumerate(parts))

    def words(self, **placeholders):
        command = self.command
        for name, value in placeholders.items():
            command = command.replace(f"<{name.replace('_', ' ')}>", value)
        return shlex.split(command)


class Tour:
    """The commands of README's tour in their order. The test takes each one as it runs it, names
    how it begins, and must take them all, so that README and the test cannot part."""

    def __init__(self, readme):
        tour = readme.split("\n## A five-minute tour\n", 1)[1].split("\n## ", 1)[0]
        self.steps = deque()
        for block in re.findall(r"```sh\n(.*?)```", tour, re.S):
            for line in block.splitlines():
                command, _, comment = line.partition("#")
                if command.strip():
                    self.steps.append(Step(command.strip(), comment.strip()))
                elif self.steps:  # A comment that goes on from the line above.
                    self.steps[-1].comment += " " + comment.strip()

    def next(self, begins):
        __tracebackhide__ = True
        assert self.steps, f"README's tour has no more steps; the test expects {begins!r}"
        step = self.steps.popleft()
        assert step.command.startswith(begins), f"README's tour: {step.command!r}, not {begins!r}"
        return step

    def run(self, node, begins, **options):
        step = self.next(begins)
        return step, node.sh(step.command, **options)

    def finished(self):
        assert not self.steps, f"README's tour goes on: {self.steps[0].command!r}"


def in_the_clone(node):
    """Gives the node what the tour's folder holds: the examples, and a README to serve."""
    (node.dir / "examples").symlink_to(PROJECT / "examples")
    shutil.copy(README, node.dir / "README.md")


def poll_in_shell(node, attach, body, shown=None):
    """Goes back into the hosted shell, and takes its messages there as the README shows."""
    terminal = node.terminal(*attach, columns=200)
    terminal.wait_for(re.compile(r"[$#] *$", re.M))
    if shown:
        terminal.type(shown.command + "\r")
        terminal.wait_for(re.compile(shown.pattern("inside: ")))
    else:
        terminal.type("kiv api poll work\r")
    terminal.wait_for(f">{body}</EVENT>")
    detach(terminal)


def test_the_tour(lan):
    tour = Tour(README.read_text())
    alpha, beta = lan.add("alpha"), lan.add("beta")
    in_the_clone(alpha)

    # Host a shell.
    tour.run(alpha, "kiv adapter add ")
    tour.run(alpha, "kiv endpoint create ")
    shell = alpha.terminal(*tour.next("kiv go ").words())
    shell.wait_for("This shell is the endpoint 'work'")
    detach(shell)

    # Message it: the shell takes no typed messages, so they wait for its poll.
    step, sent = tour.run(alpha, "echo ")
    step.shown_in(sent.err)
    go = tour.next("kiv go ")
    poll_in_shell(alpha, go.words(), "the build is green", shown=tour.next("kiv api poll "))

    # Give it a shell to drive, which takes the command from its spool.
    tour.run(alpha, "kiv adapter add ")
    step, spawned = tour.run(alpha, "kiv shell spawn ")
    step.shown_in(spawned.err)
    listed = tour.next("kiv shell list ")
    wait_until(lambda: re.search(listed.pattern(), alpha.sh(listed.command).out), "the shell binds")
    step, spooled = tour.run(alpha, "kiv shell cmd ")
    step.shown_in(spooled.err)
    frames = alpha.home / "fenery/work/shells/term-0/frames.log"
    wait_until(lambda: frames.exists() and 'op="echo">' in frames.read_text(), "the shell drains")

    # Serve a file, and read it where the command says.
    step, served = tour.run(alpha, "kiv serve add ")
    step.shown_in(served.out)
    url = re.search(r"-> (http://\S+)", served.out)[1]
    with alpha.network(), urllib.request.urlopen(url, timeout=10) as page:
        assert page.read() == README.read_bytes()

    # Pair a second machine.
    create = alpha.terminal(*tour.next("kiv subnet create ").words(), rows=80, columns=200)
    capture_admin_key(create)
    create.wait()
    code = re.search(r"\b\d{6}\b", tour.run(alpha, "kiv subnet show-code")[1].out)[0]
    join = beta.terminal(*tour.next("kiv subnet join ").words(), rows=80, columns=200)
    join.wait_for("code")
    join.type(code + "\r")
    assert "JOINED SUBNET: lab" in join.wait().text
    assert re.search("alpha +online", tour.run(beta, "kiv subnet status --nodes")[1].out)

    # The shell's id works from the second machine too, once alpha has told it of its endpoints.
    step = tour.next("echo ")
    sent = wait_until(lambda: _sent(beta, step.command), "alpha's endpoints", timeout=90)
    step.shown_in(sent)
    poll_in_shell(beta, tour.next("kiv rc ").words(), "hello from the laptop")
    remote = beta.terminal(*tour.next("kiv go ").words(first_machine="alpha"), columns=200)
    remote.wait_for(re.compile(r"[$#] *$", re.M))
    detach(remote)
    # And reads the file that alpha serves.
    fetch = tour.next("kiv fetch ").words(first_machine="alpha")
    beta.run(*fetch)
    assert (beta.dir / fetch[-1]).read_bytes() == README.read_bytes()
    tour.finished()


def _sent(node, command):
    done = node.sh(command, status=None)
    return done.err if done.status == 0 else None


def test_messages_are_typed_into_the_example_agent(node):
    node.kiv("adapter", "add", TYPED_ADAPTER)
    node.kiv("endpoint", "create", "helper")
    agent = node.terminal("kiv", "go", "helper", columns=200)
    agent.wait_for("is waiting for a prompt")

    assert node.kiv("send", "helper", "--from", "ann", input="look at\nthe build").err == (
        "SENT:helper\n"
    )
    agent.wait_for(re.compile(r'agent: working on: <EVENT type="msg" from="ann" [^>]*>look at'))
    agent.wait_for(re.compile(r"<br>the build</EVENT>\s*> *$", re.S))
    detach(agent)


def test_the_example_shell_binds_where_kiv_is_not_on_the_path(node):
    """As for a user who has not installed kiv yet: its daemon runs the shell's program."""
    Daemon(node).start(env={"PATH": node.env["PATH"].split(":", 1)[1]})
    create_shell(node, "work")
    node.kiv("adapter", "add", TERM_ADAPTER)
    node.kiv("shell", "spawn", "term", "--owner", "work")
    wait_until(lambda: "term-0 (term), online" in node.kiv("shell", "list", "--owner", "work").out)


def test_the_example_shell_waits_quietly_while_its_daemon_is_stopped(node, daemon):
    """The operator's stop outlasts the shell's program, which must not fill its log meanwhile."""
    create_shell(node, "work")
    node.kiv("adapter", "add", TERM_ADAPTER)
    node.kiv("shell", "spawn", "term", "--owner", "work")
    folder = node.home / "fenery/work/shells/term-0"
    log, frames = folder / "loop.log", folder / "frames.log"
    wait_until(lambda: log.exists() and "DRIVE_EMPTY" in log.read_text())
    time.sleep(3)  # Three rounds, each saying that no drive waits.
    empty = "DRIVE_EMPTY:term-0 (no pending drive)\n"
    assert empty in log.read_text() and empty * 2 not in log.read_text()

    daemon.stop()
    wait_until(lambda: "DRIVE_POLL_FAIL" in log.read_text())
    time.sleep(7)  # A few rounds, each failing as the first did.
    said = log.read_text()
    assert said.count("DRIVE_POLL_FAIL") == 1
    assert said.count("DAEMON_START_DECLINED: daemon stopped by operator") <= 2  # One round's.

    # Once its daemon is back, the shell is soon at work again.
    daemon.start()
    node.kiv("shell", "send", "--owner", "work", "term-0", "after the stop")
    wait_until(lambda: "after the stop" in frames.read_text(), "the shell to drain", timeout=5)
    assert log.read_text().count("DRIVE_POLL_FAIL") == 1
