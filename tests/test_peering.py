"""Daemons that find each other on a local network, pair, prove their membership and connect."""

import json
import re
import sqlite3
import time
from pathlib import Path

from daemons import Daemon
from subnets import (held_subnets, net_status, node_id, pairing_code, roster, start_members,
                     start_subnet)
from testbed import is_sanitized, wait_until
from testbed.wire import Wire


def test_members_connect_by_id_and_exchange_rosters(lan):
    alpha, beta = start_subnet(lan, "alpha", "beta")
    with Wire(alpha.connect()) as broker:
        dialed = broker.call("net-dial", "net-dialed", addr={"id": node_id(beta.node), "addrs": []})
    assert beta.node.address in dialed["remote_addr"]["addrs"][0]["Ip"]

    for here, there in (alpha, beta), (beta, alpha):
        row = roster(here.node)[node_id(there.node)]
        assert row["address"]["id"] == node_id(there.node)
        assert row["label"] == there.node.name and len(row["machine_id"]) == 64


def test_a_stranger_joins_by_name_and_code(lan):
    [alpha] = start_subnet(lan, "alpha", mode="closed")
    beta = Daemon(lan.add("beta"))
    captured = [{"subnet": "home", "modes": {"all": "open"}}]
    access = json.dumps({"version": 2, "captured_subnets": captured})
    beta.node.write(beta.node.home / "identity/trust/access.json", access)
    beta.start()

    with Wire(beta.connect()) as broker:
        code = pairing_code(alpha.node)
        joined = broker.call("pair-join", "pair-joined", subnet="home", code=code)
    assert joined == {"ok": True, "detail": "Pinned"}
    alpha.wait_for(f"PAIRED: joiner {node_id(beta.node)} recorded in subnet 'home'")
    assert "PAIR_MEET_ANSWERED:home step=" in alpha.log
    assert len({held_subnets(daemon.node)["home"]["seed_hex"] for daemon in (alpha, beta)}) == 1
    for daemon in alpha, beta:
        assert {row["label"] for row in roster(daemon.node).values()} == {"alpha", "beta"}
    notifications = "".join(sqlite3.connect(beta.node.home / "identity/notifs.db").iterdump())
    assert "now declares its control surfaces closed" in notifications


def footprint(daemon):
    """Its private memory in kB (0 under a sanitizer, which hoards), threads and descriptors."""
    process = Path(f"/proc/{daemon.pid}")
    status = dict(re.findall(r"(\w+):\s+(\d+)", (process / "status").read_text()))
    memory = 0 if is_sanitized(daemon.pid) else int(status["RssAnon"])
    return memory, int(status["Threads"]), len(list(process.glob("fd/*")))


def test_a_thousand_dials_leave_nothing_behind(lan):
    daemons = alpha, beta = start_subnet(lan, "alpha", "beta")
    addr = net_status(beta)["addr"]

    def dial_and_settle(count):
        with Wire(alpha.connect()) as broker:
            for _ in range(count):
                broker.call("net-dial", "net-dialed", addr=addr)
        wait_until(lambda: all(net_status(d)["conn_count"] <= 2 for d in daemons), timeout=60)
        return [footprint(daemon) for daemon in daemons]

    def is_back_to(before, daemon):
        now = footprint(daemon)
        # The slack is for the rendezvous listeners, which come and go, and the presence log.
        return all(a <= b + slack for a, b, slack in zip(now, before, (8_000, 4, 12)))

    footprints = dial_and_settle(10)
    dial_and_settle(1000)
    wait_until(lambda: all(map(is_back_to, footprints, daemons)))


# The first round waits for the dial to its peer, which is away, and ends only once the lookup has
# found no address, three seconds on: a node that has just begun tells of the peer before then.
def test_a_new_node_whose_peer_is_away_tells_of_it_from_its_first_round(lan):
    alpha, _ = start_members(lan, "alpha", "beta", running=["alpha"])
    started = time.monotonic()
    wait_until(lambda: "peer reachability: connecting (0/1 peers up yet)"
               in alpha.node.kiv("node", "status").out, "the peer told of", 2)
    print(f"told of after {(time.monotonic() - started) * 1000:.0f} ms")


def test_after_a_restart_no_peer_is_shown_connected_until_this_daemon_has_dialled(lan):
    alpha, beta = start_subnet(lan, "alpha", "beta")
    healthy = "peer reachability: healthy (1/1 peers connected; last successful dial"
    wait_until(lambda: healthy in alpha.node.kiv("node", "status").out, timeout=60)
    beta.stop()
    alpha.stop()

    alpha.start()
    status = alpha.node.kiv("node", "status").out
    assert "peer reachability: connecting (0/1 peers up yet)" in status, status
    wait_until(lambda: "DEGRADED" in alpha.node.kiv("node", "status").out, timeout=60)
