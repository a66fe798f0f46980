"""The endpoint verbs that work on the state home alone."""

import json

from adapters import add_adapter
from endpoints import endpoint
from harnesses import record
from messaging import deny, make_endpoint, session_of
from subnets import form_subnet


def test_refusals_change_nothing(node):
    add_adapter(node)
    add_adapter(node, name="other")
    make_endpoint(node, "bob")
    node.kiv("endpoint", "stop", "nobody", status=1)  # Its verdict makes the node's key.
    before = node.snapshot()
    for line, status, verdict in [
        ("create a@b", 2, "INVALID_ID:a@b: "),
        ("create engine-room", 2, "ENDPOINT_CREATE_RESERVED_ID:"),
        ("create bob-w1", 2, "ENDPOINT_CREATE_RESERVED_ID:"),
        ("create bob", 2, "ENDPOINT_EXISTS:bob"),
        ("create eve", 2, "ADAPTER_UNDECIDED:eve: name one with --adapter — this node has: demo, "),
        ("create eve --adapter gone", 1, "ENDPOINT_RUN_ADAPTER_UNREGISTERED:gone"),
        ("create eve --adapter demo --cwd nowhere", 2, "INVALID_CWD:eve"),
        ("create eve --adapter demo --subnet work", 2, "ENDPOINT_RUN_NOT_MEMBER:eve"),
        ("start eve", 2, "NO_SUCH_ENDPOINT:eve: endpoint start works"),
        ("start bob --adapter demo --cwd nowhere", 2, "INVALID_CWD:bob"),
        ("resume bob", 2, "NO_SESSION_TO_RESUME:bob"),
        ("auto-start eve", 2, "NO_SUCH_ENDPOINT:eve"),
        ("auto-start engine-room", 2, "ENDPOINT_AUTOSTART_RESERVED_ID:"),
        ("stop eve", 1, "NO_SUCH_ENDPOINT:eve: nothing by that id exists on "),
        ("wake eve", 1, "NO_ENDPOINT:eve: no instance in any visible subnet"),
        ("shutdown", 1, "NO_SELF: "),
        ("shutdown bob@box", 1, "LOCAL_ONLY:bob@box"),
        ("shutdown eve", 1, "SHUTDOWN_FAIL:eve: this endpoint is not hosted on this node"),
        ("rename bob a:b", 2, "ERROR: invalid new id: "),
        ("rename bob eve-psyche", 2, "ENDPOINT_RENAME_RESERVED_ID:"),
        ("fork bob a:b --subnet work", 2, "BAD_FORK:bob -> a:b: invalid new id"),
        ("fork bob bob --subnet work", 1, "BAD_FORK:bob -> bob: "),
        ("fork bob eve --subnet work", 1, "NO_SUBNET:work"),
        ("purge eve --force", 2, "NO_SUCH_ENDPOINT:eve"),
        ("purge bob", 1, "PURGE 'bob' and ALL its records"),
        ("description", 1, "NO_SELF: "),
        ("description show eve", 1, "NO_ENDPOINT:eve"),
        ("role --id engine-room --overwrite nothing", 1, "ROLE_IMMUTABLE:"),
        ("role --id bob --overwrite nothing", 1, "ROLE_FAIL:bob: read nothing: "),
        ("engine-room work --adapter demo", 1, "CEREMONY_UNJOINED: "),
    ]:
        assert endpoint(node, *line.split(), status=status, input="Yes\n").startswith(verdict), line
    for path in "..", "", str(node.dir):
        for verb, *rest in map(
            str.split, ["purge --force --yes", "stop", "rename eve", "shutdown", "suspend", "wake"]
        ):
            assert endpoint(node, verb, path, *rest, status=2).startswith("INVALID_ID:")
        assert endpoint(node, "description", "set", "x", "--id", path, status=2)
    assert node.kiv("go", "eve", status=2).err.startswith("NO_SUCH_ENDPOINT:eve: nothing here")
    assert node.kiv("go", "bob", status=2).err.startswith("ADAPTER_UNDECIDED:bob")
    assert node.snapshot() == before


def test_the_anchor_is_never_guessed(node):
    assert endpoint(node, "create", "ann", status=2) == (
        "NO_HARNESS_ADAPTER:ann: this node has no registered harness adapter to run a session under "
        "(kiv adapter list; kiv adapter add <path> registers one from its folder)\n")
    add_adapter(node)
    form_subnet(node, name="home")
    endpoint(node, "create", "ann")
    form_subnet(node, name="work")
    endpoint(node, "create", "bob", "--subnet", "work")
    assert "holds 2 subnets (work, home)" in endpoint(node, "create", "eve", status=1)

    for answer, verdict in ("No", "MULTI_SUBNET_HOME:eve: cancelled"), ("", "ENDPOINT_CREATED:eve"):
        terminal = node.terminal("kiv", "endpoint", "create", "eve")
        terminal.wait_for("home    = work\nOk to proceed? [Y/n]")
        terminal.type(f"{answer}\r")
        terminal.wait_for(verdict)
    anchors = [record(node, name)["home_subnet"] for name in ("ann", "bob", "eve")]
    assert anchors == ["home", "work", "work"]


def furnished_bob(node):
    """An endpoint with something under its id in every store."""
    add_adapter(node)
    form_subnet(node)
    endpoint(node, "create", "bob")
    endpoint(node, "auto-start", "bob")
    endpoint(node, "role", "--id", "bob", "--overwrite", node.write("role", "reviewer\n\n"))
    deny(node, "bob", "amy")


def role(node, name):
    return node.kiv("--json", "endpoint", "role", "--id", name).json()["role"]


def stores_naming(node, name):
    stores = ["daemon.json", "identity/visibility.json", "identity/trust/access.json"]
    return [store for store in stores if f'"{name}"' in (node.home / store).read_text()]


def test_rename_moves_everything_under_the_id(node):
    furnished_bob(node)
    assert endpoint(node, "rename", "bob", "eve") == "renamed bob -> eve (1 perch(es))\n"
    assert (role(node, "bob"), role(node, "eve")) == (None, "reviewer")
    assert (len(stores_naming(node, "bob")), len(stores_naming(node, "eve"))) == (0, 3)
    make_endpoint(node, "amy")
    assert "REFUSED:eve" in node.kiv("send", "eve", input="hi", env=session_of("amy"), status=1).err


def test_a_rename_that_fails_halfway_can_be_finished(node):
    furnished_bob(node)
    lock = node.home / "daemon.json.lock"
    lock.unlink()
    lock.mkdir()
    assert "\nrecover: rerun" in endpoint(node, "rename", "bob", "eve", status=1)
    lock.rmdir()
    assert endpoint(node, "rename", "bob", "eve").endswith("(context only; no perch)\n")
    assert role(node, "eve") == "reviewer" and not stores_naming(node, "bob")


def test_purge_leaves_nothing_under_the_id(node):
    furnished_bob(node)
    own = endpoint(node, "purge", "bob", "--yes", env={"KIV_ENDPOINT_ID": "bob"}, status=2)
    assert "own running endpoint" in own
    assert endpoint(node, "purge", "bob", "--yes") == "PURGED:bob\n"
    assert role(node, "bob") is None and not stores_naming(node, "bob")
    assert endpoint(node, "purge", "bob", "--yes", status=2).startswith("NO_SUCH_ENDPOINT:bob")

    deny(node, "bob", "amy")
    assert endpoint(node, "purge", "bob", "--yes") == "PURGED:bob\n"


def test_a_fork_can_take_the_place_of_its_source(node):
    furnished_bob(node)
    assert endpoint(node, "fork", "bob", "eve", "--subnet", "home", "--delete-source") == (
        "SOURCE_DELETED:bob\nFORKED:bob -> eve (home=home, copied-then-independent)\n"
    )
    assert (role(node, "bob"), role(node, "eve")) == (None, "reviewer")
    assert not (node.home / "fenery/bob").exists()
    assert "daemon.json" not in stores_naming(node, "bob")

    node_key = "ab" * 32
    row = {"node": node_key, "status": "Active", "epoch": 1}
    node.write(node.home / "identity/registry/home.json", json.dumps({"by_id": {"far": [row]}}))
    assert endpoint(node, "fork", "eve", "far", "--subnet", "home", status=1) == (
        f"TAKEN:far — already exists in subnet 'home' on node(s): {node_key}\n"
    )


def test_gc_reaps_only_what_is_plainly_left_over(node):
    make_endpoint(node, "bob")
    fenery = node.home / "fenery"
    node.write(fenery / "left/ready", "")
    node.write(fenery / "mail/spool.db", "")
    report = node.kiv("endpoint", "gc").out
    assert f"\n       RESIDUE-REAPABLE         {'left':26} {fenery}/left\n" in report
    assert "\n         remedy: holds queued mail — read it with `kiv ready <id>`" in report
    assert "3 perch dir(s) — 1 occupied, 1 reapable, 1 refused (spool), 0 refused" in report

    entries = node.kiv("--json", "endpoint", "gc", "--reap").json()["entries"]
    assert [(entry["class"], entry["reaped"]) for entry in entries] == [
        ("OCCUPIED-RECORD", False),
        ("RESIDUE-REAPABLE", True),
        ("RESIDUE-WITH-SPOOL", False),
    ]
    assert sorted(path.name for path in fenery.iterdir()) == ["bob", "mail"]


def test_description_and_whoami(node):
    assert node.kiv("--json", "whoami", status=1).json() == {"id": None}
    assert node.kiv("whoami", status=1).err == (
        "NO_PERCH: this session owns no endpoint on this node — commands run in a session that "
        "kiv hosts speak as its endpoint: `kiv go <id>` takes you into one (`kiv endpoint list` "
        "names them, and `kiv endpoint create <id>` makes one)\n")
    assert node.kiv("whoami", env=session_of("eve")).out.startswith("SELF: eve  (no local perch)")
    make_endpoint(node, "bob", status="unbound")
    node.env |= session_of("bob")

    endpoint(node, "description", "set", " \x1b[2Jreviews ")
    assert node.kiv("endpoint", "description").out == "\\u{1b}[2Jreviews\n"
    assert "ready=false alive=false  UNBOUND  — \\u{1b}[2Jreviews" in node.kiv("whoami").out
    assert node.kiv("--json", "whoami").json()["description"] == "\x1b[2Jreviews"
    assert endpoint(node, "description", "set", " ").startswith("DESCRIPTION_CLEARED:bob")
    assert node.kiv("--json", "endpoint", "description").json()["description"] is None


def test_only_an_elevated_person_resets_the_engine_room(node):
    form_subnet(node)
    bind = ["engine-room", "home", "--adapter", "demo"]
    purge = ["purge", "engine-room", "--yes"]
    assert endpoint(node, *bind, status=1).startswith("CEREMONY_ADAPTER_UNKNOWN: ")
    add_adapter(node)
    assert "$KIV_AGENT_ID is set" in endpoint(node, *bind, env=session_of("bob"), status=2)
    assert endpoint(node, *bind, root=False).startswith("ENGINE_ROOM_CREATED: ")
    for command in bind, purge:
        assert "needs an elevated shell" in endpoint(node, *command, root=False, status=2)
    # A record that cannot be read is no first one, and is left as it is.
    record = node.home / "identity/trust/engine-room.json"
    whole = record.read_text()
    record.write_text(whole[: len(whole) // 2])
    said = endpoint(node, *bind, root=False, status=2)
    damaged = f"ERROR: an engine-room record already exists, though {record} cannot be read (EOF "
    assert said.startswith(damaged)
    assert "needs an elevated shell" in said and record.read_text() == whole[: len(whole) // 2]
    assert endpoint(node, *bind).startswith("ENGINE_ROOM_RESET: ")
    record.write_text(whole)
    assert endpoint(node, *bind).startswith("ENGINE_ROOM_RESET: ")
    assert endpoint(node, *purge).startswith("RESET:engine-room")
    assert not (node.home / "identity/trust/engine-room.json").exists()


def test_a_damaged_record_is_named_and_nothing_writes_over_it(node):
    add_adapter(node)
    perch = make_endpoint(node, "bob", adapter="demo", cwd="/usr")
    whole = (perch / "info.json").read_text()
    for damaged in [whole[: len(whole) // 2], whole.replace('"state"', '"state":')]:
        node.write(perch / "info.json", damaged)
        named = f"{perch / 'info.json'} cannot be read ("
        aside = ") and is left as it is: move it aside to make the endpoint's record anew\n"

        listed = node.kiv("endpoint", "list")
        assert "CORRUPT" in listed.out
        assert listed.err.startswith(f"INFO_UNREADABLE: {named}") and listed.err.endswith(aside)
        for words, verdict in [("ready bob", "READY_FAIL:bob: "),
                               ("endpoint start bob", "ENDPOINT_START_FAIL:bob: ")]:
            refused = node.kiv(*words.split(), status=1).err.splitlines(keepends=True)[-1]
            assert refused.startswith(verdict + named) and refused.endswith(aside)
        assert (perch / "info.json").read_text() == damaged
