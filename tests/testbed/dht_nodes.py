"""Nodes of the mainline DHT for tests: `python3 dht_nodes.py IP FIRST_PORT COUNT` runs COUNT of
them on consecutive ports, and prints "ready" once each knows half
of the others. It runs until it is killed."""

import sys
import time

import libtorrent


def node(ip, port):
    return libtorrent.session(
        {
            "listen_interfaces": f"{ip}:{port}",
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


def known_nodes(session):
    session.post_dht_stats()
    for _ in range(50):
        for alert in session.pop_alerts():
            if isinstance(alert, libtorrent.dht_stats_alert):
                return sum(bucket["num_nodes"] for bucket in alert.routing_table)
        time.sleep(0.01)
    return 0


def main():
    ip, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    nodes = [node(ip, first + n) for n in range(count)]
    # A bootstrap node would never enter their tables: each is told of the others as of peers.
    for each in nodes:
        for n in range(count):
            each.add_dht_node((ip, first + n))
    while any(known_nodes(each) < count // 2 for each in nodes):
        time.sleep(0.05)
    print("ready", flush=True)
    while True:
        time.sleep(3600)


main()
