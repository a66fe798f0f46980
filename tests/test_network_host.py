"""The daemon's network host, as the node's commands and its log show it."""

import re

from daemons import Daemon

NO_NETWORK = {"KIV_DISABLE_IPV4": "1", "KIV_DISABLE_IPV6": "1"}


def test_the_brain_starts_its_consumers_once_the_endpoint_is_bound(daemon):
    daemon.wait_for(re.compile(r"BRAIN_NET_CONSUMERS_UP: net enabled \(node [0-9a-f]{64}\)"))
    assert "NET_BIND_FAIL" not in daemon.log


def test_a_daemon_that_cannot_bind_keeps_trying(node):
    daemon = Daemon(node).start(env=NO_NETWORK)
    daemon.wait_for(re.compile(r"NET_BIND_FAIL: endpoint bind failed: .* — broker runs net-less"))
    daemon.wait_for("NET_BIND_RETRY: net still unavailable, retrying in 2s")
    assert "BRAIN_NET_CONSUMERS_UP" not in daemon.log
