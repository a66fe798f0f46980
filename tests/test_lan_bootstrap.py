"""Handing the applied signed set to a new machine on the LAN, and the firewall's admission of the
listener's port."""

import fcntl
import hashlib
import json
from pathlib import Path

import pytest

from daemons import Daemon
from slow_clients import Tricklers
from testbed import wait_until
from updates import TRIPLE, Releaser

# An input chain that drops what it does not admit; loopback stays open for the node's own use.
_BLOCKING_RULESET = """
add table inet filter
add chain inet filter input { type filter hook input priority 0; policy drop; }
add rule inet filter input iif lo accept
add rule inet filter input ct state established,related accept
"""


def _serving_node(lan):
    """A node on the LAN that runs, and has applied, a signed set: it may serve it."""
    node = lan.add("alpha")
    releaser = Releaser(node)
    daemon = Daemon(node).start()
    refused = node.kiv("serve", "lan", "--bootstrap", status=1)
    assert refused.err == "LAN_BOOTSTRAP_REFUSED:unsigned-exe\n"
    releaser.apply(3, daemon)
    return node, releaser


def _new_machine(lan, releaser):
    """A machine on the same LAN that is no node yet, and trusts the same release key."""
    machine = lan.add("beta")
    keys = releaser.node.home / "identity/release-keys.json"
    machine.write(machine.home / "identity/release-keys.json", keys.read_text())
    return machine


def test_a_new_machine_fetches_and_installs_what_the_url_shown_serves(lan):
    node, releaser = _serving_node(lan)
    no_firewall = {"KIV_INSTALL_NO_FIREWALL": "1"}
    digest = hashlib.sha256(releaser.exe.read_bytes()).hexdigest()

    # Without a default route there is no address to show.
    up = node.kiv("serve", "lan", "--bootstrap", env=no_firewall)
    assert up.out.startswith("LAN_BOOTSTRAP_UP: http://0.0.0.0:5470/install (port 5470)\n"
                             f"sha256 {TRIPLE} {digest}\nLAN-EXPOSED: ")
    assert ("LAN_FIREWALL_UNVERIFIED: KIV_INSTALL_NO_FIREWALL disables host firewall mutation; "
            in up.err)
    node.kiv("serve", "lan", "--stop", env=no_firewall)
    node.sh("ip route add default dev eth0")
    up = node.kiv("serve", "lan", "--bootstrap", env=no_firewall)
    url = up.out.splitlines()[0].split()[1]
    assert url == "http://10.77.0.1:5470/install"
    assert "LAN_BOOTSTRAP_ALREADY_UP\n" in node.kiv("serve", "lan", env=no_firewall).out

    machine = _new_machine(lan, releaser)
    page = machine.run("curl", "-fsS", f"{url}/{TRIPLE}").out
    steps = [line for line in page.splitlines() if line and not line.startswith("#")]
    assert steps[0] == f"curl -fsSLO http://10.77.0.1:5470/bin/{TRIPLE}/kiv"
    for step in steps[:-1]:
        machine.sh(step)
    installed = machine.sh(steps[-1])
    assert f"INSTALL_VERIFIED: signed set 3 (0.71.0), key {releaser.key_id}\n" in installed.out
    assert (machine.home / "bin/kiv").read_bytes() == releaser.exe.read_bytes()

    # A file changed after the start is no longer served.
    node.write(node.home / f"releases/artifacts/{TRIPLE}.bin", "other bytes")
    altered = machine.run("curl", "-sS", f"http://10.77.0.1:5470/bin/{TRIPLE}/kiv")
    assert altered.out == f"LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:{TRIPLE}:sha-mismatch\n"


def test_a_host_that_trickles_requests_in_keeps_no_new_machine_from_the_release(lan):
    node, releaser = _serving_node(lan)
    node.kiv("serve", "lan", "--bootstrap", env={"KIV_INSTALL_NO_FIREWALL": "1"})
    attacker = lan.add("mallory")
    attack = Tricklers(attacker, (node.address, 5470), count=16, every=1, lasting=40)
    try:
        # One host keeps four; the rest of its connections are closed at once.
        wait_until(lambda: attack.open == 4, "the host's connections beyond four to be closed")
        assert max(attack.lives) < 3
        machine = _new_machine(lan, releaser)
        base = f"http://{node.address}:5470"
        machine.run("curl", "-fsSO", f"{base}/bin/{TRIPLE}/kiv")
        assert (machine.dir / "kiv").read_bytes() == releaser.exe.read_bytes()
        assert f"/bin/{TRIPLE}/kiv" in machine.run("curl", "-fsS", f"{base}/install/{TRIPLE}").out
        # Those four run out of time once their requests have taken 10 s, though never silent.
        wait_until(lambda: attack.open == 0, "the requests to run out of time")
        assert 9 < max(attack.lives) < 12
    finally:
        attack.stop()


def test_the_listener_s_port_is_admitted_while_it_runs_and_only_then(lan):
    node, releaser = _serving_node(lan)
    node.stand_in("systemctl", "echo inactive; exit 3")
    node.sh("rm -rf /etc/ufw /etc/firewalld")  # Of the node's own /etc: nftables decides.
    node.sh("ip route add default dev eth0")
    node.write("ruleset.nft", _BLOCKING_RULESET)
    node.run("nft", "-f", node.dir / "ruleset.nft")
    machine = _new_machine(lan, releaser)

    # A status only looks; the start asks for the admission, and the firewall then lets it in.
    node.kiv("serve", "lan", "--bootstrap", env={"KIV_INSTALL_NO_FIREWALL": "1"})
    status = node.kiv("serve", "lan")
    assert ("LAN_FIREWALL_UNVERIFIED: owned admission is absent or does not match the listener; "
            in status.err)
    assert "kiv-bootstrap-v1-" not in node.run("nft", "list", "ruleset").out
    up = node.kiv("serve", "lan", "--bootstrap")
    assert up.out.startswith("LAN_BOOTSTRAP_ALREADY_UP\n")
    assert (f"LAN_FIREWALL_RECONCILED: observed bootstrap-owned TCP admission for {releaser.exe} "
            "port 5470; ") in up.out
    assert "kiv-bootstrap-v1-" in node.run("nft", "list", "ruleset").out
    sidecar = machine.run("curl", "-fsS", f"http://10.77.0.1:5470/bin/{TRIPLE}/kiv.release.json")
    staged = json.loads((node.home / "releases/release.json").read_text())
    assert json.loads(sidecar.out) == staged

    # Another repair meanwhile, or a lock that others could take, fails at once.
    lock = Path(f"/proc/{node.pid}/root/run/kiv-core-bootstrap-firewall.lock")
    with lock.open() as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        busy = node.kiv("serve", "lan-firewall", "--broker", "x", status=1)
    lock.chmod(0o644)
    shared = node.kiv("serve", "lan-firewall", "--broker", "x", status=1)
    lock.chmod(0o600)
    for refused, why in [(busy, ""), (shared, "firewall lock is not a root-owned private regular")]:
        assert refused.err.startswith(
            f"LAN_FIREWALL_CLEANUP_UNVERIFIED: cannot serialize firewall repair: {why}")

    down = node.kiv("serve", "lan", "--stop")
    assert down.out == ("LAN_BOOTSTRAP_DOWN: the bootstrap listener is stopped\n"
                        "LAN_FIREWALL_CLEAN: no bootstrap-owned firewall resource remains\n")
    assert "kiv-bootstrap-v1-" not in node.run("nft", "list", "ruleset").out
    assert node.kiv("serve", "lan").out == "LAN_BOOTSTRAP_NOT_UP\n"


@pytest.mark.real_root
def test_a_start_through_sudo_has_the_helper_change_the_firewall(node):
    # kiv gives root up to reach the daemon of the account it runs for, so the command itself
    # cannot change the firewall: it asks sudo again for the helper, which keeps root.
    sudo = {"SUDO_UID": "1", "SUDO_GID": "1", "SUDO_USER": "daemon"}
    node.write(node.etc / "kiv-core/default-user", "daemon\n")
    releaser = Releaser(node)
    releaser.stage(3, releaser.newer_build())
    node.run("chown", "-R", "daemon:daemon", node.dir)
    daemon = Daemon(node).start(env=sudo)
    node.kiv("update", "apply", env=sudo)
    daemon.wait_for("BRAIN_PROMOTED: candidate v3")
    calls = node.stand_in("sudo", "exit 0")

    up = node.terminal("kiv", "serve", "lan", "--bootstrap", env=sudo, columns=400).wait()
    assert "LAN_FIREWALL_REPAIR_REQUESTED: " in up.text
    [[*_, exe, verb, helper, option, socket]] = calls()
    assert [exe, verb, helper, option] == [str(releaser.exe), "serve", "lan-firewall", "--broker"]
    assert socket.startswith("kiv-daemon-seed-")


def test_an_ordinary_user_is_told_what_could_not_be_changed(lan):
    node, _ = _serving_node(lan)
    node.kiv("serve", "lan", "--bootstrap", env={"KIV_INSTALL_NO_FIREWALL": "1"})
    unverified = "LAN_FIREWALL_UNVERIFIED: "
    cases = [
        ([], {}, [unverified]),  # No prompt for a status.
        (["--bootstrap"], {}, ["LAN_FIREWALL_ELEVATION_UNAVAILABLE: ", unverified]),
        (["--bootstrap"], {"KIV_INSTALL_NO_FIREWALL": ""},
         ["LAN_FIREWALL_MUTATION_DISABLED: KIV_INSTALL_NO_FIREWALL disables host firewall "
          "mutation", unverified]),
    ]
    for flags, env, told in cases:
        done = node.kiv("serve", "lan", *flags, env=env, root=False)
        assert done.out.startswith("LAN_BOOTSTRAP_ALREADY_UP\n")
        lines = [line for line in done.err.splitlines() if line.startswith("LAN_FIREWALL")]
        assert len(lines) == len(told) and all(map(str.startswith, lines, told)), done.err
    helper = node.kiv("serve", "lan-firewall", "--broker", "x", root=False, status=1)
    assert helper.err.startswith(f"{unverified}the firewall helper requires elevation; ")


def test_a_stop_while_the_operator_keeps_the_daemon_down_removes_the_admission_left(lan):
    node, _ = _serving_node(lan)
    node.stand_in("systemctl", "echo inactive; exit 3")
    node.sh("rm -rf /etc/ufw /etc/firewalld")
    node.write("ruleset.nft", _BLOCKING_RULESET)
    node.run("nft", "-f", node.dir / "ruleset.nft")
    node.kiv("serve", "lan", "--bootstrap")
    node.kiv("node", "stop")
    assert "kiv-bootstrap-v1-" in node.run("nft", "list", "ruleset").out, "left by the daemon"

    down = node.kiv("serve", "lan", "--stop")
    assert down.out == ("LAN_BOOTSTRAP_DOWN: the bootstrap listener is stopped (the daemon is not "
                        "running)\nLAN_FIREWALL_CLEAN: no bootstrap-owned firewall resource remains\n")
    assert "kiv-bootstrap-v1-" not in node.run("nft", "list", "ruleset").out
    assert "daemon: not running" in node.kiv("node", "status").out, "the stop still stands"
    # The elevated helper that an ordinary user's stop runs finds no daemon the same way.
    helper = node.kiv("serve", "lan-firewall", "--broker", "kiv-daemon-seed-gone")
    assert helper.out == "LAN_FIREWALL_CLEAN: no bootstrap-owned firewall resource remains\n"
