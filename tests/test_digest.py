"""Session digests: what an endpoint did, turn by turn, here and from another node."""

import json
import re
import shutil
import signal

from endpoints import PROJECT, detach
from harnesses import bind
from messaging import open_access
from subnets import node_id, start_subnet
from testbed import wait_until

TYPED_ADAPTER = PROJECT / "examples/adapters/typed"


def entry(api, name, **record):
    api(f"digest-entry {name}", input=json.dumps(record))


def test_the_example_agent_shows_its_turns_and_its_proofs_pass(node):
    node.kiv("adapter", "add", TYPED_ADAPTER)
    node.kiv("endpoint", "create", "helper")
    agent = node.terminal("kiv", "go", "helper", columns=200)
    agent.wait_for("is waiting for a prompt")
    # The agent's own read after each reply is what moves a follower: kiv does not watch transcripts.
    follower = node.start("kiv", "--json", "endpoint", "digest", "helper", "--follow")
    follower.wait_for('"from":0')
    for prompt in "look at the build", "then \x1b[31mfix\x1b[0m it":
        agent.type(prompt + "\r")
        agent.wait_for(f"working on: {prompt[:4]}")
    follower.wait_for("it (3 words)")
    detach(agent)

    shown = node.kiv("endpoint", "digest", "helper")
    assert shown.out == (
        "» look at the build\n"
        "  used: wc(-w)\n"
        "  working on: look at the build (4 words)\n"
        "» then \\u{1b}[31mfix\\u{1b}[0m it\n"
        "  used: wc(-w)\n"
        "  working on: then \\u{1b}[31mfix\\u{1b}[0m it (3 words)\n"
    )
    assert re.fullmatch(r"DIGEST:helper version=\d+\n", shown.err)
    latest = node.kiv("--json", "endpoint", "digest", "helper", "--last", "1").json()
    [turn] = latest["turns"]
    assert turn["input"] == "then \x1b[31mfix\x1b[0m it" and "version" in latest

    [transcript] = (node.dir / ".typed/sessions").iterdir()
    proof = node.kiv("adapter", "digest-proof", "typed", "--sample", transcript)
    assert proof.err == "DIGEST_PROOF_OK:typed\n"
    assert "parsed 6 record(s), dropped 0" in proof.out

    broken = shutil.copytree(TYPED_ADAPTER, node.dir / "broken")
    script = broken / "digest.py"
    script.write_text(script.read_text() + "print('not a record')\n")
    proof = node.kiv("adapter", "digest-proof", "x", "--dir", broken, "--sample", transcript,
                     status=1)
    assert proof.err == "DIGEST_PROOF_DROPS:x: 1 line(s) did not match the contract\n"
    assert "  line 7: not a record — not a valid contract record: " in proof.out


def test_translate_proof_shows_the_keystrokes_and_fails_a_line_that_is_no_command(node):
    event = '<EVENT type="msg" from="amy" to="{id}">{session_id}</EVENT>'
    proof = node.kiv("adapter", "translate-proof", "typed", "--dir", TYPED_ADAPTER,
                     "--event", event)
    assert proof.err == "TRANSLATE_PROOF_OK:typed\n"
    assert proof.out.splitlines()[1:] == [
        "emitted 4 command(s), commit: yes",
        "",
        "--- emitted keystroke commands ---",
        "  key   ctrl+u -> [15]",
        '  text  "<EVENT type=\\"msg\\" from=\\"amy\\" to=\\"typed\\">proof-session</EVENT>"',
        "  key   enter -> [0d]",
        "  commit true",
    ]

    broken = shutil.copytree(TYPED_ADAPTER, node.dir / "broken")
    script = broken / "translate.py"
    answer = "answer = keystrokes"
    script.write_text(script.read_text().replace(answer, "print('oops')\n    " + answer))
    proof = node.kiv("adapter", "translate-proof", "typed", "--dir", broken, "--event", "hi",
                     status=1)
    assert "TRANSLATE_PROOF_BAD_LINE:typed: binary emitted 1 line(s)" in proof.err
    assert "TRANSLATE_PROOF_OK" not in proof.err


def test_a_follower_sees_each_entry_and_ends_with_the_daemon(node, daemon, api):
    assert node.kiv("endpoint", "digest", "bob", status=1).err.startswith("NO_DIGEST:bob has no ")
    (node.home / "fenery/bob/.idle").touch()  # So that no turn is in progress.
    follower = node.start("kiv", "endpoint", "digest", "bob", "--follow")
    entry(api, "bob", role="input", text="build it")
    follower.wait_for("» build it\n")
    entry(api, "bob", role="agent", text="on it")
    follower.wait_for("» build it\n  on it\n")
    entry(api, "bob", role="tool", tool={"name": "make", "arg": " all  "})
    follower.wait_for("  on it\n  used: make(all)\n")
    # Each change carries only the turns from the first that changed.
    json_follower = node.start("kiv", "--json", "endpoint", "digest", "bob", "--follow")
    json_follower.wait_for('"from":0')
    entry(api, "bob", role="input", text="next")
    json_follower.wait_for(re.compile(r'"from":0,"turns":\[\{"input":"build it".*\n.*"from":1,'))
    last = json.loads(json_follower.out.splitlines()[-1])
    assert last["turns"] == [{"input": "next", "entries": [], "input_seq": 3}]
    # A session may not stop the daemon that hosts it, so the daemon is told to end as a system
    # shutdown would tell it.
    daemon.signal(signal.SIGTERM)
    follower.wait(0)
    json_follower.wait(0)


def bob_on_beta(lan):
    """Two members of a subnet; beta hosts bob, who has said something."""
    alpha, beta = (daemon.node for daemon in start_subnet(lan, "alpha", "beta"))
    open_access(beta)
    bind(beta, "bob")
    beta.env["FEN_SESSION_ID"] = "s1"
    beta.start("kiv", "ready", "bob")
    for record in {"role": "input", "text": "hello"}, {"role": "agent", "text": "hi there"}:
        beta.kiv("api", "digest-entry", "bob", input=json.dumps(record))
    beta.write(beta.home / "fenery/bob/.idle", "")
    return alpha, beta


def test_another_node_reads_the_digest_but_cannot_follow_it(lan):
    alpha, beta = bob_on_beta(lan)

    shown = wait_until(lambda: _digest(alpha, "bob@beta"), "bob's digest from beta", timeout=90)
    assert shown.out == "» hello\n  hi there\n"
    counter = alpha.home / "identity/cli-ops.json"
    drawn = counter.read_text()
    snapshot = alpha.kiv("--json", "endpoint", "digest", "bob@beta", "--after", "0").json()
    agent = {"Agent": {"text": "hi there", "seq": 1}}
    assert snapshot["turns"] == [{"input": "hello", "entries": [agent], "input_seq": 0}]
    assert counter.read_text() == drawn  # The daemon gave its id, from the block that it drew.

    assert beta.kiv("endpoint", "digest", "home:bob@beta").out == shown.out  # Its own node.

    refused = alpha.kiv("endpoint", "digest", "bob@beta", "--follow", status=1)
    assert refused.err.startswith("CROSS_NODE_FOLLOW_UNSUPPORTED:bob@beta — the digest delta ")


def test_the_gate_can_keep_the_digest_from_another_node(lan):
    alpha, beta = bob_on_beta(lan)
    beta.kiv("endpoint", "access", "deny", "bob", "--node", node_id(alpha), "--surfaces", "DIGEST",
             env={"FEN_SESSION_ID": None})
    wait_until(lambda: "bob" in alpha.kiv("endpoint", "list").out, "beta's endpoints", timeout=90)
    refused = alpha.kiv("endpoint", "digest", "bob@beta", status=1)
    beta_id = node_id(beta)
    assert refused.err == f"DIGEST_REFUSED:bob@beta — {beta_id} did not answer (access gate?)\n"


def _digest(node, target):
    done = node.kiv("endpoint", "digest", target, status=None)
    return done if done.status == 0 else None
