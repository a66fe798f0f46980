"""Nodes in two networks, each behind a router that translates addresses, which know nothing of
each other but the relay server and the DHT of a public network, pair by code, talk and attach."""

import re
import time

from daemons import Daemon
from messaging import open_access
from relays import relay_server, shown_peer, start_relay
from remotes import attached_shell_runs, listed
from subnets import create_subnet, node_id
from testbed import wait_until
from testbed.wan import PUBLIC_PREFIX, Wan, start_dht_nodes


def sites_that_look_up(new_node):
    wan = Wan(new_node)
    start_relay(wan.public)
    lookup = start_dht_nodes(wan.public)
    alpha, beta = wan.site("alpha"), wan.site("beta")
    for node in alpha, beta:
        node.write(node.home / "daemon.json", "{}")
        open_access(node)
        Daemon(node).configure(
            relay_servers=[relay_server(wan)], lookup_servers=[lookup], registry_pump_period_ms=1000
        )
    return alpha, beta


def test_nodes_behind_two_routers_pair_by_code_talk_and_attach(new_node):
    alpha, beta = sites_that_look_up(new_node)
    create_subnet(alpha)
    Daemon(beta).start()
    code = alpha.kiv("subnet", "show-code", "--json").json()["code"]
    started = time.monotonic()
    joined = beta.kiv("subnet", "join", "lab", "--code", code)
    print(f"subnet join to JOINED: {(time.monotonic() - started) * 1000:.0f} ms")
    assert re.match(r"JOINED SUBNET: lab\n", joined.out)
    # Nothing but the public network joins the two sites: beta reaches alpha through the relay,
    # or on a path punched through alpha's router.
    path = rf"{shown_peer(alpha)}  +(relayed via turn:|direct {re.escape(PUBLIC_PREFIX)}\.)"
    wait_until(lambda: re.search(path, beta.kiv("node", "status").out), "beta reaches alpha")

    listener = beta.start("kiv", "ready", "bob")
    wait_until(lambda: listed(alpha, "bob"))
    sent = alpha.kiv("send", "bob", input="across two routers")
    assert sent.err == f"SENT(WAN):bob@{node_id(beta)}\n"
    listener.wait_for("across two routers")

    attached_shell_runs(alpha, beta)

    # Both start again with new addresses on the relay, and find each other by id alone.
    for node in alpha, beta:
        Daemon(node).stop()
        Daemon(node).start()
    started = time.monotonic()
    sent = alpha.kiv("send", "bob", input="after both restarted")
    assert sent.err == f"SENT(WAN):bob@{node_id(beta)}\n"
    listener.wait_for("after both restarted")
    print(f"message to a peer found by id: {(time.monotonic() - started) * 1000:.0f} ms")
