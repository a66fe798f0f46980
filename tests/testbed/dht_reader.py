"""A plain reader of the mainline DHT, as anybody could run one: `python3 dht_reader.py IP
NODE_IP:FIRST_PORT COUNT SALT KEY...` asks COUNT nodes from FIRST_PORT on for the signed item that
each KEY (an Ed25519 public key in hex) holds under SALT, and prints one line for each key: "KEY
VALUE" with the value as the item holds it, or "KEY -" when no node has one."""

import os
import sys
import time

os.environ["SSL_CERT_FILE"] = os.devnull
os.environ["SSL_CERT_DIR"] = os.devnull

import libtorrent  # noqa: E402

ANSWER_WITHIN = 20  # seconds


def text_of(alert):
    """The item's value; an item that no node has is an empty entry, which has no value."""
    try:
        value = alert.item
    except RuntimeError:
        return "-"
    return value.decode(errors="replace") if isinstance(value, bytes) else repr(value)


def main():
    ip, first, count, salt, keys = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:]
    node_ip, port = first.rsplit(":", 1)
    session = libtorrent.session(
        {
            "listen_interfaces": f"{ip}:0",
            "enable_dht": True,
            "enable_lsd": False,
            "enable_upnp": False,
            "enable_natpmp": False,
            "dht_bootstrap_nodes": "",
            "dht_restrict_routing_ips": False,
            "dht_restrict_search_ips": False,
            "dht_ignore_dark_internet": False,
            "alert_mask": libtorrent.alert_category.dht,
        }
    )
    for n in range(count):
        session.add_dht_node((node_ip, int(port) + n))
    time.sleep(1)  # For the nodes to answer its pings and enter its table.
    found = {}
    for key in keys:
        session.dht_get_mutable_item(bytes.fromhex(key), salt.encode())
    deadline = time.monotonic() + ANSWER_WITHIN
    while len(found) < len(keys) and time.monotonic() < deadline:
        session.wait_for_alert(500)
        for alert in session.pop_alerts():
            if isinstance(alert, libtorrent.dht_mutable_item_alert) and alert.authoritative:
                found[bytes(alert.key).hex()] = text_of(alert)
    for key in keys:
        print(key, found.get(key, "-"), flush=True)


main()
