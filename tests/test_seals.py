"""Seals minted at a controller's terminal, and read back anywhere."""

import base64
import json
import re

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from daemons import Daemon
from messaging import make_endpoint, session_of
from remotes import listed
from subnets import form_subnet, node_id, pairing_code, start_members
from testbed import wait_until
from testbed.wire import BrokerClient
from adapters import add_adapter
from endpoints import BASH_ADAPTER, ask_shell

SHELL = "PS1='ready> ' exec sh"


def host(node, daemon, name="bob"):
    """A session of the endpoint, with a controller at a terminal."""
    make_endpoint(node, name, status="online", controllable=True, home_subnet="home")
    with BrokerClient(daemon.connect()) as client:
        client.spawn("sh", "-c", SHELL, endpoint=name, cwd=str(node.dir))
    window = node.terminal("kiv", "rc", name, columns=120)
    window.wait_for("ready>")
    return window


def approve(window, code, showing="seal ceremony"):
    window.wait_for(showing)
    window.type(code + "\r")


def ledger(node, name="seal-ceremony-gate.json"):
    path = node.home / "identity/trust" / name
    return json.loads(path.read_text()) if path.exists() else None


def backed_off(node, gate):
    """Makes the last wrong code the fifth, so that the gate stays shut for some seconds."""
    path = node.home / "identity/trust" / gate
    path.write_text(json.dumps(json.loads(path.read_text()) | {"failures": 5}))


@pytest.fixture
def home_daemon(node):
    form_subnet(node)
    return Daemon(node).start()


def test_a_statement_is_sealed_at_the_controller_and_verified(node, home_daemon):
    window = host(node, home_daemon)
    minting = node.start("kiv", "seal", "mint", "--minter", "bob", "--from-shortform")
    minting.write("  I approve the release\n")
    minting.close_input()
    approve(window, "000000")
    window.wait_for("wrong code (1 counted)")
    assert ledger(node)["failures"] == 1
    # The ceremony waits for another answer; this one comes after the back-off has passed.
    node.write(node.home / "identity/trust/seal-ceremony-gate.json",
               json.dumps({"failures": 1, "last_failure_ms": 1}))
    window.type(pairing_code(node) + "\r")
    minting.wait(0)
    token = minting.out.strip()
    results = (node.home / "fenery/bob/dispatch-results.jsonl").read_text().splitlines()
    assert [json.loads(line)["status"] for line in results] == ["seal_minted"]
    assert ledger(node) == {"failures": 0, "last_failure_ms": 0}

    for content, verdict, status in [
        ("I approve the release", "SEAL_BOUND:", 0),
        ("\n I approve the release \n\n", "SEAL_BOUND:", 0),
        ("I approve the release!", "SEAL_NOT_BOUND:", 1),
    ]:
        done = node.kiv("api", "seal", "verify", token, input=content, status=status)
        assert done.out.startswith(verdict + token) and "minter: home:bob@" in done.out
    empty = node.kiv("api", "seal", "verify", token, input="", status=1)
    assert empty.err.startswith("SEAL_VERIFY_NO_CONTENT: ")
    described = node.kiv("api", "seal", "describe", token).out
    assert f"token: {token}\n" in described and "ceremony_kind: totp\n" in described


def provision_engine_room(node):
    node.kiv("adapter", "add", BASH_ADAPTER)
    room = {"home_subnet": "home", "adapter": "bash", "advertise_to": [], "provisioned_ms": 1}
    node.write(node.home / "identity/trust/engine-room.json", json.dumps(room))


def bring_up(daemon, endpoint="engine-room", **request):
    with BrokerClient(daemon.connect()) as client:
        return client.call("bring-up", "brought-up", endpoint=endpoint, **request)


def test_the_engine_room_opens_only_to_a_code_of_its_home_subnet(node, home_daemon):
    assert "'bob' is brought up with `kiv go`" in bring_up(home_daemon, endpoint="bob")["detail"]
    assert "this node has no engine room" in bring_up(home_daemon, code="000000")["detail"]
    room = {"home_subnet": "home", "adapter": "bash", "advertise_to": [], "provisioned_ms": 1}
    node.write(node.home / "identity/trust/engine-room.json", json.dumps(room))
    unregistered = bring_up(home_daemon, code="000000")["detail"]
    assert "adapter (bash) is not registered here" in unregistered
    assert ledger(node, "engine-room-gate.json") is None

    provision_engine_room(node)
    refused = bring_up(home_daemon)
    assert refused["outcome"] == "refused" and "none was presented" in refused["detail"]
    assert ledger(node, "engine-room-gate.json") is None

    wrong = node.kiv("rc", "engine-room", "--code", "000000", status=1).err
    assert "that was not one (attempt 1)" in wrong
    assert "engine-room-code-refused" in home_daemon.log

    node.write(node.home / "identity/trust/engine-room-gate.json", json.dumps(
        {"failures": 3, "last_failure_ms": 1}))
    bring_up(home_daemon, code="000000")
    home_daemon.wait_for("ENGINE_ROOM_BRINGUP_BRUTE_FORCE:home: 4 wrong bring-up codes")
    wait_until(lambda: "4 wrong bring-up codes" in node.kiv("notif", "list").out)

    node.write(node.home / "identity/trust/engine-room-gate.json", "{}")
    window = node.terminal("kiv", "rc", "engine-room", "--code", pairing_code(node), columns=120)
    # The room's first repaint may clear the line from the screen, but not from what was written.
    wait_until(lambda: b"the engine room is up." in bytes(window.raw))
    session = json.loads((node.home / "fenery/engine-room/info.json").read_text())
    assert session["home_subnet"] == "home"
    assert ask_shell(window, "$KIV_ENDPOINT_ID") == "engine-room"

    with BrokerClient(home_daemon.connect()) as client:
        live = [s for s in client.sessions() if s["endpoint"] == "engine-room"][0]["session_id"]
        for code, decision in (None, "engine-room-no-code"), ("000000", "engine-room-code-refused"):
            request = {"code": code} if code else {}
            reply = client.subscribe(live, "take", **request)
            assert "busy_controlled" in json.dumps(reply)
            home_daemon.wait_for(f"decision={decision}")
    # So does taking them with `kiv rc`, while wrong codes keep the gate shut.
    backed_off(node, "engine-room-gate.json")
    refused = node.terminal("kiv", "rc", "engine-room", "--take", "--code", pairing_code(node))
    refused.wait(1)
    assert b"not attached to 'engine-room': too many wrong bring-up codes" in bytes(refused.raw)
    home_daemon.wait_for("decision=engine-room-throttled")
    assert ledger(node, "engine-room-gate.json")["failures"] == 5


def test_a_sealed_send_arrives_sealed_and_a_closed_node_refuses_peers(lan):
    daemons = start_members(lan, "alpha", "beta", notif_pump_period_ms=500)
    alpha, beta = (daemon.node for daemon in daemons)
    window = host(alpha, daemons[0])
    alpha.write(alpha.home / "identity/advertise-now", "")
    carol = beta.start("kiv", "ready", "carol")
    wait_until(lambda: listed(alpha, "carol"))

    sending = alpha.start("kiv", "send", "carol", "--seal", env=session_of("bob"))
    sending.write("ship it\n")
    sending.close_input()
    approve(window, pairing_code(alpha), showing="to 'carol'")
    sending.wait(0)
    assert sending.err.startswith("SENT(WAN):carol@") and "seal=" not in sending.err
    token = carol.wait_for(re.compile(r'seal="(\w+)"'))[1]
    assert "ship it" in carol.out
    verified = lambda: beta.kiv("api", "seal", "verify", token, input="ship it", status=None)
    assert wait_until(lambda: verified().out.startswith(f"SEAL_BOUND:{token}"), timeout=60)

    refused = alpha.kiv("send", "carol", "--subnet", "home", input="x", status=2)
    assert "--seal" in refused.err
    provision_engine_room(alpha)
    make_endpoint(alpha, "engine-room", session_id="s1")
    ann = alpha.start("kiv", "ready", "ann")
    wait_until(lambda: listed(beta, "ann"))
    assert "SENT(WAN):ann@" in beta.kiv("send", "ann", input="before").err
    closed = alpha.kiv("api", "access-node-mode", "closed", "engine-room", "--session-id", "s1")
    assert closed.out == "this node's default posture is now closed\n"
    after = beta.kiv("send", "ann", input="after", status=1)
    assert after.err.startswith("WAN_REFUSED:ann@")
    ann.wait_for("before")
    assert "after" not in ann.out


def empower(node, code, status=1):
    proof = ["--session-id", "s1"]
    return node.kiv("api", "empower", "home", "engine-room", "--admin-code", code, *proof,
                    status=status)


def test_the_admin_code_empowers_the_engine_room_and_guesses_are_slowed(node, home_daemon):
    provision_engine_room(node)
    make_endpoint(node, "engine-room", session_id="s1")
    gate = "engine-room-empower-gate.json"

    wrong = "EMPOWER_REFUSED:home — that is not this subnet's current admin code (attempt 1)."
    assert wrong in empower(node, "000000").err
    backed_off(node, gate)
    admin = pairing_code(node, seed="admin_seed_hex")
    assert "\nEMPOWER_THROTTLED: too many wrong admin codes" in empower(node, admin).err
    assert ledger(node, gate)["failures"] == 5

    node.write(node.home / "identity/trust" / gate, json.dumps({"failures": 3, "last_failure_ms": 1}))
    assert "(attempt 4)" in empower(node, "000000").err
    wait_until(lambda: "4 wrong admin codes" in node.kiv("notif", "list").out)

    node.write(node.home / "identity/trust" / gate, "{}")
    granted = empower(node, pairing_code(node, seed="admin_seed_hex"), status=0)
    assert granted.out == "empowered over home — until this session ends or the controller detaches\n"
    held = json.loads((node.home / "sessions/s1/empowerments.json").read_text())
    assert held["subnets"] == ["home"]

    stranger = node.kiv("api", "empower", "home", "bob", "--admin-code", "1", status=1)
    assert stranger.err.startswith("ENGINE_ROOM_ONLY:bob")
    for surface, mode, said in [
        ("discover", "closed", "this node's DISCOVER posture is now closed; every other"),
        ("DISCOVER", "closed", "already current: this node's DISCOVER posture is closed"),
        ("discover", "unset", "this node no longer sets its own DISCOVER posture — DISCOVER is on"),
        ("MSG", "unset", "already current: this node sets no MSG posture of its own"),
    ]:
        done = node.kiv("api", "access-node-surface-mode", surface, mode, "engine-room",
                        "--session-id", "s1")
        assert done.out.startswith(said)
    unknown = node.kiv("api", "access-node-surface-mode", "nope", "open", "engine-room",
                       "--session-id", "s1", status=1)
    assert unknown.err.startswith("ACCESS_UNKNOWN_SURFACE:nope is not a control surface.")


class Ceremony:
    """bob's session, whose controller is a client of the broker's own socket."""

    def __init__(self, node, daemon):
        self.node, self.daemon = node, daemon
        make_endpoint(node, "bob", status="online", controllable=True, home_subnet="home")
        self.controller = BrokerClient(daemon.connect())
        session = self.controller.spawn("sh", "-c", SHELL, endpoint="bob", cwd=str(node.dir))
        self.controller.subscribe(session, "control", seal_ceremony=True)

    def ask(self, content, subnet="home", endpoint="bob"):
        """A requester that has sent its request."""
        requester = BrokerClient(self.daemon.connect())
        data = base64.b64encode(content.encode() if isinstance(content, str) else content)
        requester.send("seal-ceremony", endpoint=endpoint, subnet=subnet, content_b64=data.decode())
        return requester

    def answer(self, opened, **answer):
        self.controller.send("seal-ceremony-code", ceremony_id=opened["ceremony_id"], **answer)
        return self.controller.wait_for("seal-ceremony-result")


def test_a_ceremony_refuses_what_nobody_could_consent_to(node, home_daemon):
    ceremony = Ceremony(node, home_daemon)
    make_endpoint(node, "away")
    for content, subnet, endpoint, refusal in [
        ("", "home", "bob", "refusing to seal empty content"),
        (b"\xff\xfe", "home", "bob", "SEAL_CEREMONY_CONTENT_NOT_UTF8: "),
        ("é" * 501, "home", "bob", "SEAL_CEREMONY_CONTENT_TOO_LONG: 501 characters exceed"),
        ("fine", "lab", "bob", "this node holds no key material for subnet 'lab'"),
        ("fine", "home", "away", "SEAL_NO_CEREMONY_SURFACE: no live session hosts 'away'"),
    ]:
        with ceremony.ask(content, subnet, endpoint) as requester:
            reply = requester.wait_for("seal-ceremony-reply")
        assert reply["outcome"] == "refused" and reply["detail"].startswith(refusal), content
    with ceremony.ask("😀" * 500):
        opened = ceremony.controller.wait_for("seal-ceremony-open")
    assert base64.b64decode(opened["content_b64"]).decode() == "😀" * 500
    assert opened["offer_enroll"] and "payload_to_sign_b64" not in opened


def test_only_its_controller_answers_a_ceremony_and_a_guess_waits(node, home_daemon):
    ceremony = Ceremony(node, home_daemon)
    requester = ceremony.ask("release 1.2")
    opened = ceremony.controller.wait_for("seal-ceremony-open")
    with BrokerClient(home_daemon.connect()) as stranger:
        stranger.send("seal-ceremony-code", ceremony_id=opened["ceremony_id"], code="1")
        kind, refusal = stranger.receive()
    assert kind == "error" and "honored only from the controller conn" in refusal["message"]

    wrong = ceremony.answer(opened, code="000000")
    assert wrong == wrong | {"outcome": "refused", "detail": "wrong code (1 counted) — try again, "
                             "or Esc to cancel."}
    backed_off(node, "seal-ceremony-gate.json")
    too_soon = ceremony.answer(opened, code=pairing_code(node))
    assert too_soon["outcome"] == "throttled" and "retry in " in too_soon["detail"]
    assert requester.wait_for("seal-ceremony-reply")["outcome"] == "throttled"
    assert ledger(node)["failures"] == 5

    node.write(node.home / "identity/trust/seal-ceremony-gate.json",
               json.dumps({"failures": 3, "last_failure_ms": 1}))
    requester = ceremony.ask("release 1.3")
    opened = ceremony.controller.wait_for("seal-ceremony-open")
    assert "(4 counted)" in ceremony.answer(opened, code="000000")["detail"]
    home_daemon.wait_for("SEAL_CEREMONY_BRUTE_FORCE:home: 4 wrong seal-ceremony codes")
    assert ceremony.answer(opened)["outcome"] == "cancelled"
    assert requester.wait_for("seal-ceremony-reply")["outcome"] == "cancelled"
    assert ledger(node)["failures"] == 4

    requester = ceremony.ask("release 1.4")
    ceremony.controller.wait_for("seal-ceremony-open")
    ceremony.controller.close()
    gone = requester.wait_for("seal-ceremony-reply")
    assert gone["outcome"] == "cancelled" and "Have the operator re-attach" in gone["detail"]


def test_a_security_key_proves_a_seal_in_place_of_the_code(node, home_daemon):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    der = key.public_key().public_bytes(Encoding.DER, PublicFormat.SubjectPublicKeyInfo)
    short = node_id(node)[:8]
    enrollment = {"pubkey_hex": der.hex(), "node": short, "subnet": "home", "enrolled_at": 1,
                  "backend_kind": "hello-kcm-rs256"}
    node.write(node.home / "identity/trust/enrollments.json", json.dumps({"records": [enrollment]}))
    ceremony = Ceremony(node, home_daemon)
    requester = ceremony.ask("merge the branch")
    opened = ceremony.controller.wait_for("seal-ceremony-open")
    assert opened["fido2_node"] == short and "offer_enroll" not in opened
    payload = base64.b64decode(opened["payload_to_sign_b64"])

    forged = key.sign(payload + b"x", padding.PKCS1v15(), hashes.SHA256()).hex()
    refused = ceremony.answer(opened, signature_hex=forged)
    assert refused["outcome"] == "refused" and "fall back to the TOTP code" in refused["detail"]
    signature = key.sign(payload, padding.PKCS1v15(), hashes.SHA256()).hex()
    assert ceremony.answer(opened, signature_hex=signature)["outcome"] == "admitted"
    token = requester.wait_for("seal-ceremony-reply")["token"]

    verified = node.kiv("api", "seal", "verify", token, input="merge the branch").out
    assert verified.startswith(f"SEAL_BOUND:{token}\n") and "signature: present (512 hex" in verified
    seals = json.loads((node.home / "identity/trust/seals.json").read_text())
    seals["records"][0]["signature_hex"] = forged
    node.write(node.home / "identity/trust/seals.json", json.dumps(seals))
    tampered = node.kiv("api", "seal", "verify", token, input="merge the branch", status=1).out
    assert tampered.startswith(f"SEAL_NOT_BOUND:{token}: the fido2 signature does not verify")


def test_a_mint_is_refused_before_the_daemon_is_asked(node):
    make_endpoint(node, "bob")
    make_endpoint(node, "anchored", home_subnet="home")
    for arguments, content, refusal in [
        (["--minter", "bob"], " \n\t", "SEAL_MINT_NO_CONTENT: seal mint takes the text"),
        ([], "yes", "NO_SELF: seal mint needs a minter endpoint"),
        (["--minter", "bob"], "yes", "SEAL_NO_ANCHOR_SUBNET: the minter endpoint has no anchor"),
        (["--minter", "anchored", "--subnet", "home"], "yes", "SEAL_SUBNET_NOT_MINTER_MEMBER:home"),
    ]:
        told = node.kiv("seal", "mint", *arguments, "--from-shortform", input=content, status=1)
        assert told.err.startswith(refusal), told.err
    records = (node.home / "fenery/bob/dispatch-results.jsonl").read_text().splitlines()
    assert [json.loads(line)["status"] for line in records] == [
        {"seal_refused": {"reason": "SEAL_SUBNET_UNRESOLVED"}}
    ]
    assert not (node.home / "daemon.pid").exists()
    enroll = node.kiv("seal", "enroll-authenticator", "--endpoint", "anchored", status=1).err
    assert enroll.startswith("SEAL_AUTHENTICATOR_UNAVAILABLE: no platform-authenticator backend")


def test_a_local_sealed_send_names_its_seal(node, home_daemon):
    window = host(node, home_daemon)
    ann = node.start("kiv", "ready", "ann")
    ann.wait_for("READY:ann")
    node.write(node.home / "identity/advertise-now", "")
    snapshot = node.home / "identity/registry/home.json"
    wait_until(lambda: '"ann"' in snapshot.read_text() and '"bob"' in snapshot.read_text())
    sending = node.start("kiv", "send", "ann", "--seal", env=session_of("bob"))
    sending.write("  deploy  ")
    sending.close_input()
    approve(window, pairing_code(node), showing="to 'ann'")
    sending.wait(0)
    token = re.fullmatch(r"SENT:ann seal=(\w+)\n", sending.err)[1]
    ann.wait_for(f'seal="{token}"')
    verify = node.kiv("api", "seal", "verify", token, input="deploy")
    assert verify.out.startswith(f"SEAL_BOUND:{token}")
    unsealed = node.kiv("send", "ann", "--seal", input="x", status=1)
    assert unsealed.err.startswith("NO_SELF: a sealed send needs a session-proven sender")


def test_an_empowered_engine_room_adopts_what_its_subnet_declares(node):
    form_subnet(node, mode="closed", declared_seen={"mode": "open", "seen_ms": 1})
    provision_engine_room(node)
    make_endpoint(node, "engine-room", session_id="s1")
    refresh = lambda subnet="home", status=0: node.kiv(
        "api", "access-refresh", subnet, "engine-room", "--session-id", "s1", status=status)
    assert refresh(status=1).err.endswith("NOT_EMPOWERED:home — refreshing a subnet's captured "
                                          "posture needs that subnet's admin code first. Nothing "
                                          "was changed.\n")
    node.write(node.home / "sessions/s1/empowerments.json", json.dumps({"subnets": ["home"]}))
    assert refresh().out == (
        "adopted: this node now falls back to open for home; the rules you set here are unchanged\n"
    )
    assert refresh().out == "already current: home is open\n"
    subnet = json.loads((node.home / "identity/subnet.json").read_text())["subnets"][0]
    assert subnet["mode"] == "open" and "declared_seen" not in subnet


def test_a_shell_adapter_cannot_host_the_engine_room(node, home_daemon):
    add_adapter(node, "kind = 'shell'\n[shell]\nspawn = 'sh'", name="shelly")
    room = {"home_subnet": "home", "adapter": "shelly", "advertise_to": [], "provisioned_ms": 1}
    node.write(node.home / "identity/trust/engine-room.json", json.dumps(room))
    node.write(node.home / "identity/trust/engine-room-gate.json",
               json.dumps({"failures": 2, "last_failure_ms": 1}))
    refused = bring_up(home_daemon, code=pairing_code(node))
    assert "adapter (shelly) is not a registered harness adapter here" in refused["detail"]
    assert ledger(node, "engine-room-gate.json") == {"failures": 0, "last_failure_ms": 0}
    with BrokerClient(home_daemon.connect()) as client:
        assert client.call("sessions", "sessions-reply").get("bringing_up", []) == []
    assert not (node.home / "fenery/engine-room").exists()
