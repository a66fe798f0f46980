"""Steps that the tests of the harness API share."""

import json
import re


def bind(node, name, session="s1", *options):
    """Binds an endpoint as a hosted agent's hook would, and returns its token."""
    bound = node.kiv("api", "bind", name, "--set-session-id", session, *options)
    return re.search(rf"^BOUND:{name} token=(\w+)$", bound.err, re.M)[1]


def record(node, name):
    return json.loads((node.home / "fenery" / name / "info.json").read_text())


def io_events(node, name, session="s1"):
    """All of an endpoint's I/O events."""
    proof = ["--session-id", session]
    return node.kiv("api", "io-events", name, "--after", "0", "--json", *proof).json()["events"]
