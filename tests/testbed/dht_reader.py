"""A plain reader of the mainline DHT, as anybody could run one: `python3 dht_reader.py IP
NODE_IP:FIRST_PORT COUNT SALT KEY...` asks COUNT nodes from FIRST_PORT on for the signed item that
each KEY (an Ed25519 public key in hex) holds under SALT, and prints one line for each key: "KEY
VALUE" with the value as the item holds it, or "KEY -" when no node has one."""

import sys
import time

import libtorrent
from dht_nodes import known_nodes, node

ANSWER_WITHIN = 20  # seconds


def text_of(alert):
    """The item's value; an item that no node has is an empty entry, which has no value."""
    try:
        value = alert.item
    except RuntimeError:
        return "-"
    return value.decode(errors="replace") if isinstance(value, bytes) else repr(value)


def main():
    ip, first, salt, keys = sys.argv[1], sys.argv[2], sys.argv[4], sys.argv[5:]
    count = int(sys.argv[3])
    node_ip, port = first.rsplit(":", 1)
    session = node(ip, 0)
    for n in range(count):
        session.add_dht_node((node_ip, int(port) + n))
    # A get that starts from an empty table ends at once, with nothing.
    deadline = time.monotonic() + ANSWER_WITHIN
    while known_nodes(session) < count and time.monotonic() < deadline:
        time.sleep(0.05)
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
