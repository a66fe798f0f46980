"""The README's tour, step by step: host a shell, message it, and pair a second machine."""

import re

from endpoints import PROJECT, detach
from subnets import capture_admin_key
from testbed import wait_until

TYPED_ADAPTER = PROJECT / "examples/adapters/typed"


def poll_in_shell(node, name, body, attach="go"):
    """Goes back into the hosted shell, and takes its messages there as the README shows."""
    terminal = node.terminal("kiv", attach, name)
    terminal.wait_for(re.compile(r"[$#] *$", re.M))
    terminal.type(f"kiv api poll {name}\r")
    terminal.wait_for(f">{body}</EVENT>")
    detach(terminal)


def test_the_tour(lan):
    alpha, beta = lan.add("alpha"), lan.add("beta")

    # Host a shell.
    alpha.kiv("adapter", "add", PROJECT / "examples/adapters/bash")
    alpha.kiv("endpoint", "create", "work")
    shell = alpha.terminal("kiv", "go", "work")
    shell.wait_for("This shell is the endpoint 'work'")
    detach(shell)

    # Message it: the shell takes no typed messages, so they wait for its poll.
    assert "QUEUED:work" in alpha.kiv("send", "work", input="hello").err
    poll_in_shell(alpha, "work", "hello")

    # Pair a second machine.
    create = alpha.terminal("kiv", "subnet", "create", "lab", "--open", rows=80, columns=200)
    capture_admin_key(create)
    create.wait()
    code = re.search(r"\b\d{6}\b", alpha.kiv("subnet", "show-code").out)[0]
    join = beta.terminal("kiv", "subnet", "join", "lab", rows=80, columns=200)
    join.wait_for("code")
    join.type(code + "\r")
    assert "JOINED SUBNET: lab" in join.wait().text
    assert re.search("alpha +online", beta.kiv("subnet", "status", "--nodes").out)

    # The shell's id works from the second machine too, once alpha has told it of its endpoints.
    sent = wait_until(lambda: _sent(beta, "work", "from beta"), "alpha's endpoints", timeout=90)
    assert sent.startswith("SENT(WAN):work@")
    poll_in_shell(beta, "work", "from beta", attach="rc")


def _sent(node, target, body):
    done = node.kiv("send", target, input=body, status=None)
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
