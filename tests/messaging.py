"""Steps that the tests of messages share."""

import json
import re


def open_access(node):
    """Writes the empty access store that the first sender would otherwise make, with a remark."""
    store = node.home / "identity/trust/access.json"
    if not store.exists():
        node.write(store, '{"version": 2}')


def make_endpoint(node, name, **record):
    """An endpoint that is away."""
    open_access(node)
    usual = {"id": name, "started": "0", "pid": 0, "session_id": "", "state": "ready_agent"}
    return node.write(node.home / "fenery" / name / "info.json", json.dumps(usual | record)).parent


def listen(node, name):
    open_access(node)
    listener = node.start("kiv", "ready", name)
    listener.wait_for(f"READY:{name}\n")
    return listener


def collect(node, name):
    """The lines that wait for an endpoint, without their short ids."""
    return without_ids(node.kiv("ready", name, "--once").out).splitlines()


def without_ids(text):
    return re.sub(r' msg-id="[A-Z2-7]{8,}"', "", text)


def msg(sender, body):
    return f'<EVENT type="msg" from="{sender}">{body}</EVENT>'


def spool_rows(node, name):
    return node.kiv("spool-audit", name, "--json").json()


def deny(node, endpoint, sender):
    rule = {"subject": {"kind": "sender-endpoint", "id": sender}, "decision": "deny"}
    store = {"version": 2, "endpoints": [{"endpoint": endpoint, "rules": [rule]}]}
    node.write(node.home / "identity/trust/access.json", json.dumps(store))


def session_of(name):
    """The environment of a command that runs inside the endpoint's session."""
    return {"KIV_AGENT_ID": name}
