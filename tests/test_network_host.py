"""The daemon's network host, as the node's commands and its log show it."""

import base64
import re

from daemons import Daemon
from testbed.wire import Wire

NO_NETWORK = {"KIV_DISABLE_IPV4": "1", "KIV_DISABLE_IPV6": "1"}


def test_a_daemon_binds_its_endpoint_and_the_brain_starts_its_consumers(node, daemon):
    status = node.kiv("--json", "node", "status").json()
    assert status["net_up"] and status["self_addr"]["id"] == status["node_id_hex"]
    assert "address: no relay (direct paths only); " in node.kiv("node", "status").out
    daemon.wait_for(f"BRAIN_NET_CONSUMERS_UP: net enabled (node {status['node_id_hex']})")

    report = node.kiv("node", "status", env={"KIV_RC_HITCH_DIAG": "1"}).json()
    assert report["net_enabled"] and report["broker_pid"] == daemon.pid


def test_a_daemon_that_cannot_bind_keeps_trying_and_still_dispatches_to_itself(node):
    daemon = Daemon(node).start(env=NO_NETWORK)
    daemon.wait_for(re.compile(r"NET_BIND_FAIL: endpoint bind failed: .* — broker runs net-less"))
    daemon.wait_for("NET_BIND_RETRY: net still unavailable, retrying in 2s")
    assert "BRAIN_NET_CONSUMERS_UP" not in daemon.log
    unbound = "no connection — net endpoint not bound: endpoint bind failed: both IPv4 and IPv6 force-disabled"
    assert unbound in node.kiv("node", "status").out
    assert node.kiv("--json", "node", "status").json()["net_bind_failure"].startswith("endpoint bind failed: ")

    with Wire(daemon.connect()) as wire:
        conn_id = wire.call("net-dial-loopback", "net-dialed")["conn_id"]
        stream_id = wire.call("net-stream-open", "net-stream-opened", conn_id=conn_id)["stream_id"]
        line = base64.b64encode(b'{"kind":"of no family"}\n').decode()
        wire.send("net-stream-send", stream_id=stream_id, data_b64=line)
        wire.call("net-stream-subscribe", "net-stream-eof", stream_id=stream_id, from_seq=0)
    daemon.wait_for("DISPATCH:1:Unknown")
