"""Nodes behind separate address-translating routers reach each other through a relay server."""

import re

import time

from daemons import Daemon
from messaging import open_access
from subnets import form_subnet, net_status, node_id
from testbed import wait_until
from testbed.wan import Wan
from testbed.wire import Wire


def start_relay(public):
    return public.start(
        "turnserver",
        f"--listening-ip={public.address}",
        f"--relay-ip={public.address}",
        "--listening-port=3478",
        "--lt-cred-mech",
        "--user=kiv:secret",
        "--realm=kiv.test",
        "--no-cli",
        "--no-tls",
        "--no-dtls",
        "--no-stdout-log",
        f"--log-file={public.dir}/turn.log",
        f"--userdb={public.dir}/turndb",
        f"--pidfile={public.dir}/turn.pid",
    )


def relayed_daemons(new_node):
    wan = Wan(new_node)
    start_relay(wan.public)
    alpha, beta = wan.site("alpha"), wan.site("beta")
    form_subnet(alpha, beta)
    server = {"url": f"turn:{wan.public.address}:3478", "username": "kiv", "credential": "secret"}
    daemons = [Daemon(node) for node in (alpha, beta)]
    for daemon in daemons:
        daemon.node.write(daemon.node.home / "daemon.json", "{}")
        open_access(daemon.node)
        daemon.configure(relay_servers=[server], registry_pump_period_ms=1000)
        daemon.start()
    return wan, daemons


def relay_url(addr):
    return next(path["Relay"] for path in addr["addrs"] if "Relay" in path)


def test_nodes_behind_two_nats_connect_through_the_relay_and_say_so(new_node):
    wan, (alpha, beta) = relayed_daemons(new_node)
    beta_addr = net_status(beta)["addr"]
    assert relay_url(beta_addr).startswith(f"turn:{wan.public.address}:")
    # Its direct address is a private one, which alpha cannot reach.
    assert any(beta.node.address in path.get("Ip", "") for path in beta_addr["addrs"])

    with Wire(alpha.connect()) as broker:
        dialed = broker.call("net-dial", "net-dialed", addr=beta_addr)
    assert dialed["remote_addr"]["addrs"] == [{"Relay": relay_url(beta_addr)}]

    shown = alpha.node.kiv("node", "status").out
    assert f"peer paths:\n  {node_id(beta.node)}  relayed via {relay_url(beta_addr)}\n" in shown
    assert f"home relay {relay_url(net_status(alpha)['addr'])}" in shown
    wait_until(
        lambda: re.search(
            rf"{node_id(alpha.node)}  relayed via turn:{wan.public.address}:",
            beta.node.kiv("node", "status").out,
        ),
        "beta sees alpha's relayed path",
    )


def test_a_message_crosses_the_relay(new_node):
    _, (alpha, beta) = relayed_daemons(new_node)
    with Wire(alpha.connect()) as broker:
        broker.call("net-dial", "net-dialed", addr=net_status(beta)["addr"])
    listener = beta.node.start("kiv", "ready", "bob")
    wait_until(lambda: "bob" in alpha.node.kiv("endpoint", "list").out)
    started = time.monotonic()
    sent = alpha.node.kiv("send", "bob", input="over the relay")
    assert sent.err == f"SENT(WAN):bob@{node_id(beta.node)}\n"
    listener.wait_for("over the relay")
    print(f"relayed message: {(time.monotonic() - started) * 1000:.0f} ms")
