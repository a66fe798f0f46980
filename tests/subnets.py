"""Makes nodes members of one subnet without a pairing, by writing what a pairing would leave."""

import base64
import hmac
import json
import re
import secrets
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from daemons import Daemon
from testbed.wire import Wire


def node_id(node):
    """The node's public key in hex. A node that has no key yet is given one."""
    path = node.home / "identity/node.key"
    if not path.exists():
        node.write(path, secrets.token_hex(32))
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(path.read_text()))
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


def form_subnet(*nodes, name="home", **fields):
    """Call it before their daemons start. Returns the record, to which `fields` are added.

    The rosters hold no addresses: nodes on one `lan` find each other by id.
    """
    seeds = {"seed_hex": secrets.token_hex(20), "admin_seed_hex": secrets.token_hex(20)}
    record = {"name": name, **seeds, "epoch": 1, "created": "1"} | fields
    blank = {"subnet": name, "machine_id": "", "last_seen": "1", "lease_epoch": 0}
    rows = [{"pubkey_hex": node_id(node), "label": node.name, **blank} for node in nodes]
    for node in nodes:
        _append(node, "subnet.json", "subnets", [record])
        _append(node, "roster.json", "members", rows)
    return record


def start_subnet(lan, *names, **fields):
    """New nodes on the `lan`, members of one subnet and running. Returns their daemons."""
    nodes = [lan.add(name) for name in names]
    form_subnet(*nodes, **fields)
    return [Daemon(node).start() for node in nodes]


def start_members(lan, *names, running=None, **settings):
    """Like start_subnet, with `settings` in each daemon.json; only those in `running` start."""
    nodes = [lan.add(name) for name in names]
    form_subnet(*nodes)
    daemons = [Daemon(node) for node in nodes]
    for daemon in daemons:
        daemon.configure(**settings)
        if running is None or daemon.node.name in running:
            daemon.start()
    return daemons


def roster(node, subnet="home"):
    """The rows that the node holds, by node id."""
    rows = _load(node, "roster.json").get("members", [])
    return {row["pubkey_hex"]: row for row in rows if row["subnet"] == subnet}


def held_subnets(node):
    """The node's subnet records, by name."""
    return {record["name"]: record for record in _load(node, "subnet.json").get("subnets", [])}


def pairing_code(node, subnet="home", seed="seed_hex"):
    """What an authenticator app shows just now. For the admins' code, pass "admin_seed_hex"."""
    return code_of(bytes.fromhex(held_subnets(node)[subnet][seed]))


def code_of(key, at=None):
    step = int(at or time.time()) // 30
    digest = hmac.digest(key, step.to_bytes(8, "big"), "sha1")
    at = digest[-1] & 0xF
    return f"{(int.from_bytes(digest[at : at + 4], 'big') & 0x7FFFFFFF) % 10**6:06}"


def advertise(node, subnet, name, host, **fields):
    """Puts a row of the node id `host` in the node's registry snapshot, with no daemon."""
    file = f"registry/{subnet}.json"
    snapshot = _load(node, file) or {"by_id": {}}
    row = {"node": host, "status": "Active", "epoch": 1} | fields
    snapshot["by_id"].setdefault(name, []).append(row)
    node.write(node.home / "identity" / file, json.dumps(snapshot))


def capture_admin_key(terminal):
    """Scans the admin key off the screen, as an authenticator would, and proves it. Returns it."""
    terminal.wait_for("current admin code")
    key = base64.b32decode(re.findall(rb"secret=(\w+)", bytes(terminal.raw))[-1])
    terminal.type(code_of(key) + "\r")
    return key


def create_subnet(node, name="lab", mode="--open"):
    """As the operator does it, which starts the daemon. Returns the finished terminal."""
    terminal = node.terminal("kiv", "subnet", "create", name, mode, rows=80, columns=200)
    capture_admin_key(terminal)
    return terminal.wait()


def start_revoke(node, *args, subnet="home"):
    """Runs `kiv subnet revoke` up to where it shows the next admin key. Returns the terminal."""
    terminal = node.terminal("kiv", "subnet", "revoke", *args, rows=80, columns=200)
    terminal.wait_for(f"current ADMIN code for '{subnet}'")
    terminal.type(pairing_code(node, subnet, "admin_seed_hex") + "\r")
    terminal.wait_for("current admin code")
    return terminal


def net_status(daemon):
    with Wire(daemon.connect()) as broker:
        return broker.call("net-status", "net-status-reply")


def _load(node, file):
    path = node.home / "identity" / file
    return json.loads(path.read_text()) if path.exists() else {}


def _append(node, file, member, items):
    store = _load(node, file)
    store[member] = store.get(member, []) + items
    node.write(node.home / "identity" / file, json.dumps(store))
