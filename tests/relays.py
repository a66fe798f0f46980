"""A relay server in a `Wan`'s public network, members that use it, and the paths between them."""

import re

from daemons import Daemon
from messaging import open_access
from subnets import form_subnet, net_status, node_id
from testbed import wait_until

# What a relay server that the daemon names by its address says until it has answered, or not.
BEING_ASKED = "the server is being asked for one"


def start_relay(public):
    """Starts the relay server on the public node, with one account: kiv, secret."""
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


def relay_server(wan):
    """The entry of `relay_servers` in daemon.json that names it."""
    return {"url": f"turn:{wan.public.address}:3478", "username": "kiv", "credential": "secret"}


def members_with_relay(wan, *nodes, **settings):
    """Makes the nodes members of one subnet and starts their daemons, each with the relay."""
    form_subnet(*nodes)
    daemons = [Daemon(node) for node in nodes]
    for daemon in daemons:
        daemon.node.write(daemon.node.home / "daemon.json", "{}")
        open_access(daemon.node)
        daemon.configure(relay_servers=[relay_server(wan)], registry_pump_period_ms=1000, **settings)
        daemon.start()
    for daemon in daemons:
        relay_answered(daemon)
    return daemons


def relay_answered(daemon):
    """Waits until the daemon's relay servers have lent it an address, or failed to: the daemon
    asks them away from its start."""
    wait_until(
        lambda: all(relay.get("failure") != BEING_ASKED for relay in net_status(daemon)["relays"]),
        "the relay server's first answer",
    )


def shown_peer(node):
    """A pattern of how `kiv node status` names a peer: "alpha (1a2b3c4d…)" once a registry gives
    its name, and "1a2b3c4d…" before."""
    return rf"(?:\S+ \()?{node_id(node)[:8]}…\)?"


def peer_path(daemon, peer):
    """What `kiv node status` shows of the path to the peer."""
    shown = daemon.node.kiv("node", "status").out
    found = re.search(rf"^  {shown_peer(peer.node)}  +(.*)$", shown, re.M)
    return found and found.group(1)
