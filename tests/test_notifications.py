"""A notification's life on one node: raised, surfaced, listed and dismissed."""

import json
import re
import sqlite3
from contextlib import closing

import pytest

from adapters import add_adapter
from harnesses import bind
from messaging import make_endpoint, session_of
from subnets import advertise
from testbed import wait_until


@pytest.fixture
def notify(node):
    """Runs `kiv subnet notify` as ann, who is away and anchored in lab."""
    subnets = [{"name": "lab", "seed_hex": "ab" * 32, "epoch": 1, "created": "0"}]
    node.write(node.home / "identity/subnet.json", json.dumps({"subnets": subnets}))
    make_endpoint(node, "ann", home_subnet="lab", status="offline")

    def run(*words, issuer="ann", **options):
        return node.kiv("subnet", "notify", *words, env=session_of(issuer), **options)

    return run


def id_of(done):
    return re.match(r"\w+:(\w{64}:\d+) ", done.out)[1]


def poll(node, session="s1"):
    return node.kiv("api", "poll", "bob", "--include-deferred", "--session-id", session).out


def test_it_surfaces_is_listed_and_is_dismissed(node, daemon, notify):
    bind(node, "bob")
    raised = notify(input=" build\t\x1b[2Jdone\nsee log\n")
    first, second = id_of(raised), id_of(notify("never mind"))
    sender = f"ann@{first[:64]}"
    assert raised.out == f"NOTIFIED:{first} -> bob\n"

    assert node.kiv("notif", "dismiss", second).out == f"DISMISSED:{second}\n"
    assert node.kiv("notif", "dismiss", second, status=1).err == f"UNKNOWN_OR_DISMISSED:{second}\n"
    [event] = poll(node).splitlines()
    assert event.startswith(f'<EVENT type="notify" from="{sender}" notif_id="{first}" subnet="lab">')

    listed = node.kiv("notif", "list")
    # The sender is shown with the name of its node, which the registry gives.
    shown = f"ann@{node.run('hostname').out.strip().lower()}"
    assert [line.split("\t") for line in listed.out.splitlines()] == [
        [first, "lab", "seen:1", shown, r"build\t\u{1b}[2Jdone"],
        [second, "lab", "dismissed", shown, "never mind"],
    ]
    assert listed.err == "NOTIFS:2\n"
    assert list(node.kiv("notif", "list", "--json").json()["notifs"][0].items()) == [
        ("notif_id", first),
        ("subnet", "lab"),
        ("kind", "agent"),
        ("state", "seen:1"),
        ("from_id", sender),
        ("head", "build\t\x1b[2Jdone"),
    ]
    assert node.kiv("notif", "list", "--subnet", "other", "--json").json() == {"notifs": []}


@pytest.mark.parametrize("verb", ["bind bob --set-session-id s1", "listen bob --session-id s1"])
def test_a_pending_one_meets_the_next_session(node, daemon, notify, verb):
    toast = node.write("demo/toast", 'echo "$1" >"$0.out"')
    add_adapter(node, '[session.notif]\ncommand = "sh {adapter_dir}/toast {notif_body}"')
    raised = notify("it's late")
    assert raised.out.endswith("(no live endpoint in lab; surfaces at the next boundary)\n")

    session = node.start("kiv", "api", "--adapter", "demo", *verb.split())
    session.wait_for(f"NOTIFS_RESURFACED:bob:1\nNOTIF_COMMAND:{id_of(raised)} pid=")
    shown = toast.with_suffix(".out")
    wait_until(lambda: shown.exists() and shown.read_text() == "it's late\n")


def test_it_is_left_to_the_node_where_the_user_was_last(node, notify):
    host = "cd" * 32
    advertise(node, "lab", "far", host, last_active_ms=1)
    assert notify("hi").out.endswith(f" -> far@{host} (surfaces there via replication)\n")


def test_a_failure_to_surface_it_does_not_stop_a_bind(node, daemon, notify):
    add_adapter(node, '[session.notif]\ncommand = "/no/such/program"')
    raised = id_of(notify("hi"))
    spool = node.home / "fenery/bob/spool.db"
    spool.mkdir(parents=True)
    words = ["api", "--adapter", "demo", "bind", "bob", "--set-session-id", "s1"]
    assert "\nNOTIF_RESURFACE_SKIP:bob: deliver: " in node.kiv(*words).err
    spool.rmdir()
    assert f"\nNOTIFS_RESURFACED:bob:1\nNOTIF_COMMAND_FAIL:{raised}: " in node.kiv(*words).err
    assert poll(node).count(">hi<") == 1


def test_a_boundary_surfaces_it_once(node, daemon, notify):
    notify("hello")
    make_endpoint(node, "bob", session_id="s1")
    boundary = ["api", "boundary", "clear", "bob", "--to-session-id", "s1", "--session-id", "s1"]
    assert node.kiv(*boundary).err == "BOUNDARY:clear:bob -> s1\nNOTIFS_RESURFACED:bob:1\n"
    assert node.kiv(*boundary).err == "BOUNDARY:clear:bob -> s1\n"
    assert poll(node).count("hello") == 1


def test_ids_never_repeat(node, notify):
    script = "for i in 1 2 3 4 5 6; do kiv subnet notify hi --from ann & done; wait"
    assert len(set(node.sh(script).out.splitlines())) == 6


def test_a_shell_notifies_its_owners_subnet(node, notify):
    shell = {"type": "Shell", "owner": "ann", "adapter_name": "lamp", "status": "offline"}
    node.write(node.home / "fenery/ann/shells/lamp-0/info.json", json.dumps(shell))
    assert "in lab;" in notify("hi", issuer="lamp-0").out


def test_refusals_store_nothing(node, notify):
    make_endpoint(node, "cat", home_subnet="left")
    for words, verdict in [
        (["hi", "--from", ""], "NO_SELF: "),
        (["hi", "--target", "left"], "NO_SUBNET:left "),
        (["hi", "--from", "../fenery/ann"], "NO_ANCHOR_SUBNET: "),
        (["hi", "--from", "cat"], "ANCHOR_NOT_MEMBER:left "),
        ([], "EMPTY_BODY: "),
    ]:
        assert notify(*words, input=" \n", status=1).err.startswith(verdict)
    assert not (node.home / "identity/notifs.db").exists()


def test_rows_that_cannot_be_read_are_not_taken_for_none(node, daemon, notify):
    bind(node, "bob")
    notify("hello")
    with closing(sqlite3.connect(node.home / "identity/notifs.db")) as database:
        database.execute("ALTER TABLE notifs RENAME COLUMN body TO lost")
    assert node.kiv("notif", "list", status=1).err.startswith("NOTIF_STORE_FAIL: ")
    assert "hello" in poll(node)
