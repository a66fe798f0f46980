"""What the daemon finds out about the host's firewall: whether peers can reach its UDP port."""

import json
import re

import pytest

from daemons import Daemon
from testbed import wait_until

# An input chain that drops what it does not admit; loopback stays open for the node's own use.
_BLOCKING_RULESET = """
add table inet filter
add chain inet filter input { type filter hook input priority 0; policy drop; }
add rule inet filter input iif lo accept
add rule inet filter input tcp dport 22 accept
"""

# An input chain that takes whatever no rule refuses.
_ACCEPTING_RULESET = """
add table inet filter
add chain inet filter input { type filter hook input priority 0; policy accept; }
add rule inet filter input tcp dport 22 accept
"""

# Tables of their own, and none with a chain hooked at input: nothing that arrives is filtered.
_NO_INPUT_CHAIN_RULESET = """
add table inet filter
add chain inet filter forward { type filter hook forward priority 0; policy drop; }
add table ip nat
add chain ip nat postrouting { type nat hook postrouting priority srcnat; policy accept; }
add rule ip nat postrouting masquerade
"""


def _recorded_verdict(node):
    path = node.home / "identity/inbound.json"
    return wait_until(lambda: path.exists() and json.loads(path.read_text()), "inbound.json")


def test_a_daemon_behind_a_blocking_firewall_records_and_logs_the_fix(node):
    node.stand_in("systemctl", "echo inactive; exit 3")
    node.write("ruleset.nft", _BLOCKING_RULESET)
    node.run("nft", "-f", str(node.dir / "ruleset.nft"))
    daemon = Daemon(node).start()

    verdict = _recorded_verdict(node)
    fix = re.fullmatch(r"sudo nft add rule inet filter input udp dport (\d+) accept", verdict["fix"])
    assert fix, verdict
    port = fix.group(1)
    assert (verdict["verdict"], verdict["firewall"]) == ("blocked", "nftables")
    assert verdict["binder_pid"] == daemon.pid
    assert re.search(rf"\s\S+:{port}\s", node.run("ss", "-Hulnp").out), "not the daemon's port"
    daemon.wait_for(
        "INBOUND_REACHABILITY: warning: nftables is active and does not admit inbound UDP to the "
        f"port this daemon bound — joins/pairing toward this node may be silently blocked. Fix:\n"
        f"  sudo nft add rule inet filter input udp dport {port} accept\n"
    )
    assert node.kiv("subnet", "status", "--json").json()["inbound"]["verdict"] == "blocked"


def test_a_host_without_an_active_firewall_records_unknown_and_stays_quiet(node):
    node.stand_in("systemctl", "echo inactive; exit 3")
    daemon = Daemon(node).start()
    assert _recorded_verdict(node)["verdict"] == "unknown"
    assert "INBOUND_REACHABILITY" not in daemon.log


@pytest.mark.parametrize("ruleset", [_ACCEPTING_RULESET, _NO_INPUT_CHAIN_RULESET],
                         ids=["an input chain that accepts by policy", "no input chain"])
def test_a_ruleset_that_refuses_nothing_at_input_admits_the_port(node, ruleset):
    node.stand_in("systemctl", "echo inactive; exit 3")
    node.write("ruleset.nft", ruleset)
    node.run("nft", "-f", str(node.dir / "ruleset.nft"))
    daemon = Daemon(node).start()
    assert _recorded_verdict(node)["verdict"] == "ok"
    assert "INBOUND_REACHABILITY" not in daemon.log
