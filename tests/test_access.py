"""Who may reach whom: access rules, grants, knocks, invite codes and monics."""

import json
import re
import threading

import pytest

from messaging import collect, make_endpoint, open_access, session_of
from remotes import listed, paired
from subnets import form_subnet, node_id
from testbed import wait_until


def access_store(node):
    return json.loads((node.home / "identity/trust/access.json").read_text())


def knock_store(node):
    return json.loads((node.home / "identity/trust/knocks.json").read_text())


def close(node, endpoint):
    """Refuses every unsolicited sender that no rule names."""
    store = node.home / "identity/trust/access.json"
    access = json.loads(store.read_text()) if store.exists() else {"version": 2}
    access["endpoints"] = [{"endpoint": endpoint, "rules": [], "modes": {"all": "closed"}}]
    node.write(store, json.dumps(access))


def in_parallel(count, job):
    threads = [threading.Thread(target=job, args=(n,)) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def test_a_denial_refuses_the_sender_until_its_undo_line_is_run(node):
    for name in ("alice", "bob"):
        make_endpoint(node, name)
    denied = node.kiv("endpoint", "access", "deny", "bob", "--endpoint", "alice", "--surfaces", "MSG")
    assert denied.out.splitlines()[0] == "added — endpoint alice may NOT reach MSG"
    undo = re.search(r"^to undo: kiv (.*)$", denied.out, re.M)[1]
    assert undo == "endpoint access remove bob --surfaces MSG --endpoint alice"

    as_agent = node.kiv("send", "bob", input="one", env=session_of("alice"), status=None)
    from_flag = node.kiv("send", "bob", "--from", "alice", input="two", env=session_of("alice"),
                         status=None)
    assert "REFUSED:bob" in as_agent.err and "REFUSED:bob" in from_flag.err
    assert collect(node, "bob") == []

    node.kiv(*undo.split())
    assert "QUEUED:bob" in node.kiv("send", "bob", input="three", env=session_of("alice")).err
    assert "three" in "".join(collect(node, "bob"))


def test_rules_name_only_real_surfaces_and_a_damaged_store_is_left_alone(node):
    open_access(node)
    for surfaces, verdict in [("MGS", "ACCESS_NO_SUCH_SURFACE"), (",", "ACCESS_NO_SURFACES")]:
        for verb in ("allow", "deny"):
            refused = node.kiv(
                "endpoint", "access", verb, "bob", "--node", "a" * 64, "--surfaces", surfaces,
                status=1)
            assert refused.err.startswith(verdict + ":")
    assert "endpoints" not in access_store(node)

    every = node.kiv("endpoint", "access", "deny", "bob", "--node", "a" * 64, "--surfaces", "all")
    assert f"every endpoint on machine {'a' * 64} may NOT reach every surface" in every.out
    stored = node.kiv("endpoint", "access", "allow", "bob", "--node", "b" * 64, "--surfaces", "msg")
    assert "may reach msg" in stored.out
    # A misspelt rule stored before can still be taken out.
    removed = node.kiv("endpoint", "access", "remove", "bob", "--node", "c" * 64,
                       "--surfaces", "MGS")
    assert removed.out == "already the case — nothing changed\n"

    store = node.write(node.home / "identity/trust/access.json", "{ damaged")
    view = node.kiv("endpoint", "access", status=1)
    assert view.err.startswith("ACCESS_DEGRADED: access store unreadable at ")
    change = node.kiv("endpoint", "access", "open", "bob", status=1)
    assert change.err.splitlines()[1] == "ACCESS_UNCHANGED: nothing was written"
    assert store.read_text() == "{ damaged"


def test_a_drill_down_names_one_kind_of_subject(node):
    open_access(node)
    node.kiv("endpoint", "access", "allow", "bob", "--any-of", "lab", "--surfaces", "MSG")
    node.kiv("endpoint", "access", "allow", "bob", "--endpoint", "beta", "--surfaces", "MSG")
    node.kiv("endpoint", "access", "allow", "bob", "--node", "a" * 64, "--surfaces", "MSG")
    table = node.kiv("endpoint", "access", "bob", "--subnet-rules", "lab").out
    assert "| bob   | endpoint-rule | subnet:lab" in table
    # Of several flags, the first of endpoint, node, subnet is taken, in whatever order they come.
    for flags, shown in [
        (["--subnet-rules", "lab", "--endpoint-rules", "beta"], "beta"),
        (["--subnet-rules", "lab", "--node-rules", "a" * 64], "a" * 8),
        (["--node-rules", "a" * 64, "--endpoint-rules", "beta"], "beta"),
    ]:
        table = node.kiv("endpoint", "access", *flags).out
        assert shown in table and "subnet:lab" not in table, flags


def test_a_machine_allowed_again_is_already_the_case(node):
    open_access(node)
    first = node.kiv("endpoint", "access", "allow", "bob", "a" * 64, "--admit-node")
    assert f"ACCESS_ALLOW:bob:{'a' * 64} (endpoint is now restricted)" in first.err
    stored = access_store(node)
    again = node.kiv("endpoint", "access", "allow", "bob", "a" * 64, "--admit-node")
    assert again.out == "already the case — nothing changed\n" and "ACCESS_ALLOW" not in again.err
    assert access_store(node) == stored


def test_sixteen_processes_changing_rules_at_once_lose_none(node):
    open_access(node)

    def allow(n):
        node.kiv("endpoint", "access", "allow", "bob", "--endpoint", f"peer{n}", "--surfaces", "MSG")

    in_parallel(16, allow)
    [bob] = access_store(node)["endpoints"]
    assert sorted(rule["subject"]["id"] for rule in bob["rules"]) == sorted(
        f"peer{n}" for n in range(16))
    roster = node.kiv("endpoint", "access", "bob").out
    assert roster.count(" - 1 access rule") == 16


def test_node_tier_rules_are_the_operators_and_the_engine_rooms(node):
    make_endpoint(node, "alice")
    me = node_id(node)
    added = node.kiv("node", "access", "allow", "--node", "self", "--surfaces", "MSG")
    assert added.out.splitlines()[1] == f"to undo: kiv node access remove --surfaces MSG --node {me}"
    assert "ACCESS_GRANT" not in added.out
    refused = node.kiv("node", "access", "remove", "--endpoint", "x", env=session_of("alice"),
                       status=1)
    assert refused.err.startswith("ACCESS_NOT_ENGINE_ROOM:")
    assert f"{me} - 1 access rule" in node.kiv("node", "access").out


def test_a_local_knock_approved_opens_both_ways(node):
    for name in ("alice", "bob"):
        make_endpoint(node, name)
    me = node_id(node)
    sent = node.kiv("knock", f"bob@{me[:8]}", "--send-receive", env=session_of("alice"))
    assert sent.out.startswith(f"knocked on bob@{me[:8]}\n  asking for: MSG\n  as: alice\n")
    # The inbox knows the endpoint by its id, however the knock named it.
    listing = node.kiv("knock", "list", env=session_of("bob")).out
    knock_id = re.search(r"^  (k-[0-9a-f]{12})  alice wants MSG .*offers send-receive", listing,
                         re.M)[1]
    assert f"approve: kiv knock approve {knock_id} --approve-requested" in listing

    approved = node.kiv("knock", "approve", knock_id, "--approve-requested",
                        env=session_of("bob"))
    assert approved.out.splitlines()[:2] == [
        "approved — granted MSG",
        "reach is now TWO-way — they pre-authorized the reverse when they knocked, so bob may "
        "reach alice as well.",
    ]
    roster = node.kiv("endpoint", "access").out
    assert "access entities ruled for 'bob':\n  alice@" in roster
    assert "access entities ruled for 'alice':\n  bob@" in roster
    again = node.kiv("knock", "deny", knock_id, status=1)
    assert again.err.startswith(f"KNOCK_NOT_ANSWERABLE: {knock_id}")
    assert node.kiv("knock", "alice", "--mutual", status=1).err == (
        "KNOCK_FLAG_RETIRED: `kiv knock` no longer takes --mutual — say --send-receive. Nothing "
        "was done\n")


def test_the_humans_at_a_terminal_open_no_side_of_their_own(node):
    """They hold no endpoint, so a two-way knock or redemption of theirs writes no reverse rule."""
    make_endpoint(node, "bob")
    sent = node.kiv("knock", "bob", "--send-receive")
    assert "  --send-receive: the humans on this machine hold no endpoint they could be reached " \
        "at, so nothing opens on your side\n" in sent.out
    [knock] = knock_store(node)["knocks"]
    approved = node.kiv("knock", "approve", knock["id"], "--approve-requested")
    assert "reach is now ONE-directional: " in approved.out

    minted = node.kiv("knock", "new-code", "--surfaces", "MSG", env=session_of("bob"))
    code = re.search(r"^Redeem with: kiv knock redeem (\S+)$", minted.out, re.M)[1]
    redeemed = node.kiv("knock", "redeem", code, "--send-receive")
    assert "reach is ONE-directional: to let bob reach you, they knock back." in redeemed.out
    assert [entry["endpoint"] for entry in access_store(node)["endpoints"]] == ["bob"]
    assert knock_store(node).get("pre_auths", []) == []


def test_a_listed_fork_knock_says_how_to_let_the_knocker_find_its_target(node):
    for name in ("alice", "bob"):
        make_endpoint(node, name)
    me = node_id(node)
    node.kiv("endpoint", "access", "deny", "bob", "--node", "self", "--surfaces", "DISCOVER")
    node.kiv("knock", "bob", "--surfaces", "FORK", "--send-only", env=session_of("alice"))
    listing = node.kiv("knock", "list", env=session_of("bob")).out
    assert "NOTE: alice asks to FORK bob but would still be unable to RESOLVE it" in listing
    remedy = re.search(r"let it find bob: kiv (.*)$", listing, re.M)[1]
    assert remedy == f"endpoint access allow bob --node {me} --surfaces DISCOVER --admit-node"
    node.kiv(*remedy.split(), env=session_of("bob"))
    assert "NOTE:" not in node.kiv("knock", "list", env=session_of("bob")).out


def test_an_invite_code_is_spent_once_and_wrong_guesses_count(node):
    for name in ("bob", "carol", "dave"):
        make_endpoint(node, name)
    minted = node.kiv("knock", "new-code", "--surfaces", "MSG", env=session_of("bob"))
    code = re.search(r"^Redeem with: kiv knock redeem ([0-9a-f]{32})$", minted.out, re.M)[1]
    own = node.kiv("knock", "redeem", code, "--send-only", env=session_of("bob"), status=1)
    assert own.err.startswith("KNOCK_REDEEM_OWN_CODE: this code was minted to let others reach "
                              "bob, so bob cannot redeem it — hand it to whoever")
    assert "endpoints" not in access_store(node)
    outcomes = []

    def redeem(n):
        redeemer = ("carol", "dave")[n]
        done = node.kiv("knock", "redeem", code, "--send-only", env=session_of(redeemer),
                        status=None)
        outcomes.append(done)

    in_parallel(2, redeem)
    assert sorted(done.status for done in outcomes) == [0, 1]
    [lost] = [done for done in outcomes if done.status]
    assert "KNOCK_REDEEM_REFUSED: that code has already been used" in lost.err
    [bob] = access_store(node)["endpoints"]
    assert len(bob["rules"]) == 1 and bob["rules"][0]["provenance"] == "code-redeem"

    before = len(knock_store(node)["arrivals"])
    wrong = node.kiv("knock", "redeem", "0" * 32, "--send-only", env=session_of("carol"), status=1)
    assert "that code is not valid" in wrong.err
    assert len(knock_store(node)["arrivals"]) == before + 1


def test_a_code_is_minted_only_by_what_it_admits_to_and_only_as_wide_as_asked(node):
    make_endpoint(node, "bob")
    refusals = [
        ((), None, "KNOCK_WHICH_ENDPOINT: a code is minted BY the endpoint it admits to"),
        (("--for-node",), "bob", "KNOCK_FOR_NODE_IS_ENGINE_ROOM_ONLY: a node-target code"),
        ((), "bob", "KNOCK_CODE_ADMITS_THE_NODE: FORK carries no proven sender"),
    ]
    for words, minter, refusal in refusals:
        env = session_of(minter) if minter else {}
        refused = node.kiv("knock", "new-code", "--surfaces", "FORK", *words, env=env, status=1)
        assert refused.err.startswith(refusal), words

    minted = node.kiv("knock", "new-code", "--surfaces", "FORK", "--admit-node", "--monic",
                      "a tester", env=session_of("bob")).out
    assert "  --admit-node: redeeming admits the redeemer's whole machine" in minted
    assert '  note about the redeemer, imparted when it is redeemed: "a tester"\n' in minted
    [code] = knock_store(node)["codes"]  # and none from the refusals
    assert (code["target"], code["admit_node"]) == ("bob", True)


def test_the_way_back_from_a_nodes_own_code_admits_that_node(node):
    for name in ("alice", "engine-room"):
        make_endpoint(node, name)
    me = node_id(node)
    minted = node.kiv("knock", "new-code", "--for-node", "--surfaces", "MSG",
                      env=session_of("engine-room"))
    code = re.search(r"^Redeem with: kiv knock redeem (\S+)$", minted.out, re.M)[1]
    own = node.kiv("knock", "redeem", code, "--send-only", status=1)
    assert own.err == (
        "KNOCK_REDEEM_OWN_CODE: this code was minted to let others reach this node, so its own "
        "terminal cannot redeem it — hand it to whoever is to reach this node, for them to run "
        "`kiv knock redeem` on their machine or in an endpoint's session. The code was NOT used\n")
    both = node.kiv("knock", "redeem", code, "--send-receive", env=session_of("alice"))
    assert f"reach is TWO-way — alice's own --send-receive opened their side to {me}." in both.out
    [alice] = access_store(node)["endpoints"]
    assert alice["endpoint"] == "alice"
    assert [rule["subject"] for rule in alice["rules"]] == [{"kind": "node", "node": me}]


def test_grants_and_trust_warnings(node):
    node_id(node)
    assert node.kiv("grant", "add", "spawn-shell", "alpha", "bash").err == (
        "GRANT_ADD:spawn-shell:alpha:bash\n")
    # The consent asks print the qualifier as a flag; both spellings name one row.
    assert node.kiv("grant", "add", "spawn-shell", "alpha", "--qualifier", "bash").err == (
        "GRANT_ADD:spawn-shell:alpha:bash\n")
    assert node.kiv("grant", "list").out.count("spawn-shell:alpha:bash @") == 1
    grants = node.home / "identity/trust/grants.json"
    node.write(grants, "damaged")
    assert node.kiv("grant", "add", "spawn-shell", "alpha", status=1).err.startswith("GRANT_FAIL: ")
    assert grants.read_text() == "damaged"

    unelevated = node.kiv("endpoint", "trust-warning", "reset", "--owner", "bob", root=False,
                          status=1)
    assert unelevated.err.startswith("ELEVATION_REQUIRED: changing bob's trust warning")
    node.kiv("endpoint", "trust-warning", "set", "Be careful.   ", "--owner", "bob")
    shown = node.kiv("endpoint", "trust-warning", "--owner", "bob", "--json").json()
    assert shown["overridden"] and shown["advisory"] == "Be careful."


DAMAGED = "{file} is unreadable (EOF while parsing a value at line 1 column 10) and was left as it is; repair or " \
    "remove it"
FOR_A_LISTING = " — read as empty here"


# Every verb that shows the user the rows of a store, the store, and how it names the store when it
# cannot read it. Whoever asks the store a question reads it as empty instead.
@pytest.mark.parametrize("words, store, named", [
    ("grant list", "trust/grants.json", "GRANT_FAIL: " + DAMAGED),
    ("grant list --json", "trust/grants.json", "GRANT_FAIL: " + DAMAGED),
    ("knock list --for bob", "trust/knocks.json", "KNOCK_DEGRADED: knock inbox at {file} could not "
     "be read (EOF while parsing a value at line 1 column 10) — pending knocks cannot be listed or answered "
     "until it is repaired"),
    ("endpoint access", "trust/access.json", "ACCESS_DEGRADED: access store unreadable at {file}: "),
    ("node access", "trust/access.json", "ACCESS_DEGRADED: access store unreadable at {file}: "),
    ("api seal describe abcdefgh23", "trust/seals.json", "SEAL_STORE_UNREADABLE: " + DAMAGED),
    ("api seal verify abcdefgh23", "trust/seals.json", "SEAL_STORE_UNREADABLE: " + DAMAGED),
    ("api seal verify abcdefgh23", "trust/enrollments.json", "SEAL_STORE_UNREADABLE: " + DAMAGED),
    ("endpoint list", "trust/contacts.json", "STORE_UNREADABLE: " + DAMAGED + FOR_A_LISTING),
    ("endpoint list --json", "trust/knocks.json", "STORE_UNREADABLE: knock inbox at {file} "),
    ("endpoint list", "trust/access.json", "STORE_UNREADABLE: access store unreadable at "),
    ("endpoint list", "visibility.json", "STORE_UNREADABLE: " + DAMAGED + FOR_A_LISTING),
    ("endpoint list", "subnet.json", "STORE_UNREADABLE: subnet store io: " + DAMAGED),
    ("subnet status", "subnet.json", "SUBNET_STORE_FAIL: subnet store io: " + DAMAGED),
    ("subnet status --json", "roster.json", "STORE_UNREADABLE: roster store io: " + DAMAGED),
    ("notif list", "subnet.json", "STORE_UNREADABLE: subnet store io: " + DAMAGED),
    ("node status", "subnet.json", "STORE_UNREADABLE: subnet store io: " + DAMAGED),
    ("node status --json", "roster.json", "STORE_UNREADABLE: roster store io: " + DAMAGED),
])
def test_a_listing_names_a_store_that_it_cannot_read_and_fails(node, words, store, named):
    form_subnet(node)
    file = node.write(node.home / "identity" / store, '{"rows": [')
    listed = node.kiv(*words.split(), input="content", status=1)
    assert named.format(file=file) in listed.err
    assert all(line.count(str(file)) <= 1 for line in listed.err.splitlines())
    assert file.read_text() == '{"rows": ['


def test_a_monic_puts_its_note_on_the_next_matching_message(node):
    for name in ("alice", "bob"):
        make_endpoint(node, name)
    added = node.kiv("endpoint", "monic", "add", "--target", "about-alice", "--triggers",
                     '[{"kind":"sender","pattern":"alice"}]', input="my build partner",
                     env=session_of("bob"))
    assert added.out == "bob now holds the monic about-alice: my build partner\n"
    node.kiv("endpoint", "monic", "add", "--target", "about-alice", "--triggers", "[]",
             input="again", env=session_of("bob"), status=1)
    node.kiv("send", "bob", input="hello", env=session_of("alice"))
    [event] = collect(node, "bob")
    assert "my build partner" in event and event.endswith(">hello</EVENT>")


def test_a_knock_between_nodes_opens_closed_endpoints_both_ways(lan):
    alpha, beta = paired(lan)
    ann = alpha.start("kiv", "ready", "ann")
    bob = beta.start("kiv", "ready", "bob")
    wait_until(lambda: listed(alpha, "bob") and listed(beta, "ann"))
    close(alpha, "ann")
    close(beta, "bob")
    assert "WAN_REFUSED:bob" in alpha.kiv("send", "bob", input="early", env=session_of("ann"),
                                          status=1).err
    assert "WAN_REFUSED:ann" in beta.kiv("send", "ann", input="early", env=session_of("bob"),
                                         status=1).err

    sent = alpha.kiv("knock", "bob", "--send-receive", env=session_of("ann"))
    assert sent.out.startswith(f"knocked on bob at {node_id(beta)[:8]}…\n")
    assert "waiting in their inbox on" in sent.out
    listing = beta.kiv("knock", "list", "--for", "bob").out
    knock_id = re.search(r"^  (k-[0-9a-f]{12})  ann wants MSG", listing, re.M)[1]
    approved = beta.kiv("knock", "approve", knock_id, "--approve-requested")
    assert "approved — granted MSG" in approved.out
    assert "their node has now opened it." in approved.out

    assert "SENT(WAN):bob@" in alpha.kiv("send", "bob", input="to bob", env=session_of("ann")).err
    assert "SENT(WAN):ann@" in beta.kiv("send", "ann", input="to ann", env=session_of("bob")).err
    bob.wait_for("to bob")
    ann.wait_for("to ann")


def test_a_pasted_sealed_code_is_redeemed_here_before_any_registry_lists_this_node(node):
    form_subnet(node, name="lab")
    for name in ("ann", "bob"):
        make_endpoint(node, name)
    minted = node.kiv("knock", "new-code", "--surfaces", "MSG", env=session_of("ann"))
    code = re.search(r"^Redeem with: kiv knock redeem (kivkc_\S+)$", minted.out, re.M)[1]
    redeemed = node.kiv("knock", "redeem", f" {code}\n", "--send-only", env=session_of("bob"))
    assert redeemed.out.startswith("redeemed — bob may now reach ann\n  granted: MSG\n")


def test_a_sealed_code_is_redeemed_on_the_node_that_minted_it(lan):
    alpha, beta = paired(lan)
    ann = alpha.start("kiv", "ready", "ann")
    beta.start("kiv", "ready", "bob")
    wait_until(lambda: listed(beta, "ann") and listed(alpha, "bob"))
    close(alpha, "ann")
    minted = alpha.kiv("knock", "new-code", "--surfaces", "MSG", env=session_of("ann"))
    assert "  sealed to subnet lab: only a member can read where it points" in minted.out
    code = re.search(r"^Redeem with: kiv knock redeem (\S+)$", minted.out, re.M)[1]
    assert not re.fullmatch(r"[0-9a-f]+", code)

    redeemed = beta.kiv("knock", "redeem", code, "--send-only", env=session_of("bob"))
    assert redeemed.out.startswith("redeemed — you may now reach ann\n  granted: MSG\n")
    again = beta.kiv("knock", "redeem", code, "--send-only", env=session_of("bob"), status=1)
    assert again.err.startswith("that code was not accepted")
    assert "SENT(WAN):ann@" in beta.kiv("send", "ann", input="let in", env=session_of("bob")).err
    # The roster names the redeemer by the node that the subnet's registry places it on.
    assert "  bob@beta (" in alpha.kiv("endpoint", "access", "ann").out
    ann.wait_for("let in")

    # A node's own code opens the way back to that node, not to an endpoint named by its key.
    make_endpoint(alpha, "engine-room")
    minted = alpha.kiv("knock", "new-code", "--for-node", "--surfaces", "MSG",
                       env=session_of("engine-room"))
    code = re.search(r"^Redeem with: kiv knock redeem (\S+)$", minted.out, re.M)[1]
    both = beta.kiv("knock", "redeem", code, "--send-receive", env=session_of("bob"))
    assert "reach is TWO-way — YOUR OWN --send-receive opened your side to " in both.out
    [bob] = [entry for entry in access_store(beta)["endpoints"] if entry["endpoint"] == "bob"]
    assert {"kind": "node", "node": node_id(alpha)} in [rule["subject"] for rule in bob["rules"]]
