"""Nodes of the mainline DHT for tests: `python3 dht_nodes.py IP FIRST_PORT COUNT` runs COUNT of
them on consecutive ports of IP, of either family, and prints "ready" once each knows all the
others. It runs until it is killed.

A node takes a new id once it learns its external address, and the nodes that knew its first id
then drop it until their next refresh, some ten seconds later. So each node is told its address
before it meets the others, and keeps one id throughout."""

import os
import socket
import sys
import time

# Each session would read the whole certificate store, 30 ms of work, for trackers that these nodes
# never ask.
os.environ["SSL_CERT_FILE"] = os.devnull
os.environ["SSL_CERT_DIR"] = os.devnull

import libtorrent  # noqa: E402

# Seconds from the start, for all of it: less than a test waits, so that a failure says why.
READY_WITHIN = 20


def node(ip, port):
    return libtorrent.session(
        {
            "listen_interfaces": f"[{ip}]:{port}" if ":" in ip else f"{ip}:{port}",
            "enable_dht": True,
            "enable_lsd": False,
            "enable_upnp": False,
            "enable_natpmp": False,
            "dht_bootstrap_nodes": "",
            # All of them share one address, which lies in a range kept for documentation.
            "dht_restrict_routing_ips": False,
            "dht_restrict_search_ips": False,
            "dht_ignore_dark_internet": False,
            # A site's nodes share one address behind its router.
            "dht_block_ratelimit": 1000,
            "alert_mask": libtorrent.alert_category.dht,
        }
    )


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, dict):
        return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"
    raise TypeError(value)


def family(ip):
    return socket.AF_INET6 if ":" in ip else socket.AF_INET


def compact(ip, port):
    return socket.inet_pton(family(ip), ip) + port.to_bytes(2, "big")


def tell_addresses(ip, ports, deadline):
    """Pings each node with its own address in the "ip" field, which a node takes as its external
    address. "ro" keeps this socket out of their tables. Returns once each has answered."""
    teller = socket.socket(family(ip), socket.SOCK_DGRAM)
    teller.bind((ip, 0))
    teller.settimeout(0.01)
    untold = set(ports)
    while untold and time.monotonic() < deadline:
        for port in untold:
            ping = {b"t": b"%02x" % (port % 256), b"y": b"q", b"q": b"ping", b"ro": 1,
                    b"a": {b"id": b"t" * 20}, b"ip": compact(ip, port)}
            teller.sendto(bencode(ping), (ip, port))
        try:
            while True:
                reply, (_, port, *_) = teller.recvfrom(1500)
                # The node's answer comes after it took the address, from the id taken with it.
                if b"1:y1:r" in reply:
                    untold.discard(port)
        except TimeoutError:
            pass
    teller.close()
    if untold:
        sys.exit(f"no answer from the nodes on {sorted(untold)}")


def known_nodes(session):
    session.post_dht_stats()
    deadline = time.monotonic() + 0.5
    while session.wait_for_alert(max(0, int((deadline - time.monotonic()) * 1000))):
        for alert in session.pop_alerts():
            if isinstance(alert, libtorrent.dht_stats_alert):
                return sum(bucket["num_nodes"] for bucket in alert.routing_table)
    return 0


def main():
    deadline = time.monotonic() + READY_WITHIN
    ip, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    ports = [first + n for n in range(count)]
    nodes = [node(ip, port) for port in ports]
    tell_addresses(ip, ports, deadline)
    # A bootstrap node would never enter their tables: each is told of the others as of peers.
    for each in nodes:
        for port in ports:
            each.add_dht_node((ip, port))
    while any(known_nodes(each) < count - 1 for each in nodes):
        if time.monotonic() > deadline:
            sys.exit(f"not ready: known nodes {[known_nodes(each) for each in nodes]}")
        time.sleep(0.02)
    print("ready", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
