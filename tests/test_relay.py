"""Nodes behind separate address-translating routers reach each other through a relay server, and
punch a direct path between them where the routers let them."""

import json
import re
import signal
import threading
import time

import pytest

from adapters import add_adapter
from daemons import Daemon
from endpoints import endpoint
from messaging import make_endpoint
from relays import members_with_relay, peer_path, shown_peer, start_relay
from remotes import attached_shell_runs
from subnets import net_status, node_id
from testbed import wait_until
from testbed.wan import PUBLIC_PREFIX, Wan, start_dht_nodes
from testbed.wire import Wire

# Both ends offer to punch for this long after they connect, and probe a little longer; the next
# round is minutes away.
PUNCH_WINDOW = 14


def relayed_daemons(new_node, beta_nat="symmetric", **settings):
    wan = Wan(new_node)
    start_relay(wan.public)
    return wan, members_with_relay(wan, wan.site("alpha"), wan.site("beta", nat=beta_nat), **settings)


def relay_url(addr):
    return next(path["Relay"] for path in addr["addrs"] if "Relay" in path)


def reflexive_port(daemon):
    """The router keeps the port of the node's direct path."""
    direct = next(path["Ip"] for path in net_status(daemon)["addr"]["addrs"] if "Ip" in path)
    return direct.rsplit(":", 1)[1]


def listening_across(new_node, beta_nat, path):
    """Alpha has dialed beta, each sees the other on `path`, and alpha knows of beta's "bob"."""
    wan, (alpha, beta) = relayed_daemons(new_node, beta_nat)
    with Wire(alpha.connect()) as broker:
        broker.call("net-dial", "net-dialed", addr=net_status(beta)["addr"])
    for near, far in (alpha, beta), (beta, alpha):
        wait_until(lambda: peer_path(near, far).startswith(path), f"the path is {path}")
    listener = beta.node.start("kiv", "ready", "bob")
    wait_until(lambda: "bob" in alpha.node.kiv("endpoint", "list").out)
    return wan, alpha, beta, listener


def test_behind_a_symmetric_nat_the_path_stays_relayed_and_says_so(new_node):
    wan, (alpha, beta) = relayed_daemons(new_node)
    beta_addr = net_status(beta)["addr"]
    assert relay_url(beta_addr).startswith(f"turn:{wan.public.address}:")
    # Its direct address is a private one, which alpha cannot reach.
    assert any(beta.node.address in path.get("Ip", "") for path in beta_addr["addrs"])

    with Wire(alpha.connect()) as broker:
        dialed = broker.call("net-dial", "net-dialed", addr=beta_addr)
    assert dialed["remote_addr"]["addrs"] == [{"Relay": relay_url(beta_addr)}]

    shown = alpha.node.kiv("node", "status").out
    assert re.search(
        rf"peer paths:\n  {shown_peer(beta.node)}  +relayed via {re.escape(relay_url(beta_addr))}\n",
        shown)
    assert f"home relay {relay_url(net_status(alpha)['addr'])}" in shown
    wait_until(
        lambda: re.search(
            rf"{shown_peer(alpha.node)}  +relayed via turn:{wan.public.address}:",
            beta.node.kiv("node", "status").out,
        ),
        "beta sees alpha's relayed path",
    )
    # Beta's router gives the probes to alpha a port that alpha never hears of.
    time.sleep(PUNCH_WINDOW)
    assert peer_path(alpha, beta).startswith("relayed via turn:")
    assert peer_path(beta, alpha).startswith("relayed via turn:")


def test_behind_cone_nats_a_punch_makes_the_path_direct(new_node):
    wan, (alpha, beta) = relayed_daemons(new_node, beta_nat="cone")
    # Beta offers the address at which the relay server sees it, but its router lets nothing in
    # there until beta has sent something out.
    wait_until(
        lambda: {"Ip": f"198.51.100.3:{reflexive_port(beta)}"} in net_status(beta)["addr"]["addrs"],
        "beta offers its reflexive address",
    )
    started = time.monotonic()
    with Wire(alpha.connect()) as broker:
        broker.call("net-dial", "net-dialed", addr=net_status(beta)["addr"])
    # Each sees the other at its router's outer address.
    wait_until(lambda: peer_path(alpha, beta).startswith("direct 198.51.100.3:"), "alpha: direct")
    print(f"from the dial to the direct path: {(time.monotonic() - started) * 1000:.0f} ms")
    wait_until(lambda: peer_path(beta, alpha).startswith("direct 198.51.100.2:"), "beta: direct")

    # Alpha's router now drops what passes between the two routers, but not the relay's traffic.
    alpha.node.router.sh(
        "nft add chain ip filter through '{ type filter hook forward priority filter; }';"
        "nft add rule ip filter through ip daddr 198.51.100.3 drop;"
        "nft add rule ip filter through ip saddr 198.51.100.3 drop"
    )
    # The dialer misses its answers and takes the connection back to the relay, at the latest
    # once its keep-alive (15 s) has gone unanswered for 3 s.
    wait_until(lambda: peer_path(alpha, beta).startswith("relayed via"), "alpha: relayed", 40)
    wait_until(lambda: peer_path(beta, alpha).startswith("relayed via"), "beta: relayed", 40)
    listener = beta.node.start("kiv", "ready", "bob")
    wait_until(lambda: "bob" in alpha.node.kiv("endpoint", "list").out)
    alpha.node.kiv("send", "bob", input="back through the relay")
    listener.wait_for("back through the relay")


@pytest.mark.parametrize("beta_nat, path", [("symmetric", "relayed via"), ("cone", "direct")])
def test_messages_and_attaches_cross_either_path(new_node, beta_nat, path):
    _, alpha, beta, listener = listening_across(new_node, beta_nat, path)
    started = time.monotonic()
    sent = alpha.node.kiv("send", "bob", input=f"{path} message")
    assert sent.err == f"SENT(WAN):bob@{node_id(beta.node)}\n"
    listener.wait_for(f"{path} message")
    print(f"{path} message: {(time.monotonic() - started) * 1000:.0f} ms")

    attached_shell_runs(alpha.node, beta.node)
    assert peer_path(alpha, beta).startswith(path)


def test_a_context_branch_replicates_through_the_relay(new_node):
    _, (alpha, beta) = relayed_daemons(new_node, sync_pull_period_ms=1000)
    with Wire(alpha.connect()) as broker:
        broker.call("net-dial", "net-dialed", addr=net_status(beta)["addr"])
    add_adapter(alpha.node)
    endpoint(alpha.node, "create", "bob")
    endpoint(alpha.node, "role", "--id", "bob", "--overwrite", alpha.node.write("role", "reviewer\n"))
    # Bob syncs to the subnet here too, as when he has lived on this node before.
    beta.node.write(beta.node.home / "identity/visibility.json", json.dumps({"sync_subnets": {"bob": ["home"]}}))

    def committed():
        store = beta.node.home / "tracked/.seed.git"
        shown = beta.node.run("git", "-C", store, "show", "a-bob:live-role.md", status=None)
        return shown.status == 0 and shown.out == "reviewer"

    wait_until(committed, "beta holds bob's branch", 60)
    assert peer_path(beta, alpha).startswith("relayed via")


def test_a_peer_dialed_at_a_direct_address_alone_is_reached_through_its_relay_once_that_dies(new_node):
    wan = Wan(new_node)
    start_relay(wan.public)
    # Beta is in the public network itself, where alpha reaches it without a punch.
    alpha, beta = members_with_relay(wan, wan.site("alpha"), wan.public)
    beta_addr = net_status(beta)["addr"]
    direct = next(path["Ip"] for path in beta_addr["addrs"] if path.get("Ip", "").startswith(f"{wan.public.address}:"))
    with Wire(alpha.connect()) as broker:
        broker.call("net-dial", "net-dialed", addr={"id": beta_addr["id"], "addrs": [{"Ip": direct}]})
    assert peer_path(alpha, beta) == f"direct {direct}"
    # The pump's rows come over it.
    make_endpoint(beta.node, "carol", status="online")
    beta.node.write(beta.node.home / "identity/advertise-now", "")
    wait_until(lambda: "carol" in alpha.node.kiv("endpoint", "list").out)

    port = direct.rsplit(":", 1)[1]
    alpha.node.router.sh(
        "nft add chain ip filter through '{ type filter hook forward priority filter; }';"
        f"nft add rule ip filter through udp dport {port} drop;"
        f"nft add rule ip filter through udp sport {port} drop"
    )
    blocked = time.monotonic()
    # Beta named its relay when alpha reached it; alpha moves there once its keep-alive (15 s)
    # has gone unanswered for 3 s.
    wait_until(lambda: peer_path(alpha, beta).startswith("relayed via"), "alpha: relayed", 40)
    print(f"from the block to the relay: {(time.monotonic() - blocked) * 1000:.0f} ms")
    wait_until(lambda: peer_path(beta, alpha).startswith("relayed via"), "beta: relayed", 40)
    # And then over the relay.
    listener = beta.node.start("kiv", "ready", "bob")
    wait_until(lambda: "bob" in alpha.node.kiv("endpoint", "list").out)
    alpha.node.kiv("send", "bob", input="through the relay it named")
    listener.wait_for("through the relay it named")
    lines = re.findall(rf"^  {shown_peer(beta.node)}  ", alpha.node.kiv("node", "status").out, re.M)
    assert len(lines) == 1


def test_a_relayed_node_stays_reachable_after_its_router_would_forget_an_idle_mapping(new_node):
    _, (alpha, beta) = relayed_daemons(new_node)
    # The routers keep an unanswered mapping for half a minute: beta's relay server reaches it only
    # while it keeps its own mapping in use.
    time.sleep(40)
    listener = beta.node.start("kiv", "ready", "bob")
    with Wire(alpha.connect()) as broker:
        broker.call("net-dial", "net-dialed", addr=net_status(beta)["addr"])
    wait_until(lambda: "bob" in alpha.node.kiv("endpoint", "list").out)
    alpha.node.kiv("send", "bob", input="after a quiet minute")
    listener.wait_for("after a quiet minute")


def cut_off_from(beta, alpha, wan):
    """Nothing that beta sends reaches alpha, neither directly nor through alpha's relay. Returns
    what lifts that."""
    relay_port = relay_url(net_status(alpha)["addr"]).rsplit(":", 1)[1]
    walls = [
        (beta.node.router, "forward", f"ip daddr {PUBLIC_PREFIX}.2"),
        (wan.public, "input", f"udp dport {relay_port}"),
    ]
    for where, hook, match in walls:
        where.sh(
            f"nft add table ip wall; nft add chain ip wall cut '{{ type filter hook {hook} "
            f"priority filter; }}'; nft add rule ip wall cut {match} drop"
        )
    return lambda: [where.sh("nft delete table ip wall") for where, _, _ in walls]


@pytest.mark.parametrize("beta_nat, path", [("symmetric", "relayed via"), ("cone", "direct")])
def test_a_send_right_after_the_peer_restarts_goes_through_at_once(new_node, beta_nat, path):
    wan, alpha, beta, _ = listening_across(new_node, beta_nat, path)

    # Nothing tells alpha: the killed daemon leaves its relay allocation and its router's mappings.
    beta.signal(signal.SIGKILL)
    # The restarted beta dials alpha at once, but here only after alpha's send has begun: the send
    # finds alpha's connection to the old daemon still open.
    reconnect = cut_off_from(beta, alpha, wan)
    beta.start()
    listener = beta.node.start("kiv", "ready", "bob")
    listener.wait_for("READY:bob")
    alpha_addr = net_status(alpha)["addr"]
    started = time.monotonic()
    send = alpha.node.start("kiv", "send", "bob", input="to the new daemon")
    wait_until(lambda: "NET_CONN_SILENT" in alpha.log or send.status is not None, "the send dials")
    reconnect()
    with Wire(beta.connect()) as broker:
        broker.call("net-dial", "net-dialed", addr=alpha_addr)
    send.wait()
    took = time.monotonic() - started
    print(f"send after the restart: {took * 1000:.0f} ms")
    assert send.err == f"SENT(WAN):bob@{node_id(beta.node)}\n"
    assert took < 5
    listener.wait_for("to the new daemon")
    lines = re.findall(rf"^  {shown_peer(beta.node)}  ", alpha.node.kiv("node", "status").out, re.M)
    assert len(lines) == 1


def allocation_shown(daemon, wan):
    """The allocation that `kiv node status` names for the relay server, or None."""
    shown = daemon.node.kiv("node", "status").out
    found = re.search(rf"^relay server turn:{wan.public.address}:3478: allocation (\S+) in use$",
                      shown, re.M)
    return found and found.group(1)


def restart_relay(wan, relay):
    relay.signal(signal.SIGTERM)
    relay.wait(None)
    return start_relay(wan.public)


def new_public_address(wan, daemon, new=200):
    """Its router leaves the address that it had for another, as a home router does on a new
    lease: the mappings of the old one go with it."""
    router = daemon.node.router
    old = re.search(rf"inet ({PUBLIC_PREFIX}\.\d+)/", router.sh("ip -4 address show dev wan0").out)[1]
    router.sh(f"ip address del {old}/24 dev wan0; ip address add {PUBLIC_PREFIX}.{new}/24 dev wan0")


@pytest.mark.parametrize("fault", ["relay restarts", "relay comes late", "router's new address"])
def test_a_node_regains_its_relay_and_is_reached_again_without_a_restart(new_node, fault):
    wan = Wan(new_node)
    relay = None if fault == "relay comes late" else start_relay(wan.public)
    lookup = start_dht_nodes(wan.public)
    alpha, beta = members_with_relay(
        wan, wan.site("alpha"), wan.site("beta", nat="symmetric"), lookup_servers=[lookup])
    listener = beta.node.start("kiv", "ready", "bob")
    if relay is None:
        wait_until(lambda: "no allocation (the server did not answer)"
                   in beta.node.kiv("node", "status").out, "beta says why it has no relay")
        before = None
        relay = start_relay(wan.public)
    else:
        before = wait_until(lambda: allocation_shown(beta, wan), "beta's allocation")
        wait_until(lambda: "bob" in alpha.node.kiv("endpoint", "list").out)
        alpha.node.kiv("send", "bob", input="before")
        listener.wait_for("before")
        if fault == "relay restarts":
            relay = restart_relay(wan, relay)
        else:
            new_public_address(wan, beta)
    started = time.monotonic()

    def reached():
        sent = alpha.node.kiv("send", "bob", input="again", status=None, timeout=30)
        return sent.err.startswith("SENT(WAN):bob@")

    wait_until(lambda: "bob" in alpha.node.kiv("endpoint", "list").out, "alpha knows of bob", 60)
    wait_until(reached, "a send to bob", 60 - (time.monotonic() - started))
    print(f"{fault}: reached again in {(time.monotonic() - started) * 1000:.0f} ms")
    listener.wait_for("again")
    now = allocation_shown(beta, wan)
    assert now and now != before
    assert now == relay_url(net_status(beta)["addr"])


def bob_reached_through_a_relay(new_node):
    """Alpha behind a cone router and beta behind a symmetric one, with the relay server and the
    DHT between them; beta's bob listens, and has had a message from alpha. Returns the `Wan`, the
    relay server, the two daemons and bob's listener."""
    wan = Wan(new_node)
    relay = start_relay(wan.public)
    lookup = start_dht_nodes(wan.public)
    alpha, beta = members_with_relay(
        wan, wan.site("alpha"), wan.site("beta", nat="symmetric"), lookup_servers=[lookup])
    bob = beta.node.start("kiv", "ready", "bob")
    wait_until(lambda: "bob" in alpha.node.kiv("endpoint", "list").out)
    alpha.node.kiv("send", "bob", input="before")
    bob.wait_for("before")
    return wan, relay, alpha, beta, bob


def status_of_relay_and_peer(daemon, peer, wan):
    """What `kiv node status` says of the relay server, of the path to the peer and of the peers'
    reachability, after the name of each."""
    shown = daemon.node.kiv("node", "status").out

    def line(pattern):
        found = re.search(pattern, shown, re.M)
        return found and found.group(1)

    return (line(rf"^relay server turn:{wan.public.address}:3478: (.*)$"),
            line(rf"^  {shown_peer(peer.node)}  +(.*)$"), line(r"^peer reachability: (.*)$"))


@pytest.mark.parametrize("fault", ["relay restarts", "relay stops a while"])
def test_status_says_what_holds_while_a_relay_is_lost_and_once_traffic_flows_again(new_node, fault):
    wan, relay, alpha, beta, listener = bob_reached_through_a_relay(new_node)
    before, path, reachability = status_of_relay_and_peer(alpha, beta, wan)
    assert re.fullmatch(r"allocation turn:\S+ in use", before)
    assert re.fullmatch(r"relayed via turn:\S+", path)
    assert reachability.startswith("healthy (1/1 peers connected")

    relay.signal(signal.SIGTERM)
    relay.wait(None)
    if fault == "relay restarts":
        relay = start_relay(wan.public)
    lost = time.monotonic()
    # Nothing tells alpha: its send goes unanswered, and that is what its status says at once.
    sending = alpha.node.start("kiv", "send", "bob", input="meanwhile")

    def tells_of_the_loss():
        relay_line, path, reachability = status_of_relay_and_peer(alpha, beta, wan)
        told = (relay_line != before and path and " — no answer for " in path
                and reachability.startswith("DEGRADED — all 1/1 peers failing"))
        return told and (relay_line, path, reachability)

    told = wait_until(tells_of_the_loss, "alpha's status tells of the loss", 5)
    print(f"{fault}: the status told of it after {(time.monotonic() - lost) * 1000:.0f} ms: {told}")
    assert "(stage: no-answer)" in told[2]
    # The subnets' status reads the same connections.
    assert "\npeer reachability: DEGRADED — all 1/1 peers failing" in alpha.node.kiv("subnet", "status").out
    sending.wait(None, timeout=60)
    if fault == "relay stops a while":
        # The relay's allocation is what is gone, more than anything of beta's: whether the send
        # found the connection silent before it asked, or only once it had.
        assert re.search(r"^(WAN_FAIL:bob —|WAN_PEER_SILENT:bob@\w+ -) this node (has no allocation "
                         rf"on|'s allocation on) its relay server turn:{wan.public.address}:3478 "
                         r"\(.*\), so a node that reaches it only through the relay cannot answer",
                         sending.err)
        relay = start_relay(wan.public)

    def reached():
        sent = alpha.node.kiv("send", "bob", input="again", status=None, timeout=30)
        return sent.err.startswith("SENT(WAN):bob@")

    wait_until(reached, "a send to bob", 60)
    print(f"{fault}: reached again after {(time.monotonic() - lost) * 1000:.0f} ms")
    listener.wait_for("again")
    # A path that has just carried a message is up, whatever the pump last wrote.
    now, path, reachability = status_of_relay_and_peer(alpha, beta, wan)
    assert re.fullmatch(r"allocation turn:\S+ in use", now) and now != before
    assert re.fullmatch(r"relayed via turn:\S+", path)
    assert reachability.startswith("healthy (1/1 peers connected")
    assert "\npeer reachability: healthy (1/1 peers connected" in alpha.node.kiv("subnet", "status").out


def test_a_relay_server_that_cannot_be_used_is_named_with_what_is_wrong(node):
    node.write(node.home / "daemon.json", "{}")
    daemon = Daemon(node)
    daemon.configure(relay_servers=[{"url": "relay.example.org:3478", "username": "kiv",
                                     "credential": "secret"}])
    daemon.start()
    assert ("relay server relay.example.org:3478: no allocation (not of the form turn:HOST:PORT)\n"
            in node.kiv("node", "status").out)
    assert node.kiv("node", "status", "--json").json()["relays"] == [
        {"server": "relay.example.org:3478", "failure": "not of the form turn:HOST:PORT"}]


# Takes every question and answers none.
SILENT_RESOLVER = """
import socket
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.53", 53))
print("up", flush=True)
while True:
    server.recv(512)
"""


def test_a_relay_host_that_the_resolver_is_silent_on_holds_up_no_start_and_is_looked_up_again(node):
    node.start("python3", "-c", SILENT_RESOLVER).wait_for("up")
    node.sh("echo nameserver 127.0.0.53 >/etc/resolv.conf; echo ::1 relay6.test >>/etc/hosts")
    # A host of the other family than the first one tried: its path changes sockets.
    node.start("turnserver", "--listening-ip=::1", "--relay-ip=::1", "--listening-port=3478",
               "--lt-cred-mech", "--user=kiv:secret", "--realm=kiv.test", "--allow-loopback-peers",
               "--no-cli", "--no-tls", "--no-dtls", "--no-stdout-log", f"--log-file={node.dir}/turn.log",
               f"--userdb={node.dir}/turndb", f"--pidfile={node.dir}/turn.pid")
    node.write(node.home / "daemon.json", "{}")
    daemon = Daemon(node)
    daemon.configure(relay_servers=[
        {"url": f"turn:{host}:3478", "username": "kiv", "credential": "secret"}
        for host in ("relay.nowhere.invalid", "relay6.test")])
    started = time.monotonic()
    daemon.start()
    assert time.monotonic() - started < 5
    status = node.kiv("node", "status").out
    assert "relay server turn:relay.nowhere.invalid:3478: no allocation (its host is being " \
           "looked up)\n" in status
    wait_until(lambda: re.search(r"^relay server turn:relay6\.test:3478: allocation "
                                 r"turn:\[::1\]:\d+ in use$", node.kiv("node", "status").out,
                                 re.M), "the allocation on the IPv6 host")
    wait_until(lambda: "(the look-up of its host got no answer in time)" in node.kiv("node", "status").out,
               "the lookup given up", 60)

    # Found at a later try, the server is asked for an address; nothing answers there.
    node.sh("echo 127.0.0.1 relay.nowhere.invalid >>/etc/hosts")
    wait_until(lambda: "(the server did not answer)" in node.kiv("node", "status").out,
               "the server looked up again", 60)
    assert daemon.log.count("NET_RELAY_FAIL: relay server turn:relay.nowhere.invalid:3478: the "
                            "look-up of its host got no answer in time — trying again") == 1


def test_a_stop_waits_for_no_relay_host_lookup_that_hangs(node):
    node.start("python3", "-c", SILENT_RESOLVER).wait_for("up")
    node.sh("echo nameserver 127.0.0.53 >/etc/resolv.conf")
    node.write(node.home / "daemon.json", "{}")
    daemon = Daemon(node)
    daemon.configure(relay_servers=[{"url": "turn:relay.nowhere.invalid:3478", "username": "kiv",
                                     "credential": "secret"}])
    daemon.start()
    assert "(its host is being looked up)" in node.kiv("node", "status").out
    started = time.monotonic()
    node.kiv("node", "stop")
    assert time.monotonic() - started < 3
    assert "not running" in node.kiv("node", "status", status=None).out


# The address beside it is kept.
def test_a_lookup_server_host_that_the_resolver_is_silent_on_holds_up_no_start(node):
    node.start("python3", "-c", SILENT_RESOLVER).wait_for("up")
    node.sh("echo nameserver 127.0.0.53 >/etc/resolv.conf")
    node.write(node.home / "daemon.json", "{}")
    daemon = Daemon(node)
    daemon.configure(lookup_servers=["dht.nowhere.invalid:6881", "127.0.0.1:6881"])
    started = time.monotonic()
    daemon.start()
    assert time.monotonic() - started < 5
    assert daemon.log.count("NET_LOOKUP_FAIL: lookup server") == 1
    assert ('NET_LOOKUP_FAIL: lookup server "dht.nowhere.invalid:6881": its host was not found '
            "within 2s — going on without it") in daemon.log


def test_a_relay_server_that_does_not_answer_holds_up_no_start(node):
    """A server named by its address is asked away from the start, as one named by its host."""
    silent = node.start("python3", "-c", "import socket, time\n"
                        "held = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in '12']\n"
                        "for number, each in enumerate(held): each.bind(('127.0.0.1', 3478 + number))\n"
                        "print('bound', flush=True); time.sleep(60)")
    silent.wait_for("bound\n")
    node.write(node.home / "daemon.json", "{}")
    daemon = Daemon(node)

    def start():
        began = time.monotonic()
        assert node.kiv("node", "start").err.endswith("DAEMON_STARTED\n")
        return time.monotonic() - began

    without = start()
    daemon.stop()
    daemon.configure(relay_servers=[{"url": f"turn:127.0.0.1:{port}", "username": "kiv",
                                     "credential": "secret"} for port in (3478, 3479)])
    with_silent = start()
    print(f"kiv node start: {without * 1000:.0f} ms without a relay server, "
          f"{with_silent * 1000:.0f} ms with two that do not answer")
    assert with_silent < without + 0.5
    assert re.search(r"^relay server turn:127\.0\.0\.1:3479: no allocation \((the server is being "
                     r"asked for one|the server did not answer)\)$", node.kiv("node", "status").out,
                     re.M)
    wait_until(lambda: "relay server turn:127.0.0.1:3479: no allocation (the server did not answer)\n"
               in node.kiv("node", "status").out, "the server's silence told")


def udp_dropped_at(router):
    """The router drops every datagram that it would pass on, either way, as one whose line has
    gone does: silently, and keeping its mappings. Returns what lets them through again."""
    router.sh("nft add table ip outage; nft add chain ip outage cut '{ type filter hook forward "
              "priority filter; }'; nft add rule ip outage cut meta l4proto udp drop")
    return lambda: router.sh("nft delete table ip outage")


def test_a_relay_lost_in_a_long_outage_is_regained_at_once_and_carries_sends_both_ways(new_node):
    wan, alpha, beta, bob = listening_across(new_node, "symmetric", "relayed via")
    amy = alpha.node.start("kiv", "ready", "amy")
    wait_until(lambda: "amy" in beta.node.kiv("endpoint", "list").out)
    before = wait_until(lambda: allocation_shown(beta, wan), "beta's allocation")

    restore = udp_dropped_at(beta.node.router)
    # What beta sends goes unanswered, so it asks its server at once, and gives the allocation up
    # once that goes unanswered too. The server keeps it for ten minutes.
    beta.node.kiv("send", "amy", input="into the outage", status=None, timeout=60)
    beta.wait_for("NET_RELAY_LOST", 30)
    # Longer than the first few tries that go unanswered.
    time.sleep(20)
    restore()
    restored = time.monotonic()

    # The server answers that it holds this end's allocation still: that one, whose address the
    # peer knows, is this node's again.
    def allocated():
        relay = net_status(beta)["relays"][0]
        return "doubt" not in relay and relay.get("allocation")

    assert wait_until(allocated, "beta's allocation again", 10) == before
    took = time.monotonic() - restored
    for sender, receiver, name, listener in (alpha, beta, "bob", bob), (beta, alpha, "amy", amy):
        sent = sender.node.kiv("send", name, input=f"back to {name}", timeout=10)
        assert sent.err == f"SENT(WAN):{name}@{node_id(receiver.node)}\n"
        listener.wait_for(f"back to {name}")
    print(f"allocated {took * 1000:.0f} ms after the restore, and sent both ways "
          f"{(time.monotonic() - restored) * 1000:.0f} ms after it")
    assert took < 3


def udp_to_the_relay_dropped(wan):
    """The relay server's host drops every datagram that reaches it, silently."""
    wan.public.sh("nft add table ip outage; nft add chain ip outage cut '{ type filter hook input "
                  "priority filter; }'; nft add rule ip outage cut meta l4proto udp drop")
    return lambda: wan.public.sh("nft delete table ip outage")


# No datagram of a quiet pair comes near this long, but one that carries a long message does.
LONG_DATAGRAM = 1000


def udp_to_the_relay_dropped_from_a_long_datagram(wan):
    """The relay server's host lets through the first datagram at least `LONG_DATAGRAM` bytes long,
    and drops every one that reaches it after that, silently. Returns a test of whether it has
    begun to drop, and what ends the drop."""
    wan.public.sh("nft add table ip outage; nft add set ip outage begun '{ type ipv4_addr; flags "
                  "dynamic; }'; nft add chain ip outage cut '{ type filter hook input priority "
                  "filter; }'; nft add rule ip outage cut ip daddr @begun meta l4proto udp drop; "
                  f"nft add rule ip outage cut udp length '>=' {LONG_DATAGRAM} add @begun '{{ ip "
                  "daddr }'")
    return (lambda: "elements" in wan.public.sh("nft list set ip outage begun").out,
            lambda: wan.public.sh("nft delete table ip outage"))


@pytest.mark.parametrize("fault", ["relay lost", "path lost"])
def test_nodes_that_send_nothing_tell_of_a_loss_within_seconds_and_of_none_while_all_holds(
        new_node, fault):
    wan, alpha, beta, _ = listening_across(new_node, "symmetric", "relayed via")
    # The reachability is shown once the peer pump has made its first round, which the dial that
    # listening_across made does not wait for.
    for near, far in (alpha, beta), (beta, alpha):
        wait_until(lambda: status_of_relay_and_peer(near, far, wan)[2], "the pump's first round")
    # Each read asks the server and the peer: with nothing lost, they answer every time.
    for _ in range(5):
        for near, far in (alpha, beta), (beta, alpha):
            relay, path, reachability = status_of_relay_and_peer(near, far, wan)
            assert re.fullmatch(r"allocation turn:\S+ in use", relay)
            assert reachability.startswith("healthy (1/1 peers connected")

    restore = udp_to_the_relay_dropped(wan) if fault == "relay lost" else udp_dropped_at(
        beta.node.router)
    lost = time.monotonic()
    # Neither sends anything, so that nothing they sent goes unanswered.
    for near, far in (beta, alpha), (alpha, beta):
        relay, path, reachability = status_of_relay_and_peer(near, far, wan)
        took = time.monotonic() - lost
        print(f"{fault}: {near.node.name} told of it {took * 1000:.0f} ms in: {relay}; {reachability}")
        cut_off = fault == "relay lost" or near is beta
        # Or what the node sent through it went unanswered, where the other's status read asked
        # it first.
        assert re.fullmatch(r"allocation turn:\S+ in doubt \(.*; asking the server\)" if cut_off
                            else r"allocation turn:\S+ in use", relay)
        assert re.fullmatch(r"relayed via turn:\S+ — no answer for \ds", path)
        assert reachability.startswith("DEGRADED — all 1/1 peers failing for ")
        assert "(stage: no-answer)" in reachability
        assert took < 3
    restore()
    wait_until(lambda: status_of_relay_and_peer(beta, alpha, wan)[2].startswith("healthy"),
               "beta healthy again")


def allocated_anew(daemon, wan, logged):
    """Waits, reading only what the log gained past `logged` characters, until the daemon's relay
    server has lent it an address; returns when that was seen."""
    lent = f"NET_RELAY_ALLOCATED: relay server turn:{wan.public.address}:3478 lent "
    wait_until(lambda: lent in daemon.log[logged:], f"{daemon.node.name}'s new allocation", 40)
    return time.monotonic()


def whole_again_soon(alpha, beta, wan, moved, fault):
    """Once each of `moved` has been lent a new address, both ends read healthy and a send goes
    each way within 3 s of the last, with nothing sent or read before."""
    allocated = max(moved)
    for near, far in (alpha, beta), (beta, alpha):
        wait_until(lambda: status_of_relay_and_peer(near, far, wan)[2].startswith("healthy"),
                   f"{near.node.name} reads healthy", 3 - (time.monotonic() - allocated))
    healthy = time.monotonic() - allocated
    for sender, receiver, name in (alpha, beta, "bob"), (beta, alpha, "amy"):
        sent = sender.node.kiv("send", name, input=f"after {fault}, to {name}", timeout=10)
        assert sent.err == f"SENT(WAN):{name}@{node_id(receiver.node)}\n"
        receiver.listener.wait_for(f"after {fault}, to {name}")
    took = time.monotonic() - allocated
    print(f"{fault}: healthy {healthy * 1000:.0f} ms and sent both ways {took * 1000:.0f} ms after "
          "the last new allocation")
    assert took < 3


# Only the end that dialed a connection can move it to another path: each end has its turn at
# being the one whose address changes.
@pytest.mark.parametrize("fault", ["relay restarts", "routers' new addresses"])
def test_a_pair_that_sends_nothing_is_whole_again_soon_after_its_relay_moves(new_node, fault):
    wan, relay, alpha, beta, beta.listener = bob_reached_through_a_relay(new_node)
    alpha.listener = alpha.node.start("kiv", "ready", "amy")
    wait_until(lambda: "amy" in beta.node.kiv("endpoint", "list").out)
    # Neither sends nor reads anything until the server has lent the new addresses.
    if fault == "relay restarts":
        logged = {daemon: len(daemon.log) for daemon in (alpha, beta)}
        restart_relay(wan, relay)
        moved = [allocated_anew(daemon, wan, logged[daemon]) for daemon in (alpha, beta)]
        whole_again_soon(alpha, beta, wan, moved, fault)
        return
    for daemon, new in (beta, 200), (alpha, 201):
        logged = len(daemon.log)
        new_public_address(wan, daemon, new)
        moved = [allocated_anew(daemon, wan, logged)]
        whole_again_soon(alpha, beta, wan, moved, f"{daemon.node.name}'s router's new address")


# The reply budget of a send: a fault that outlasts it leaves the send without an answer.
REPLY_BUDGET = 10


# The relay restarts just before the send, and the host's drop begins once the send's message is
# on its way: it lasts a while or outlasts the reply budget.
@pytest.mark.parametrize("fault, lasts", [("relay restarts", 0), ("relay's host drops UDP", 3),
                                          ("relay's host drops UDP", REPLY_BUDGET + 5)])
def test_a_send_caught_by_a_fault_arrives_once_and_says_what_is_known(new_node, fault, lasts):
    wan, relay, alpha, beta, bob = bob_reached_through_a_relay(new_node)
    if fault == "relay restarts":
        restart_relay(wan, relay)
    else:
        begun, restore = udp_to_the_relay_dropped_from_a_long_datagram(wan)
    started = time.monotonic()
    # Long enough to fill datagrams of its own.
    caught = "caught by the fault " + "x" * 3000
    sending = alpha.node.start("kiv", "send", "bob", input=caught)
    if fault != "relay restarts":
        wait_until(lambda: begun() or sending.status is not None, "the drop begins", 10)
        assert begun(), sending.err
        print(f"the drop began {(time.monotonic() - started) * 1000:.0f} ms after the send")
        time.sleep(lasts)  # The fault itself lasts this long.
        restore()
    sending.wait(None, timeout=60)
    took = time.monotonic() - started
    print(f"{fault} for {lasts} s: {sending.err.strip()} after {took * 1000:.0f} ms")

    # Whatever was still on its way has come by the time that a later message has.
    wait_until(lambda: alpha.node.kiv("send", "bob", input="later", status=None,
                                      timeout=30).err.startswith("SENT(WAN):"), "a later send", 60)
    bob.wait_for("later")
    arrived = bob.out.count("caught by the fault")
    if lasts < REPLY_BUDGET:
        assert sending.err == f"SENT(WAN):bob@{node_id(beta.node)}\n"
        assert arrived == 1
    else:
        assert re.fullmatch(rf"WAN_PEER_SILENT:bob@{node_id(beta.node)} - .*no answer came within "
                            r"the reply budget: the message may or may not have arrived .*\n",
                            sending.err)
        assert arrived <= 1


def test_a_send_after_the_relay_has_gone_silent_says_that_nothing_was_sent(new_node):
    wan, _, alpha, beta, bob = bob_reached_through_a_relay(new_node)
    restore = udp_to_the_relay_dropped(wan)
    # Long past the last answer on the connection, which the send therefore asks before using it.
    time.sleep(1)
    started = time.monotonic()
    failed = alpha.node.kiv("send", "bob", input="after the fault began", status=None, timeout=60)
    took = time.monotonic() - started
    print(f"{failed.err.strip()} after {took * 1000:.0f} ms")
    restore()
    assert "NET_CONN_SILENT" in alpha.log
    # Before it says why, it may name the relay allocation that the same silence has cost.
    assert re.fullmatch(r"WAN_FAIL:bob — (?:.* )?beta did not answer \(nothing was sent\)\. Check "
                        r"that kiv runs there .*\n", failed.err), failed.err

    wait_until(lambda: alpha.node.kiv("send", "bob", input="later", status=None,
                                      timeout=30).err.startswith("SENT(WAN):"), "a later send", 60)
    bob.wait_for("later")
    time.sleep(1)
    assert "after the fault began" not in bob.out


def stamps_of(reads):
    """For each age that the reads name, the span in which the instant that it counts from lies,
    as each read implies it: "Ns" read between `began` and `ended` counts from between
    began - N - 1 and ended - N."""
    spans = {}
    for began, ended, path, reachability in reads:
        for name, pattern, text in (("dial", r"last successful dial:? (\d+)s ago", reachability),
                                    ("admit", r"last admitted registry update: (\d+)s ago",
                                     reachability),
                                    ("unanswered", r"no answer for (\d+)s", path),
                                    ("failing", r"failing for (\d+)s", reachability)):
            if found := re.search(pattern, text or ""):
                spans.setdefault(name, []).append((began - int(found[1]) - 1, ended - int(found[1])))
    return spans


def read_each_end(alpha, beta, wan, cut, reads):
    """Reads each end's status once, and notes in `reads` what it said of the peer and when the
    read began and ended, in seconds since `cut`."""
    for near, far in (alpha, beta), (beta, alpha):
        began = time.monotonic() - cut
        _, path, reachability = status_of_relay_and_peer(near, far, wan)
        reads[near].append((began, time.monotonic() - cut, path, reachability))


@pytest.mark.parametrize("where", ["both routers", "the relay's host"])
def test_the_reachability_line_tells_ages_that_hold_through_a_total_outage(new_node, where):
    wan, alpha, beta, _ = listening_across(new_node, "symmetric", "relayed via")
    alpha.node.start("kiv", "ready", "amy")
    wait_until(lambda: "amy" in beta.node.kiv("endpoint", "list").out)
    restores = ([udp_dropped_at(daemon.node.router) for daemon in (alpha, beta)]
                if where == "both routers" else [udp_to_the_relay_dropped(wan)])
    cut = time.monotonic()
    reads = {alpha: [], beta: []}
    sends = []
    # A send each way every second, and each end's status read twice a second, as people would.
    while time.monotonic() < cut + 20:
        for sender, name in (alpha, "bob"), (beta, "amy"):
            sends.append(sender.node.start("kiv", "send", name, input="into the outage"))
        read_each_end(alpha, beta, wan, cut, reads)
    for restore in restores:
        restore()
    for near, read in reads.items():
        print(f"{where}: {near.node.name} read {read[0][2:]} first and {read[-1][2:]} last")
        degraded = [each for each in read if each[3].startswith("DEGRADED")]
        assert len(degraded) > len(read) / 2, f"{near.node.name}: {read}"
        # Both ends had admitted each other's rows before the cut.
        assert not [each for each in degraded if "never" in each[3]], f"{near.node.name}: {read}"
        for name, spans in stamps_of(degraded).items():
            # Each age counts from one instant: the spans that the reads imply meet.
            assert max(low for low, _ in spans) <= min(high for _, high in spans), \
                f"{near.node.name}'s {name} ages run backwards: {read}"
            # No dial went through, and nothing was admitted, once the cut was made.
            if name in ("dial", "admit"):
                assert max(low for low, _ in spans) <= 0, f"{near.node.name}'s {name}: {read}"
    for sending in sends:
        sending.wait(None, timeout=60)


# Longer than the 10 s for which a dial waits for a peer that does not answer, and than the 60 s
# after which a connection whose peer answers nothing times out.
LONG_OUTAGE = 80


def read_through(daemon, peer, wan, cut, until):
    """Reads the daemon's node status and subnet status in turn, each about every other second,
    until `until` seconds past `cut`. Returns what each said of the peer, and when it began and
    ended, in seconds since `cut`: the node's reads and the subnets' reads."""
    node_reads, subnet_reads = [], []
    while time.monotonic() - cut < until:
        began = time.monotonic() - cut
        _, path, reachability = status_of_relay_and_peer(daemon, peer, wan)
        node_reads.append((began, time.monotonic() - cut, path, reachability))
        began = time.monotonic() - cut
        found = re.search(r"^peer reachability: (.*)$", daemon.node.kiv("subnet", "status").out,
                          re.M)
        subnet_reads.append((began, time.monotonic() - cut, None, found and found.group(1)))
    return node_reads, subnet_reads


def read_both_through(alpha, beta, wan, cut, until):
    """`read_through` at both ends at once: the reads of each, by its daemon."""
    reads = {}

    def read(near, far):
        try:
            reads[near] = read_through(near, far, wan, cut, until)
        except BaseException as failed:  # noqa: BLE001 - raised again in the test's own thread
            reads[near] = failed

    readers = [threading.Thread(target=read, args=ends) for ends in ((alpha, beta), (beta, alpha))]
    for each in readers:
        each.start()
    for each in readers:
        each.join()
    for got in reads.values():
        if isinstance(got, BaseException):
            raise got
    return reads


def ages_count_from_the_cut(name, node_reads, subnet_reads):
    """No age is longer than the outage, give or take what was on its way at the cut, and both
    commands count from one instant, which holds."""
    for _, ended, path, reachability in node_reads + subnet_reads:
        for pattern, text in (r"no answer for (\d+)s", path), (r"failing for (\d+)s", reachability):
            if found := re.search(pattern, text or ""):
                assert int(found[1]) <= ended + 0.5, f"{name}: {found[0]} {ended:.1f} s in"
    for what, spans in stamps_of(node_reads + subnet_reads).items():
        if what in ("unanswered", "failing"):
            assert max(low for low, _ in spans) <= min(high for _, high in spans), \
                f"{name}'s {what} ages run backwards: {node_reads} {subnet_reads}"


def test_an_outage_that_outlasts_the_connections_is_told_from_its_start_to_its_end(new_node):
    wan, alpha, beta, _ = listening_across(new_node, "symmetric", "relayed via")
    for near, far in (alpha, beta), (beta, alpha):
        wait_until(lambda: status_of_relay_and_peer(near, far, wan)[2], "the pump's first round")
    restores = [udp_dropped_at(daemon.node.router) for daemon in (alpha, beta)]
    cut = time.monotonic()
    reads = read_both_through(alpha, beta, wan, cut, LONG_OUTAGE)
    for restore in restores:
        restore()
    restored = time.monotonic()
    for near, (node_reads, subnet_reads) in reads.items():
        name = near.node.name
        print(f"{name}: {len(node_reads)} reads, {node_reads[0][2:]} first and "
              f"{node_reads[-1][2:]} last")
        # The peer is a member still, and silent: it stays listed, and every read says so.
        for _, ended, path, reachability in node_reads:
            assert path and " — no answer for " in path, f"{name} at {ended:.1f} s: {path}"
        for _, ended, _, reachability in node_reads + subnet_reads:
            assert (reachability or "").startswith("DEGRADED — all 1/1 peers failing for "), \
                f"{name} at {ended:.1f} s: {reachability}"
        assert node_reads[-1][2].startswith("no connection (the last was relayed via turn:")
        ages_count_from_the_cut(name, node_reads, subnet_reads)

    # Each end's relay server is heard again at once, and each end then dials the peer that the
    # outage cut it off from, rather than when its back-off next allows.
    for near, far in (alpha, beta), (beta, alpha):
        wait_until(lambda: status_of_relay_and_peer(near, far, wan)[2].startswith("healthy"),
                   f"{near.node.name} healthy again", 5 - (time.monotonic() - restored))
    print(f"healthy again {(time.monotonic() - restored) * 1000:.0f} ms after the restore")
    # A new outage counts from its own start.
    restores = [udp_dropped_at(daemon.node.router) for daemon in (alpha, beta)]
    cut = time.monotonic()
    reads = read_both_through(alpha, beta, wan, cut, 5)
    for restore in restores:
        restore()
    for near, (node_reads, subnet_reads) in reads.items():
        print(f"{near.node.name} again: {node_reads[0][2:]} first")
        ages_count_from_the_cut(near.node.name, node_reads, subnet_reads)


def test_a_pair_that_dialed_each_other_at_once_is_shown_silent_from_the_start_of_an_outage(new_node):
    wan, alpha, beta, _ = listening_across(new_node, "symmetric", "relayed via")

    # As both do once their relay server has lent them new addresses. Of the two connections so
    # made, the one that counts gives way to the other once its peer leaves it unanswered.
    def dial(near, far):
        with Wire(near.connect()) as broker:
            broker.call("net-dial", "net-dialed", addr=net_status(far)["addr"])

    dials = [threading.Thread(target=dial, args=ends) for ends in ((alpha, beta), (beta, alpha))]
    for each in dials:
        each.start()
    for each in dials:
        each.join()
    restores = [udp_dropped_at(daemon.node.router) for daemon in (alpha, beta)]
    cut = time.monotonic()
    # Each end is read at once, which asks the connection that counts, and again a while later.
    reads = {alpha: [], beta: []}
    for pause in 0, 4:
        time.sleep(pause)
        read_each_end(alpha, beta, wan, cut, reads)
    for restore in restores:
        restore()
    for near, read in reads.items():
        print(f"{near.node.name}: {read}")
        spans = stamps_of(read)
        for name in "unanswered", "failing":
            assert len(spans[name]) == 2, f"{near.node.name}: {read}"
            assert max(low for low, _ in spans[name]) <= min(high for _, high in spans[name]), \
                f"{near.node.name}'s silence starts again: {read}"
