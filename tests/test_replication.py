"""The brains of member nodes push their endpoints to each other in rounds."""

import base64
import json
import time

from daemons import Daemon
from subnets import form_subnet, net_status, node_id, start_members
from testbed import wait_until
from testbed.wire import Wire

FAST = {"registry_pump_period_ms": 1000}


def registry(node, subnet="home"):
    """Endpoint id → the node ids that the node's snapshot lists for it."""
    path = node.home / f"identity/registry/{subnet}.json"
    if not path.exists():
        return {}
    rows = json.loads(path.read_text())["by_id"]
    return {endpoint: {row["node"] for row in found} for endpoint, found in rows.items()}


def listen(node, endpoint):
    listener = node.start("kiv", "ready", endpoint)
    wait_until((node.home / f"fenery/{endpoint}/info.json").exists)
    return listener


def knows(node, endpoint, host):
    return node_id(host) in registry(node).get(endpoint, set())


def test_three_nodes_converge_and_heal_after_a_partition(lan):
    daemons = start_members(lan, "alpha", "beta", "gamma", **FAST)
    nodes = [daemon.node for daemon in daemons]
    for node in nodes:
        listen(node, f"on-{node.name}")
    wait_until(lambda: all(knows(a, f"on-{b.name}", b) for a in nodes for b in nodes), timeout=60)

    alpha, beta, gamma = nodes
    lan.cut(gamma)
    listen(alpha, "late")
    wait_until(lambda: knows(beta, "late", alpha), timeout=60)
    assert not knows(gamma, "late", alpha)
    lan.restore(gamma)
    wait_until(lambda: knows(gamma, "late", alpha), timeout=120)

    # On a new port, which the others learn again.
    old = net_status(daemons[1])["addr"]
    daemons[1].stop()
    daemons[1].start()
    assert net_status(daemons[1])["addr"] != old
    listen(beta, "reborn")
    wait_until(lambda: knows(alpha, "reborn", beta) and knows(gamma, "reborn", beta), timeout=120)


def test_a_dead_peer_degrades_the_pump_but_slows_no_other(lan):
    alpha, beta, gamma = start_members(lan, "alpha", "beta", "gamma", running={"alpha", "beta"}, **FAST)
    listen(beta.node, "bob")
    wait_until(lambda: knows(alpha.node, "bob", beta.node), timeout=30)

    def status():
        return alpha.node.kiv("node", "status").out

    wait_until(lambda: "DEGRADED (partial) — 1 of 2 peers unreachable" in status(), timeout=60)
    # Well inside the time that one round may wait for a dial.
    listen(beta.node, "carol")
    wait_until(lambda: knows(alpha.node, "carol", beta.node), timeout=10)
    assert "(stage: " in status() and "(stage: unknown)" not in status()
    health = json.loads((alpha.node.home / "identity/pump-health.json").read_text())
    assert list(health["failing"]) == [node_id(gamma.node)]
    assert health["connected"] == [node_id(beta.node)]


def test_a_pump_that_waits_for_a_dial_is_not_called_stalled(lan):
    alpha, mute = lan.add("alpha"), lan.add("mute")
    form_subnet(alpha, mute)
    # Nothing takes what comes to that port, so each dial of it waits out its whole bound.
    roster_file = alpha.home / "identity/roster.json"
    roster = json.loads(roster_file.read_text())
    for row in roster["members"]:
        if row["pubkey_hex"] == node_id(mute):
            row["address"] = {"id": node_id(mute), "addrs": [{"Ip": f"{mute.address}:9"}]}
    alpha.write(roster_file, json.dumps(roster))
    daemon = Daemon(alpha)
    daemon.configure(**FAST)
    daemon.start()
    daemon.wait_for(f"PUMP_DIAL_SUBMIT:{node_id(mute)}")
    shown = []
    for _ in range(12):
        shown += [line for line in alpha.kiv("node", "status").out.splitlines() if "peer pump" in line]
        time.sleep(0.5)
    assert all(line.startswith("peer pump: live") for line in shown), shown


def test_a_member_cannot_write_the_rows_or_label_of_another(lan):
    alpha, beta, gamma = start_members(lan, "alpha", "beta", "gamma", running={"alpha", "beta"}, **FAST)
    victim = node_id(gamma.node)

    def row(endpoint, node):
        instance = {"node": node, "status": "Active", "epoch": 1 << 60, "bound": True}
        return {"subnet": "home", "endpoint_id": endpoint, "instance": instance}

    lines = [
        row("stolen", victim),
        {"subnet": "home", "node": victim, "label": "forged", "epoch": 1 << 60},
        row("honest", node_id(beta.node)),
    ]
    feed = "".join(json.dumps(line) + "\n" for line in lines).encode()
    with Wire(beta.connect()) as wire:
        dialed = wire.call("net-dial", "net-dialed", addr={"id": node_id(alpha.node), "addrs": []})
        stream = wire.call("net-stream-open", "net-stream-opened", conn_id=dialed["conn_id"])
        data = base64.b64encode(feed).decode()
        wire.send("net-stream-send", stream_id=stream["stream_id"], data_b64=data, finish=True)

    # The three come in one batch.
    wait_until(lambda: knows(alpha.node, "honest", beta.node))
    assert "stolen" not in registry(alpha.node)
    snapshot = json.loads((alpha.node.home / "identity/registry/home.json").read_text())
    assert victim not in snapshot["node_labels"]


def test_a_pruned_node_stays_out_of_the_registry(lan):
    daemon, beta, gamma = start_members(lan, "alpha", "beta", "gamma", **FAST)
    alpha, beta, gamma = daemon.node, beta.node, gamma.node
    listen(beta, "bob")
    listen(gamma, "carol")
    wait_until(lambda: knows(alpha, "bob", beta) and knows(alpha, "carol", gamma), timeout=60)

    assert alpha.kiv("subnet", "prune", node_id(gamma)).err.startswith("PRUNED:")
    daemon.wait_for("REGISTRY_EVICT_REMOVED:home: 1 row(s) of removed node(s)")
    # Feeds that came since have rewritten the snapshot from the brain's memory.
    listen(beta, "later")
    wait_until(lambda: knows(alpha, "later", beta), timeout=60)
    assert "carol" not in registry(alpha)
