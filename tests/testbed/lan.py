"""A local network between nodes, with no way out."""

from testbed.waiting import wait_until


class Lan:
    """A switch with a virtual cable to the `eth0` of each node."""

    def __init__(self, new_node):
        self._new_node = new_node
        self._switch = new_node("switch")
        self._switch.sh("ip link add name lan up type bridge mcast_snooping 0")
        self._ports = {}

    def add(self, node):
        """Plugs in a node, or a new one of that name, and gives it an `address`. Returns it."""
        if isinstance(node, str):
            node = self._new_node(node)
        number = len(self._ports) + 1
        port = self._ports[node] = f"port{number}"
        node.address = f"10.77.0.{number}"
        self._switch.sh(f"ip link add name {port} up type veth peer name eth0 netns {node.pid}")
        node.sh(
            f"ip address add {node.address}/24 broadcast + dev eth0; ip link set eth0 up;"
            "ip route add 224.0.0.0/4 dev eth0"
        )
        _wait_for_link(node, "eth0")
        _wait_for_link(self._switch, port)
        self.restore(node)
        return node

    def cut(self, node):
        """Silently drops all that the node sends or is sent."""
        self._switch.run("ip", "link", "set", self._ports[node], "nomaster")

    def restore(self, node):
        self._switch.run("ip", "link", "set", self._ports[node], "master", "lan")


def _wait_for_link(node, device):
    wait_until(lambda: "state UP" in node.run("ip", "link", "show", device).out, f"{device} up")
