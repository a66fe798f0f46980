"""kiv endpoint list: local perches and the registries' rows, for people and as JSON."""

import json
import re
import signal

import pytest

from daemons import Daemon
from endpoints import endpoint, start_shell
from harnesses import record
from subnets import advertise, form_subnet, node_id
from testbed import is_running, wait_until

FAR = "f" * 64


def write_perch(node, path, **fields):
    name = path.split("/")[-1]
    info = {"id": name, "started": "1", "pid": 1, "session_id": "", "state": "ready_agent"}
    node.write(node.home / "fenery" / path / "info.json", json.dumps(info | fields))


@pytest.fixture
def crowded(node):
    """Has bob, offline, who is advertised as active here and on another node."""
    form_subnet(node, name="work")
    form_subnet(node, name="home")
    write_perch(node, "bob", status="offline", resources="builds\x1b[2J")
    write_perch(node, "hand", status="offline", state="worker")
    advertise(node, "work", "bob", node_id(node))
    advertise(node, "work", "bob", FAR, node_label="far\x07", resources="old")
    advertise(node, "home", "bob", FAR, epoch=2, resources="new", recent_projects=["app"])
    advertise(node, "home", "cold", FAR, status="Suspended")
    advertise(node, "home", "help", FAR, endpoint_type="worker")
    return node


def test_a_new_node_has_nothing(node):
    assert node.kiv("endpoint").out.splitlines()[1:] == ["  (no local perches)", "  Total: 0"]
    assert node.kiv("endpoint", "--json").json() == {
        "self": None,
        "subnets": [],
        "local": [],
        "unlisted": [],
    }
    refused = node.kiv("endpoint", "list", "--subnet", "x", "--json", status=2)
    assert (refused.out, refused.err) == ("", "NO_SUCH_SUBNET:x\n")


def test_the_view_groups_by_node_and_shows_no_control_characters(crowded):
    assert crowded.kiv("endpoint", "list", "--detail").out.splitlines()[1:] == [
        "  Joined subnets: work, home",
        r"  ▢ bob  -  ready_agent  OFFLINE  builds\u{1b}[2J",
        "  Total: 1",
        r"far\u{7} (ffffffff…)",
        "  Shared subnets: home, work",
        "  ■ bob  app/  -  ONLINE  new",
        "  Total: 1 (+1 suspended hidden)",
    ]
    everything = crowded.kiv("endpoint", "list", "--show-all", "--workers").out
    assert all(f" {name} " in everything for name in ("cold", "hand", "help"))
    assert "home" not in crowded.kiv("endpoint", "list", "--subnet", "work").out


def test_a_perch_overrides_only_this_nodes_row_in_json(crowded):
    listed = crowded.kiv("endpoint", "list", "--json").json()
    own, far = listed["subnets"][0]["endpoints"]
    assert (own["node"], own["status"]) == (node_id(crowded), "Offline")
    assert far == {
        "id": "bob",
        "node": FAR,
        "node_label": "far\x07",
        "status": "Active",
        "resources": "old",
    }
    assert [row["id"] for row in listed["subnets"][1]["endpoints"]] == ["bob", "cold"]
    assert [(perch["id"], perch["activity"]) for perch in listed["local"]] == [("bob", "busy")]


def test_the_caller_is_pinned_with_its_faults_and_nested_perches(node):
    fault = {"reason": "crashed", "ts": "noon", "attempts": 2}
    write_perch(node, "bob", status="offline", psyche_host_error=fault, host_error="gone")
    write_perch(node, "bob/nested/bob-w1", status="offline", state="worker")
    node.env["KIV_AGENT_ID"] = "bob"
    view = node.kiv("endpoint").out
    assert view.startswith("SELF: bob  ready_agent  ready=false alive=false")
    assert view.endswith("  Your nested perches:\n  ▢ bob-w1  -  worker  OFFLINE\n")
    pin = node.kiv("endpoint", "--json").json()["self"]
    assert (pin["psyche_host_error"], pin["host_error"]) == ("crashed (2 attempts; noon)", "gone")

    pin = node.kiv("endpoint", "--json", env={"KIV_AGENT_ID": "ghost"}).json()["self"]
    assert (pin["status"], pin["ready"], pin["alive"], pin["unbound"]) == (None, None, None, False)


def test_the_state_follows_a_hosted_session(node):
    start_shell(node, "bob")
    assert node.kiv("endpoint").out.splitlines()[1].endswith("  live_agent  ONLINE")
    endpoint(node, "stop", "bob")
    assert node.kiv("endpoint").out.splitlines()[1].endswith("  OFFLINE")


@pytest.mark.parametrize("ending", ["stopped", "killed"])
def test_a_hosted_session_is_offline_once_its_daemon_is_gone(node, ending):
    session = start_shell(node, "bob")
    if ending == "stopped":
        Daemon(node).stop()
    else:
        Daemon(node).signal(signal.SIGKILL)
        wait_until(lambda: not is_running(session), "the session to end with its terminal")
    assert node.kiv("endpoint").out.splitlines()[1].endswith("  OFFLINE")
    assert node.kiv("--json", "endpoint").json()["local"][0]["alive"] is False
    assert re.search(r"^  bob .* alive=false$", node.kiv("node").out, re.M)
    if ending == "stopped":
        assert record(node, "bob")["status"] == "online"  # The next daemon's to correct.


def test_stages_are_traced_only_on_request(node):
    assert node.kiv("endpoint").err == ""
    traced = node.kiv("endpoint", env={"KIV_PUMP_TRACE": "1"}).err
    assert "endpoint_list" in traced and "unwound" not in traced
