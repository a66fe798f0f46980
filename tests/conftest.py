"""The fixtures of the end-to-end tests. README.md beside this file shows how to use them."""

import os
import re
from pathlib import Path

import pytest

from daemons import Daemon
from harnesses import bind
from messaging import open_access
from testbed import Lan, Node, sandbox


@pytest.fixture
def new_node(request):
    """Makes nodes by host name. They go when the test ends, with every process on them."""
    request.node.nodes = []

    def make(name):
        node = Node(name)
        request.addfinalizer(node.close)
        request.node.nodes.append(node)
        return node

    return make


@pytest.fixture
def node(new_node):
    """A node named "alpha". Its only network is loopback, unless it is added to `lan`."""
    return new_node("alpha")


@pytest.fixture
def daemon(node):
    """The daemon of `node`, started, with its brain ready."""
    return Daemon(node).start()


@pytest.fixture
def api(node, daemon):
    """Runs `kiv api` from inside the session of bob, who is bound."""
    open_access(node)
    bind(node, "bob")
    node.env["FEN_SESSION_ID"] = "s1"
    return lambda words, **options: node.kiv("api", *words.split(), **options)


@pytest.fixture
def lan(new_node):
    """An empty local network."""
    return Lan(new_node)


def pytest_configure(config):
    if not sandbox.inside():
        config.pluginmanager.getplugin("capturemanager").stop_global_capturing()
        try:
            sandbox.restart_inside()
        except sandbox.Refused as refused:
            raise pytest.UsageError(refused) from None


def pytest_sessionstart(session):
    """A machine on which no node boots fails the run once, saying why, and not every test."""
    if hasattr(session.config, "workerinput"):
        return
    try:
        Node("trial").close()
    except AssertionError as failed:
        pytest.exit(f"the end-to-end tests cannot run here: {failed}", returncode=3)


def pytest_runtest_setup(item):
    if item.get_closest_marker("real_root") and not sandbox.has_real_root():
        pytest.skip("needs a run as root")


# Where a failed test leaves the whole of what its nodes held, the report showing only the end.
EVIDENCE = Path(os.environ.get("KIV_TEST_EVIDENCE")
                or Path(__file__).resolve().parent.parent / "build/evidence")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item):
    """Shows with a failure the end of what each node's logs, programs and screens held, and keeps
    the whole of each in a file of its own."""
    report = (yield).get_result()
    if not report.failed or report.when == "teardown" or not getattr(item, "nodes", []):
        return
    kept = EVIDENCE / re.sub(r"[^\w.-]+", "_", item.nodeid)
    kept.mkdir(parents=True, exist_ok=True)
    for node in item.nodes:
        # What a test adds (`item.explain_failure`, each given the node) is looked at first, while
        # the node's processes are as the failure left them.
        added = [explain(node) for explain in getattr(item, "explain_failure", [])]
        for number, (title, text) in enumerate(added + node.evidence(cut=None)):
            (kept / f"{node.name}-{number:02}.txt").write_text(f"{title}\n{text}")
            report.sections.append((f"{node.name}: {title}", text[-4000:]))
    report.sections.append(("the whole of each", str(kept)))
