"""What hooks report and ask about a session: boundaries, its end, logs, hints and identity."""

import json

from adapters import add_adapter
from harnesses import io_events, record
from messaging import make_endpoint


def test_a_boundary_rebinds_the_endpoint(node, api):
    perch = node.home / "fenery/bob"
    node.write(perch / "nested/bob-psyche/psyche-custody.json", '{"session_id": "mind"}')
    assert api("boundary clear bob --to-session-id=", status=1).err.startswith("USAGE: ")
    squat = api("boundary clear bob --to-session-id mind", status=1)
    assert squat.err.startswith("PSYCHE_CUSTODY_SQUAT:bob ")
    api("boundary clear bob --to-session-id s1")
    assert not (perch / ".echo-edge").exists()

    api("session-end bob")
    assert api("boundary compact bob --to-session-id s2").err == "BOUNDARY:compact:bob -> s2\n"
    api("boundary clear bob --to-session-id s3 --session-id s2")
    assert record(node, "bob")["session_id"] == "s3"
    assert [event["kind"] for event in io_events(node, "bob", "s3")] == ["boot", "compact", "clear"]
    assert (perch / ".boundary-echo").read_text() == "s1"
    assert (perch / ".echo-edge").exists() and (perch / "ready").exists()


def test_only_the_engine_room_carries_its_empowerment_over(node, api):
    held = node.write(node.home / "sessions/s1/empowerments.json", '{"subnets": ["a", "b"]}')
    make_endpoint(node, "engine-room", session_id="s1")
    assert "EMPOWER" not in api("boundary clear bob --to-session-id b2").err
    carried = api("boundary clear engine-room --to-session-id s2")
    assert carried.err.startswith("EMPOWER_CARRIED:engine-room s1 -> s2 (a,b)\n")
    assert not held.exists()

    node.write(node.home / "sessions/s3", "in the way")
    dropped = api("boundary clear engine-room --to-session-id s3 --session-id s2")
    assert dropped.err.startswith("EMPOWER_CARRY_DROPPED:engine-room ")


def test_a_session_ends_softly_and_live_workers_prevent_erasing(node, api):
    perch = node.home / "fenery/bob"
    assert api("session-end bob").err == "SESSION_END:bob (soft; spool + history preserved)\n"
    assert record(node, "bob") and not (perch / "ready").exists()

    api("worker-start bob")
    assert api("session-end bob --erase", status=1).err == (
        "CASCADE_GUARD:bob hosts 1 live child perch(es) — soft-cleaned, not erased:\n"
        f"  {perch}/nested/bob-w1\n"
    )
    api("worker-stop bob-w1")
    node.write(node.home / "info.json", json.dumps(record(node, "bob")))
    assert api("session-end .. --erase", status=1).err.startswith("INVALID_ID:")
    assert api("session-end bob --erase").err == "SESSION_END:bob (erased)\n"
    assert not perch.exists()


def test_logs_take_one_record_to_a_line(node, api):
    assert api("history-log bob", input="  text\n\n").err == "HISTORY_LOGGED:bob:7\n"
    entry = {"role": "tool", "tool": {"name": "edit", "arg": "a\nb"}}
    assert api("digest-entry bob", input=json.dumps(entry, indent=1)).err.startswith("DIGEST_ENTRY_")
    for verb, text, verdict in [
        ("history-log", " \n", "EMPTY_RECORD: "),
        ("digest-entry", " \n", "EMPTY_RECORD: "),
        ("digest-entry", '{"role": "Agent"}', "BAD_DIGEST_RECORD:bob: "),
        ("digest-entry", '{"role": "tool"}', "BAD_DIGEST_RECORD:bob: "),
        ("digest-entry", '{"role": "agent"}\n{"role": "agent"}', "BAD_DIGEST_RECORD:bob: "),
    ]:
        assert api(f"{verb} bob", input=text, status=1).err.startswith(verdict)
    perch = node.home / "fenery/bob"
    assert (perch / "history.log").read_text() == "  text\n"
    assert [json.loads(line) for line in (perch / "digest.log").read_text().splitlines()] == [entry]


def test_presence_is_replaced_whole(node, api):
    file = node.write(node.home / "presence.json", "old")
    with file.open() as reader:
        assert api("presence bob").err == "PRESENCE:bob\n"
        assert reader.read() == "old"
    assert file.read_text().startswith('{"last_active_endpoint":"bob","ts":"1')


def test_who_drives_an_endpoint(node, api):
    info = api("endpoint-info").json()
    keys = "id endpoint_type adapter local_node attached_node controlled project cwd subnets activity"
    assert list(info) == keys.split()
    assert (info["id"], info["attached_node"], info["subnets"]) == ("bob", None, [])
    assert api("driven-by bob").out == "DRIVEN_BY:bob:-\n"
    assert api("endpoint-info ../fenery/bob", status=1).err.startswith("NO_ENDPOINT:")

    here, far, stranger = info["local_node"], "B" * 64, "c" * 64
    labels = {"node_labels": {far.lower(): {"label": "laptop", "epoch": 1}}}
    node.write(node.home / "identity/registry/lab.json", json.dumps(labels))
    for fields, attached in [
        ({"controlled": True}, here),
        ({"driven_by": here["key"]}, here),
        ({"driven_by": far}, {"label": "laptop", "key": far}),
        ({"driven_by": stranger}, {"label": None, "key": stranger}),
    ]:
        make_endpoint(node, "ann", session_id="a1", **fields)
        assert api("endpoint-info ann").json()["attached_node"] == attached
    assert api("driven-by ann --session-id a1").out == f"DRIVEN_BY:ann:{stranger}\n"


def test_a_manifest_gives_capabilities_and_each_hint_once_a_session(node, api):
    for verb in ["capability", "hint --session s1"]:
        assert api(verb, status=1).err.startswith("NO_MANIFEST: ")
    hints = "".join(f'[[hints]]\nkeywords = ["ship"]\ntext = "{text}"\n' for text in "ab")
    add_adapter(node, f'hostable_types = ["LiveAgent", "Worker"]\n{hints}')
    assert api("--adapter demo capability").out == "LiveAgent\nWorker\n"

    for session, message, text in [
        ("s1", "hold on", None),
        ("s1", "SHIP it", "a"),
        ("s1", "ship", "b"),
        ("s1", "ship", None),
        ("s2", "ship", "a"),
    ]:
        line = f'keyword hint for KIV adapter demo: "ship"-->{text}\n' if text else ""
        assert api(f"--adapter demo hint --session {session}", input=message).out == line
