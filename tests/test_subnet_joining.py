"""Fresh nodes that know no address of each other form a subnet, and one is put out again."""

import json
import re
import time

from daemons import Daemon
from subnets import (
    capture_admin_key,
    create_subnet,
    held_subnets,
    node_id,
    pairing_code,
    roster,
    start_revoke,
    start_subnet,
)
from testbed import wait_until


def registry(node, subnet):
    """The endpoints that the node's snapshot lists."""
    path = node.home / f"identity/registry/{subnet}.json"
    return json.loads(path.read_text())["by_id"] if path.exists() else {}


def test_create_join_and_revoke(lan):
    alpha, beta = lan.add("alpha"), lan.add("beta")
    create_subnet(alpha)
    alpha.kiv("ready", "ann", "--once")
    code = alpha.kiv("subnet", "show-code", "--json").json()["code"]
    beta.kiv("ready", "bob", "--once")
    joined = beta.kiv("subnet", "join", "lab", "--code", code)
    assert re.match(r"JOINED SUBNET: lab\n\d{6}\notpauth://", joined.out)
    assert "NOW THE SYNC HOME FOR: bob" in joined.err
    # Each learns the other's endpoints at once, well before a round of the pump (30 s).
    wait_until(lambda: "ann" in registry(beta, "lab") and "bob" in registry(alpha, "lab"), timeout=10)
    seed = held_subnets(alpha)["lab"]["seed_hex"]
    assert held_subnets(beta)["lab"]["seed_hex"] == seed
    assert re.search("beta +online", alpha.kiv("subnet", "status", "--nodes").out)
    assert re.search("alpha +online", beta.kiv("subnet", "status", "--nodes").out)

    revoke = start_revoke(alpha, "beta", "--force-rotate-seed", subnet="lab")
    capture_admin_key(revoke)
    revoke.wait()
    assert "beta" not in alpha.kiv("subnet", "status", "--nodes").out

    # Having forgotten when it last heard from alpha, beta has to ask.
    Daemon(beta).stop()
    for path in (beta.home / "identity/registry").glob("*"):
        path.unlink()
    Daemon(beta).start()
    asked = beta.kiv("subnet", "status", "--nodes")
    assert "Checking remote nodes…" in asked.err and re.search("alpha +offline", asked.out)
    assert held_subnets(beta)["lab"]["seed_hex"] == seed != held_subnets(alpha)["lab"]["seed_hex"]


def test_a_wrong_code_gains_nothing(lan):
    [alpha] = start_subnet(lan, "alpha")
    beta = lan.add("beta")
    wrong = f"{(int(pairing_code(alpha.node)) + 1) % 10**6:06}"
    typo = beta.kiv("subnet", "join", "home", "--code", wrong[:5], status=2)
    assert typo.err.startswith("USAGE: --code takes the subnet's current six digits")
    refused = beta.kiv("subnet", "join", "home", "--code", wrong, status=1)
    assert "JOIN_FAIL:home: wrong code" in refused.err and not refused.out
    assert not held_subnets(beta) and not roster(beta)
    assert node_id(beta) not in roster(alpha.node)


def test_a_guided_join_asks_for_the_code_once_a_member_has_answered(lan):
    [alpha] = start_subnet(lan, "alpha")
    beta = lan.add("beta")
    assert "6-digit code is required" in beta.kiv("subnet", "join", "home", status=2).err
    searched = beta.kiv("subnet", "join", "home", root=False, status=3).err
    assert "Searching for" in searched and "ELEVATION_REQUIRED" in searched

    lan.cut(alpha.node)
    terminal = beta.terminal("kiv", "subnet", "join", "--verbose", rows=80, columns=200)
    terminal.wait_for("Subnet name:")
    terminal.type("home\r")
    terminal.wait_for("…still searching (3s elapsed")
    lan.restore(alpha.node)
    terminal.wait_for(f'Found a "home" member ({node_id(alpha.node)[:12]}…)', timeout=60)
    assert "ceremony clock: TOTP step" in terminal.text
    terminal.type("12 345\r")  # A slip, which the member never sees.
    terminal.wait_for("That is not six digits — enter the CURRENT 6-digit code:")
    terminal.type(f"{(int(pairing_code(alpha.node)) + 1) % 10**6:06}\r")
    terminal.wait_for("Wrong code")
    pause_ends = time.time() + 2.1  # The member takes no guess right after a wrong one.
    wait_until(lambda: time.time() > pause_ends)
    terminal.type(pairing_code(alpha.node) + "\r")
    assert "JOINED SUBNET: home" in terminal.wait().text
