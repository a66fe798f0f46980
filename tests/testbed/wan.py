"""Sites behind address-translating routers, joined by a "public" network that holds servers."""

from pathlib import Path

from testbed.lan import _wait_for_link

PUBLIC_PREFIX = "198.51.100"


class Wan:
    """`public` is 198.51.100.1 on the switch `wan`; each site's router has the next address."""

    def __init__(self, new_node):
        self._new_node = new_node
        self.public = new_node("public")
        self.public.address = f"{PUBLIC_PREFIX}.1"
        self.public.sh(
            f"ip link add name wan up type bridge; ip address add {self.public.address}/24 dev wan"
        )
        self._sites = 0

    def site(self, name, nat="cone"):
        """A new node behind a router of its own, which masquerades what it sends out. The node is
        10.N.0.2 and knows no route but the one through its router.

        The router keeps the node's port where it can, whatever the destination ("cone"), or gives
        each destination a random one ("symmetric"). Either way it drops what comes in unasked,
        as home routers do."""
        masquerade = {"cone": "masquerade", "symmetric": "masquerade fully-random"}[nat]
        self._sites += 1
        number = self._sites
        router = self._new_node(f"{name}-nat")
        node = self._new_node(name)
        outer = f"{PUBLIC_PREFIX}.{number + 1}"
        node.address = f"10.{number}.0.2"
        self.public.sh(f"ip link add name up{number} up master wan type veth peer name wan0 netns {router.pid}")
        router.sh(f"ip link add name lan0 type veth peer name eth0 netns {node.pid}")
        router.sh(
            f"ip address add {outer}/24 dev wan0; ip link set wan0 up;"
            f"ip address add 10.{number}.0.1/24 dev lan0; ip link set lan0 up;"
            "sysctl -qw net.ipv4.ip_forward=1;"
            "nft add table ip nat;"
            "nft add chain ip nat out '{ type nat hook postrouting priority srcnat; }';"
            f"nft add rule ip nat out oifname wan0 {masquerade};"
            "nft add table ip filter;"
            "nft add chain ip filter in '{ type filter hook input priority filter; }';"
            "nft add rule ip filter in iifname wan0 ct state new drop"
        )
        node.sh(
            f"ip address add {node.address}/24 dev eth0; ip link set eth0 up;"
            f"ip route add default via 10.{number}.0.1"
        )
        for where, device in (self.public, f"up{number}"), (router, "wan0"), (router, "lan0"):
            _wait_for_link(where, device)
        _wait_for_link(node, "eth0")
        node.router = router
        return node


def start_dht_nodes(public, count=8):
    """Nodes of the mainline DHT in the public network, from port 6881 on. Returns the first, as
    "HOST:PORT", once each knows all the others."""
    script = Path(__file__).with_name("dht_nodes.py")
    nodes = public.start("/usr/bin/python3", str(script), public.address, "6881", str(count))
    nodes.wait_for("ready")
    return f"{public.address}:6881"
