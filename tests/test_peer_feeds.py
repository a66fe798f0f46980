"""Members keep each other's seals, notifications and context branches."""

import json
import re

from adapters import add_adapter
from endpoints import endpoint
from messaging import make_endpoint, session_of
from subnets import start_members
from testbed import wait_until

FAST = {"registry_pump_period_ms": 1000, "notif_pump_period_ms": 1000, "sync_pull_period_ms": 1000}


def notif_state(node, notif):
    """As `kiv notif list` shows it, or None where the node has never heard of it."""
    listed = node.kiv("notif", "list", "--json").json()["notifs"]
    return next((row["state"] for row in listed if row["notif_id"] == notif), None)


def seal_tokens(node):
    path = node.home / "identity/trust/seals.json"
    return {seal["token"] for seal in json.loads(path.read_text())["records"]} if path.exists() else set()


def committed(node, branch, file):
    """The file as the node's context store holds it, or None."""
    done = node.run("git", "-C", node.home / "tracked/.seed.git", "show", f"{branch}:{file}", status=None)
    return done.out if done.status == 0 else None


def test_seals_notifications_and_dismissals_reach_every_member(lan):
    alpha, beta, gamma = [daemon.node for daemon in start_members(lan, "alpha", "beta", "gamma", **FAST)]
    seal = {"token": "abcdefghjk", "content_hash": "00", "minter": "home:ann@alpha",
            "minted_at": 1, "ceremony_kind": "totp"}
    alpha.write(alpha.home / "identity/trust/seals.json", json.dumps({"records": [seal]}))
    make_endpoint(alpha, "ann", home_subnet="home", status="offline")
    raised = alpha.kiv("subnet", "notify", "build done", env=session_of("ann"))
    notif = re.match(r"\w+:(\w{64}:\d+) ", raised.out)[1]

    wait_until(lambda: all(notif_state(node, notif) for node in (beta, gamma)), timeout=60)
    wait_until(lambda: all("abcdefghjk" in seal_tokens(node) for node in (beta, gamma)), timeout=60)
    assert gamma.kiv("notif", "dismiss", notif).out == f"DISMISSED:{notif}\n"
    wait_until(lambda: all(notif_state(node, notif) == "dismissed" for node in (alpha, beta)),
               timeout=60)


def test_an_endpoints_context_reaches_the_members_it_syncs_to(lan):
    alpha, beta = [daemon.node for daemon in start_members(lan, "alpha", "beta", **FAST)]
    add_adapter(alpha)
    endpoint(alpha, "create", "bob")
    endpoint(alpha, "role", "--id", "bob", "--overwrite", alpha.write("role", "reviewer\n"))
    # Bob syncs to the subnet here too, as when he has lived on this node before.
    beta.write(beta.home / "identity/visibility.json", json.dumps({"sync_subnets": {"bob": ["home"]}}))

    wait_until(lambda: committed(beta, "a-bob", "live-role.md") == "reviewer", timeout=60)
