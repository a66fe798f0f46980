"""`kiv subnet` on one node: founding, codes, the views, leaving and removing."""

import base64
import json
import re
import socket
import time

import pytest

from daemons import Daemon
from subnets import (
    capture_admin_key,
    code_of,
    create_subnet,
    form_subnet,
    held_subnets,
    node_id,
    roster,
    start_revoke,
)

BETA, GAMMA = "ab" * 32, "ab" + "cd" * 31


def read(node, file):
    return json.loads((node.home / "identity" / file).read_text())


def list_node(node, key, label, subnet="home"):
    """Gives another node a row in the roster, and an endpoint and a label in the registry."""
    store = read(node, "roster.json")
    store["members"].append(store["members"][0] | dict(pubkey_hex=key, label=label, subnet=subnet))
    node.write(node.home / "identity/roster.json", json.dumps(store))
    path = node.home / f"identity/registry/{subnet}.json"
    registry = json.loads(path.read_text()) if path.exists() else {"by_id": {}, "node_labels": {}}
    registry["by_id"][f"on-{key[:4]}"] = [{"node": key, "status": "Offline", "epoch": 1}]
    registry["node_labels"][key] = {"label": label, "epoch": 1}
    node.write(path, json.dumps(registry))


@pytest.fixture
def member(node):
    """Holds the subnet "home", with beta and gamma."""
    form_subnet(node, mode="closed")
    list_node(node, BETA, "beta")
    list_node(node, GAMMA, "gamma")
    return node


def tombstones(node):
    return [(row["subnet"], row["pubkey_hex"]) for row in read(node, "roster.json")["tombstones"]]


def scan_qr(node, text):
    """What a QR reader makes of the half blocks in the text, printed dark on light."""
    lines = [line for line in text.split("\n") if re.fullmatch("[ ▀▄█]+", line)]
    rows = [[cell in dark for cell in line] for line in lines for dark in ("▀█", "▄█")]
    pixels = "\n".join("".join("1111" if dark else "0000" for dark in row) * 4 for row in rows)
    grey = bytes(255 * (pixel == "0") for pixel in pixels if pixel != "\n")
    path = node.dir / "code.pgm"
    path.write_bytes(b"P5 %d %d 255\n" % (len(rows[0]) * 4, len(rows) * 4) + grey)
    return node.run("zbarimg", "--quiet", "--raw", "--nodbus", path).out.strip()


def test_create_asks_for_the_mode_and_keeps_only_a_captured_key(node):
    terminal = node.terminal("kiv", "subnet", "create", "lab", rows=80, columns=200)
    terminal.wait_for("open or closed?")
    terminal.type("maybe\r CLOSED \r")
    terminal.wait_for("Type `open` or `closed`.")
    terminal.wait_for("current admin code")
    assert not held_subnets(node)
    form_subnet(node, name="meanwhile")
    admin_key = capture_admin_key(terminal)

    terminal.wait()
    assert "SUBNET CREATED: lab" in terminal.text and "--- MEMBER KEY ---" in terminal.text
    assert base64.b32encode(admin_key).decode() not in terminal.text
    assert list(held_subnets(node)) == ["meanwhile", "lab"]
    assert held_subnets(node)["lab"]["admin_seed_hex"] == admin_key.hex()
    status = node.kiv("subnet", "status", "lab", "--json").json()
    assert status["daemon_running"] and status["subnets"][0]["captured_mode"].startswith("closed")


def test_the_first_subnet_becomes_the_home_of_the_endpoints(node):
    node.kiv("ready", "bob", "--once")
    node.write(node.home / "identity/trust/access.json", "{")
    shown = create_subnet(node).text
    assert "NOW THE SYNC HOME FOR: bob" in shown
    assert "CAPTURE_FAIL: subnet 'lab' was created, but its declared mode 'open' is NOT" in shown


@pytest.mark.parametrize(
    "command, keys, verdict",
    [
        ("create lab --open", "\x1b", "CAPTURE_CANCELLED"),
        ("create lab --open", "1\r2\r3\r", "CAPTURE_PROOF_FAILED"),
        ("revoke beta", "\x1b", "REVOKE_CANCELLED:home"),
        ("revoke beta", "1\r2\r3\r", "REVOKE_ADMIN_PROOF_FAILED:home"),
    ],
)
def test_a_failed_proof_changes_nothing(member, command, keys, verdict):
    before = member.snapshot()
    terminal = member.terminal("kiv", "subnet", *command.split(), rows=80, columns=200)
    terminal.wait_for("Esc cancels")
    terminal.type(keys)
    assert verdict in terminal.wait(1).text and "otpauth" not in terminal.text
    assert member.snapshot() == before


def test_refusals_change_nothing(member):
    # The member's own identity is one of those that a prefix can match.
    prefixed = sorted(["abababab", "abcdcdcd", node_id(member)[:8]])
    matches = ", ".join(f"{prefix}…" for prefix in prefixed if prefix.startswith("ab"))
    before = member.snapshot()
    for args, status, verdict in [
        (["create", "home"], 2, "SUBNET_EXISTS:home"),
        (["create", "lab"], 2, "MODE_REQUIRED"),
        (["create", "lab", "--closed"], 1, "CAPTURE_PROOF_REQUIRES_TERMINAL"),
        (["create", "lab", "--open", "--closed"], 2, "cannot be used with"),
        (["create", "../subnet", "--open"], 1, "INVALID_SUBNET_NAME"),
        (["create", "", "--open"], 1, "INVALID_SUBNET_NAME"),
        (["join", "../subnet", "--code", "1"], 1, "INVALID_SUBNET_NAME"),
        (["join"], 2, "USAGE: a subnet name is required"),
        (["join", "home"], 0, "ALREADY_MEMBER:home"),
        *(([verb, "lab"], 2, "NO_SUCH_SUBNET:lab") for verb in ("status", "show-code", "detach")),
        (["leave", "../subnet"], 2, "NO_SUCH_SUBNET"),
        (["prune", ""], 1, "NO_MATCH:"),
        (["prune", "AB"], 1, f"AMBIGUOUS:AB — several identities match: {matches} "),
        (["prune", "alpha"], 1, "OWN_IDENTITY:alpha"),
        (["revoke", "", "alpha"], 1, "NOTHING_REVOKED"),
        (["revoke", "beta"], 1, "REVOKE_REQUIRES_ADMIN_PROOF:home"),
    ]:
        done = member.kiv("subnet", *args, status=status)
        assert verdict in done.err and not done.out, args
    for line in "create x", "show-code", "join x --code 1", "leave home", "prune b", "revoke b":
        done = member.kiv("subnet", *line.split(), root=False, status=3)
        assert done.err.startswith("ELEVATION_REQUIRED") and done.err.endswith(f"subnet {line}\n")
        assert not done.out
    assert member.snapshot() == before


def test_a_damaged_store_is_not_taken_for_an_empty_one(member):
    settings = member.write(member.home / "daemon.json", "{")
    assert "CONFIG_SAVE_FAIL" in member.kiv("subnet", "detach", "home", "--save", status=1).err
    assert settings.read_text() == "{"

    member.write(member.home / "identity/subnet.json", "{")
    before = member.snapshot()
    lines = "", "status", "status home --nodes", "create lab --open", "join lab --code 1"
    for line in *lines, "show-code", "leave home", "detach home", "revoke beta":
        done = member.kiv("subnet", *line.split(), status=1)
        assert "SUBNET_STORE_FAIL" in done.err and not done.out, line
    assert member.snapshot() == before


def test_show_code_gives_a_qr_code_that_scans(node):
    assert "NO_SUBNETS" in node.kiv("subnet", "show-code", status=2).err
    key = bytes.fromhex(form_subnet(node, name="my lab")["seed_hex"])
    before = time.time()
    done = node.kiv("subnet", "show-code")
    code, uri = done.out.split("\n")[:2]
    assert code in (code_of(key, before), code_of(key))
    assert uri.startswith(f"otpauth://totp/kiv:my%20lab?secret={base64.b32encode(key).decode()}&")
    assert scan_qr(node, done.out) == uri
    assert done.err.endswith("TOTP:my lab (elevated)\n")

    form_subnet(node, name="bad", seed_hex="a" * 39)
    assert "2 subnets (my lab, bad)" in node.kiv("subnet", "show-code", status=2).err
    assert "CORRUPT_SEED:bad" in node.kiv("subnet", "show-code", "bad", status=1).err


def test_the_code_goes_by_the_time_server(node):
    key = bytes.fromhex(form_subnet(node)["seed_hex"])
    true_time = 1_700_000_025  # 22:13:45 UTC, halfway through a step.
    with node.network(), socket.socket(type=socket.SOCK_DGRAM) as server:
        server.bind(("127.0.0.1", 1230))
        server.settimeout(10)
        env = {"KIV_NTP_SERVER": "127.0.0.1:1230", "TZ": "EAST-2"}
        shown = node.start("kiv", "subnet", "show-code", env=env)
        stamp = (true_time + 2_208_988_800).to_bytes(4, "big")
        server.sendto(bytes(40) + stamp + bytes(4), server.recvfrom(48)[1])
    assert shown.wait().out.startswith(code_of(key, true_time))
    assert "Code expires at 00:14." in shown.out


def test_status_of_a_standalone_node(node):
    bare, plain = node.kiv("subnet").out, node.kiv("subnet", "status").out
    assert plain.startswith("No subnets registered") and "daemon is NOT running on this" in plain
    assert "or kiv node start)" in plain and "node run" not in plain
    assert bare.count("\nhint: kiv subnet ") == 3 and "hint" not in plain
    assert not node.pids()


def test_status_warns_of_a_stalled_pump_while_the_daemon_runs(node):
    daemon = Daemon(node)
    daemon.configure(peer_pump=False)
    node.write(node.home / "identity/pump-heartbeat.json", str(int(time.time() - 100) * 1000))
    assert "STALLED" not in node.kiv("subnet").out
    daemon.start()
    assert re.search(r"peer pump STALLED \(1\d\ds since last tick\)", node.kiv("subnet").out)


def test_status_tables(member):
    form_subnet(member, name="old-timers", declared_seen={"mode": "open", "seen_ms": 5})
    assert member.kiv("subnet", "status").out.split("\n")[:3] == [
        f"SUBNET      NODES  ENDPOINTS  {'MODE':35}  CAPTURED HERE",
        f"home        3      2          {'closed':35}  (none — chain bottoms out open)",
        "old-timers  1      0          (none — minted before subnet modes)  (none — chain bottoms "
        "out open)",
    ]
    assert "PENDING: open (seen at unix-ms 5;" in member.kiv("subnet", "status", "old-timers").out
    assert "starts it, or kiv node start." in member.kiv("subnet", "status").out

    list_node(member, "ee" * 32, "beta")
    list_node(member, "ff" * 32, "\x1b[2J`x`")
    done = member.kiv("subnet", "status", "home", "--nodes")
    assert not done.err
    assert set(done.out.split("\n")) > {
        "SUBNET home",
        "  NODE              STATUS   ENDPOINTS [active/online]",
        "  alpha             online   [0/0]",
        "  beta (abababab…)  offline  [0/0]",
        "  gamma             offline  [0/0]",
        "  \\u{1b}[2J`x`      offline  [0/0]",
    }
    [row] = member.kiv("subnet", "status", "old-timers", "--nodes", "--json").json()["subnets"]
    assert row == {
        "name": "old-timers",
        "node_count": 1,
        "endpoint_count": 0,
        "nodes": [dict(node=node_id(member), label="alpha", active=0, total=0, online=True)],
        "pending_declared_mode": "open",
        "pending_seen_ms": 5,
    }

    access = member.write(member.home / "identity/trust/access.json", "{")
    done = member.kiv("subnet", "status", status=1)
    assert done.out.split("\n")[1].endswith("  (unknown — the access store could not be read)")
    assert done.err.startswith(f"ACCESS_DEGRADED: access store unreadable at {access}: ")
    assert access.read_text() == "{"


def test_detach_lasts_past_a_restart_only_when_saved(member):
    def startup_default():
        return json.loads((member.home / "daemon.json").read_text()).get("detached_subnets", [])

    assert member.kiv("subnet", "detach", "home", root=False).err.startswith("DETACHED:home")
    assert read(member, "attachment.json")["detached"] == ["home"] and not startup_default()
    done = member.kiv("subnet", "detach", "home", "--save")
    assert done.err == "NO_EDGE:home (already detached)\nSAVED:home startup default = detached\n"
    assert startup_default() == ["home"]
    assert member.kiv("subnet", "attach", "home", "--save").err.startswith("ATTACHED:home")
    assert not startup_default()


def test_prune_and_leave(member):
    form_subnet(member, name="lab")
    list_node(member, BETA, "beta", "lab")
    pruned = member.kiv("subnet", "prune", "BETA").err
    assert pruned.startswith("PRUNED:abababab… (2 roster tombstone(s) [home, lab], 4 registry row")
    assert BETA not in str(read(member, "registry/home.json"))

    member.kiv("subnet", "detach", "home")
    assert "LEFT:home (seed removed, 3 roster" in member.kiv("subnet", "leave", "home").err
    assert list(held_subnets(member)) == ["lab"] and not roster(member)
    assert tombstones(member) == [("lab", BETA)]
    assert not read(member, "attachment.json").get("detached")
    assert not (member.home / "identity/registry/home.json").exists()


def test_revokes_share_one_rotation_and_one_admin_key(member):
    seeds = held_subnets(member)["home"]
    first = start_revoke(member, "nobody", "beta", BETA)
    rival = start_revoke(member, "gamma")
    next_key = capture_admin_key(first)
    assert "REVOKED:1 node(s); rotation of BOTH seeds scheduled for [home]" in first.wait().text
    capture_admin_key(rival)
    assert "parked a different admin key" in rival.wait(1).text
    assert tombstones(member) == [("home", BETA)] and held_subnets(member)["home"] == seeds
    deadline_ms = read(member, "rotation-pending.json")["subnets"]["home"]["deadline_ms"]
    assert 3500 < deadline_ms / 1000 - time.time() <= 3600

    forced = start_revoke(member, "gamma", "--force-rotate-seed")
    list_node(member, "ee" * 32, "joined-meanwhile")
    assert capture_admin_key(forced) == next_key
    assert "rotated NOW for [home]" in forced.wait().text
    rotated = held_subnets(member)["home"]
    assert (rotated["epoch"], rotated["prev_seed_hex"]) == (2, seeds["seed_hex"])
    assert rotated["admin_seed_hex"] == next_key.hex()
    assert not read(member, "rotation-pending.json")["subnets"]
    assert "ee" * 32 in roster(member) and ("home", GAMMA) in tombstones(member)


def test_a_forced_revoke_that_rotates_nothing_fails(member):
    list_node(member, "ee" * 32, "stray", "gone")
    said = member.kiv("subnet", "revoke", "stray", "--force-rotate-seed", status=1).err
    assert "REVOKE_NO_ADMIN_KEY:gone" in said and "NOT rotated for [gone]" in said
    assert "rotated NOW" not in said
