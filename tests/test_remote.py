"""Messages and sessions between the members of a subnet."""

import http.client
import json
import re
import signal
import sqlite3
import threading
import time
from contextlib import closing

import pytest
from daemons import Daemon
from endpoints import create_shell, endpoint, wait_online
from messaging import collect, make_endpoint, msg, session_of
from remotes import attach_to_carol, attached_shell_runs, host, listed, paired, take_over
from slow_terminal import SlowWindow, see_a_flood_to_its_end_and_go_on
from subnets import capture_admin_key, node_id, start_members, start_revoke, start_subnet
from testbed import is_running, wait_until


def test_a_joined_node_gets_messages_and_is_driven_from_the_other(lan):
    alpha, beta = paired(lan)
    listener = beta.start("kiv", "ready", "bob")
    wait_until(lambda: listed(alpha, "bob"))
    sent = alpha.kiv("send", "bob", input="hi")
    assert sent.err == f"SENT(WAN):bob@{node_id(beta)}\n"
    listener.wait_for("hi")
    for target, verdict in ("bob@beta", "bob"), ("lab:bob@beta", "lab:bob"):
        sent = alpha.kiv("send", target, input=f"to {target}")
        assert sent.err == f"SENT(WAN):{verdict}@{node_id(beta)}\n"
        listener.wait_for(f"to {target}")
    # Once bob has stopped listening, beta keeps what comes for him, and says so.
    listener.signal(signal.SIGTERM)
    listener.wait(status=None)
    sent = alpha.kiv("send", "bob@beta", input="kept")
    assert sent.err == f"SENT(WAN):bob@{node_id(beta)} (spooled)\n"
    assert collect(beta, "bob") == [msg("cli@alpha", "kept")]
    # Alpha now holds a contact with beta's bob, which knows nothing of subnets.
    for target in "other:bob", "nobody":
        told = alpha.kiv("send", target, input="lost", status=1).err
        assert told == f"NO_PERCH:{target}: nothing by that name exists, here or on any node in view (nothing was sent)\n"

    attached_shell_runs(alpha, beta)
    told = alpha.kiv("go", "carol", status=2).err
    assert "nothing here by that name — 'carol' is on beta: kiv go carol@beta takes" in told
    taken = alpha.terminal("kiv", "go", "carol@beta")
    taken.wait_for("ready>")
    taken.type("echo again >> answer\r")
    wait_until(lambda: (beta.dir / "answer").read_text() == "42\nagain\n")
    taken.type("\x02d")
    assert "[detached — 'carol@beta' still running]" in taken.wait().text
    # The picker names the node by its key; the detach line names it as people do.
    by_key = alpha.terminal("kiv", "rc", f"carol@{node_id(beta)}")
    by_key.wait_for("ready>")
    by_key.type("\x02d")
    assert "[detached — 'carol@beta' still running]" in by_key.wait().text


def test_a_message_to_another_node_reads_back_where_it_arrived_and_where_it_was_sent(lan):
    alpha_daemon, beta_daemon = start_members(lan, "alpha", "beta", docs_port=0)
    alpha, beta = alpha_daemon.node, beta_daemon.node
    up = re.compile(r"DOCS_SERVER_UP: http://localhost:(\d+)/")
    ports = {daemon.node: daemon.wait_for(up).group(1) for daemon in (alpha_daemon, beta_daemon)}
    listener = beta.start("kiv", "ready", "work")
    wait_until(lambda: listed(alpha, "work"))
    alpha.kiv("send", "work", input="check id")
    first = listener.wait_for(re.compile(r'msg-id="([A-Z2-7]+)".*check id')).group(1)
    # Once work has stopped listening, the next ones wait in its spool until they are read.
    listener.signal(signal.SIGTERM)
    listener.wait(status=None)
    # Each answers the first. Sent under the command line's name and under another, which names the
    # log that keeps it as sent: several in each log.
    senders = ["cli@alpha", *["ann", "cli@alpha"] * 2]
    kept = [f"kept {n}" for n in range(len(senders))]
    for sender, body in zip(senders, kept):
        named = ["--from", sender] if sender == "ann" else []
        sending = alpha.kiv("send", "work@beta", "--reply-to", first, *named, input=body)
        assert sending.err.endswith(" (spooled)\n")
    events = listener.out + beta.kiv("ready", "work", "--once").out
    ids = re.findall(r'msg-id="([A-Z2-7]+)"', events)
    assert len(ids) == 6
    replied = ["", *[f"in reply to: {first}\n"] * 5]  # The line that shows it.
    sent = list(zip(ids, ["check id", *kept], ["cli@alpha", *senders], ["work", *["work@beta"] * 5],
                    replied))

    def page(node, msg_id):
        with node.network(), closing(http.client.HTTPConnection("127.0.0.1", ports[node])) as web:
            web.request("GET", f"/{node.name}/m/{msg_id}", headers={"Host": "localhost"})
            answer = web.getresponse()
            return answer.status, answer.read().decode()

    def shown_where_it_was_sent():
        for msg_id, body, sender, target, reply in sent:
            shown = alpha.kiv("msg", "show", msg_id).out
            header = rf"{msg_id} from {sender} to {target} at \d+ms \[sent\]"
            assert re.fullmatch(rf"{header}\n{reply}---\n{body}\n", shown), shown
            # The page shows what arrived on its node: a member let in on the web reads no more.
            assert page(alpha, msg_id) == (404, f"NOT_FOUND: message {msg_id}\n")

    for msg_id, body, sender, _, reply in sent:
        shown = beta.kiv("msg", "show", msg_id).out
        assert shown.startswith(f"{msg_id} from {sender} to work at ")
        head, shown_body = shown.split("---\n", 1)
        assert head.split("\n", 1)[1] == reply and body in shown_body, shown
        status, text = page(beta, msg_id)
        assert (status, body in text) == (200, True)
    shown_where_it_was_sent()
    document = alpha.kiv("--json", "msg", "show", ids[2]).json()
    assert (document["from"], document["owner"], document["source"], document["body"]) == (
        "ann", "work@beta", "sent", "kept 1")
    assert document["reply_to"] == first

    # A work of alpha's own holds other messages, and none of these.
    make_endpoint(alpha, "work")
    alpha.kiv("send", "work", "--from", "ann", input="not this one")
    local_id = re.search(r'msg-id="([A-Z2-7]+)"', alpha.kiv("ready", "work", "--once").out).group(1)
    assert re.fullmatch(rf"{local_id} from ann to work at \d+ms \[spool\]\n---\nnot this one\n",
                        alpha.kiv("msg", "show", local_id).out)
    shown_where_it_was_sent()
    missing = alpha.kiv("msg", "show", "ZZZZZZZZ", status=1).err.splitlines()
    assert missing[0] == "MSG_NOT_FOUND: ZZZZZZZZ (this node holds no message with that id)"
    assert missing[1].startswith("MSG_MISS_INDEX: no index row for ZZZZZZZZ among 7 indexed ids")


def test_a_hundred_sends_at_once_arrive_once_each(lan):
    alpha, beta = (daemon.node for daemon in start_subnet(lan, "alpha", "beta"))
    listener = beta.start("kiv", "ready", "bob")
    wait_until(lambda: listed(alpha, "bob"))
    verdicts = []

    def send(n):
        done = alpha.kiv("send", "bob", input=f"note {n}", status=None)
        verdicts.append(done.err)

    threads = [threading.Thread(target=send, args=(n,)) for n in range(100)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all("SENT(WAN):bob@" in verdict for verdict in verdicts), verdicts
    wait_until(lambda: len(re.findall(r"note \d+", listener.out)) >= 100)
    assert sorted(re.findall(r"note (\d+)", listener.out), key=int) == [str(n) for n in range(100)]


def test_a_message_reported_sent_stays_marked_when_the_receiver_is_killed(lan):
    alpha_daemon, beta_daemon = start_subnet(lan, "alpha", "beta")
    alpha, beta = alpha_daemon.node, beta_daemon.node
    listener = beta.start("kiv", "ready", "bob")
    wait_until(lambda: listed(alpha, "bob"))
    for n in range(5):
        assert "SENT(WAN):bob@" in alpha.kiv("send", "bob", input=f"note {n}").err
    # Killed the moment the last verdict is printed: the mark of every message that was reported
    # sent is one that a copy arriving later would meet.
    doomed = [beta_daemon.wait_for_brain(), beta_daemon.pid]
    for pid in doomed:
        assert beta.signal_pid(pid, signal.SIGKILL)
    wait_until(lambda: not any(is_running(pid) for pid in doomed))
    with closing(sqlite3.connect(beta.home / "fenery/bob/spool.db")) as spool:
        assert spool.execute("SELECT COUNT(*) FROM wan_seen").fetchone() == (5,)
        assert spool.execute("SELECT COUNT(*) FROM messages").fetchone() == (0,)
    listener.wait_for("note 4")
    assert re.findall(r"note \d", listener.out) == [f"note {n}" for n in range(5)]


def allow(node, endpoint, sender):
    store = node.home / "identity/trust/access.json"
    access = json.loads(store.read_text())
    rule = {"subject": {"kind": "sender-endpoint", "id": sender}, "decision": "allow"}
    access["endpoints"] = [{"endpoint": endpoint, "rules": [rule]}]
    store.write_text(json.dumps(access))


def test_a_closed_subnet_admits_only_replies_and_a_revoked_node_nothing(lan):
    alpha, beta = paired(lan, mode="--closed")
    ann = alpha.start("kiv", "ready", "ann")
    bob = beta.start("kiv", "ready", "bob")
    carol = beta.start("kiv", "ready", "carol")
    wait_until(lambda: listed(alpha, "carol") and listed(beta, "ann"))

    alpha_id, beta_id = node_id(alpha), node_id(beta)
    refused = beta.kiv("send", "ann", input="first", env=session_of("bob"), status=1)
    assert refused.err.startswith(f"WAN_REFUSED:ann@{alpha_id} — the receiver denied")
    # What was turned away was not sent, and does not read back as if it had been.
    with closing(sqlite3.connect(beta.home / "messages/index.db")) as index:
        (refused_id,), = index.execute("SELECT short_id FROM message_ids WHERE owner = 'ann'")
    unsent = beta.kiv("msg", "show", refused_id, status=1)
    assert unsent.out == "" and unsent.err.startswith(f"MSG_NOT_FOUND: {refused_id} "), unsent.err
    allow(alpha, "ann", "bob")
    sent = beta.kiv("send", "ann", input="asking", env=session_of("bob"))
    assert "SENT(WAN):ann@" in sent.err
    ann.wait_for("asking")

    reply = alpha.kiv("send", "bob", input="answer", env=session_of("ann"))
    assert "SENT(WAN):bob@" in reply.err
    bob.wait_for("answer")
    unasked = alpha.kiv("send", "carol", input="unasked", env=session_of("ann"), status=1)
    assert unasked.err.startswith(f"WAN_REFUSED:carol@{beta_id}")
    rested = alpha.kiv("endpoint", "suspend", "carol@beta", status=1)
    assert rested.err == (
        f"SUSPENDED_REFUSED:carol@beta: {beta_id} closed the stream without a reply (access gate)\n"
    )

    revoke = start_revoke(alpha, "beta", "--force-rotate-seed", subnet="lab")
    capture_admin_key(revoke)
    revoke.wait()
    after = beta.kiv("send", "ann", input="still here?", env=session_of("bob"), status=1)
    assert re.match(r"WAN_(FAIL|UNCONFIRMED):ann", after.err), after.err
    assert "still here?" not in ann.out and "unasked" not in carol.out


def test_an_endpoint_on_another_node_is_rested_woken_and_forked(lan):
    alpha, beta = paired(lan)
    host(beta, "carol", "exec sleep 600")
    wait_until(lambda: listed(alpha, "carol"))
    beta_id = node_id(beta)
    suspended = alpha.kiv("endpoint", "suspend", "carol")
    assert re.search(rf"^SUSPENDED:carol\S* \(\w+->Suspended\) at {beta_id}$", suspended.err)
    counter = alpha.home / "identity/cli-ops.json"
    drawn = counter.read_text()
    woke = alpha.kiv("endpoint", "wake", "carol@beta")
    assert re.search(rf"^WOKE:carol@beta \(Suspended->\w+\) at {beta_id}$", woke.err)
    again = alpha.kiv("endpoint", "wake", "carol@beta")
    assert again.err == f"NO_EDGE:carol@beta (already in the target state) at {beta_id}\n"
    # The daemon gave their ids from the block that it drew for the first.
    assert counter.read_text() == drawn
    nobody = alpha.kiv("endpoint", "wake", "nobody@beta", status=1)
    assert "NO_ENDPOINT:nobody@beta:" in nobody.err

    forked = alpha.kiv("endpoint", "fork", "carol@beta", "dave", "--subnet", "lab")
    assert "FORKED:carol@beta -> dave on beta" in forked.err
    assert (beta.home / "fenery/dave/info.json").exists()
    taken = alpha.kiv("endpoint", "fork", "carol@beta", "dave", "--subnet", "lab", status=1)
    assert "FORK_REFUSED:carol@beta on beta" in taken.err and "— taken:" in taken.err
    assert not (alpha.home / "fenery/dave").exists()


def test_a_shell_on_another_node_is_attached_to_as_soon_as_it_starts(lan):
    alpha, beta = (daemon.node for daemon in start_subnet(lan, "alpha", "beta"))
    # Alpha first hears of the shell from its record before its first run, which no harness
    # holds: neither then nor once it runs is it one that only a harness reaches.
    create_shell(beta, "r0")
    wait_until(lambda: listed(alpha, "r0"), "alpha to list r0", 180)
    early = alpha.terminal("kiv", "rc", "r0", columns=200)
    # Only its own node starts a session, and the line says how.
    assert "[no live session for 'r0' on beta" in early.wait(status=1).text
    assert "`kiv go r0` on beta starts it]" in early.text
    endpoint(beta, "start", "r0")
    wait_online(beta, "r0")
    window = alpha.terminal("kiv", "rc", "r0")
    window.wait_for("This shell is the endpoint 'r0'")
    window.type("\x02d")
    assert "[detached — 'r0' still running]" in window.wait().text


def test_keys_to_another_node_ride_through_its_new_brains_and_are_typed_once(lan):
    """A brain that is killed or refreshed leaves its attachments to the next, which reads their
    streams from the start, and which the daemon tells what it has typed already."""
    alpha, beta = paired(lan)
    window = attach_to_carol(alpha, beta)
    daemon = Daemon(beta)
    renewals = [lambda: daemon.signal_brain(signal.SIGKILL), lambda: beta.kiv("node", "refresh")]
    # Each renewal starts the next generation of brain, so turn N is served by generation N.
    for turn, renew in enumerate([None, *renewals]):
        old = daemon.wait_for_brain()
        if renew:
            renew()
        # Typed as the brain goes, or before the next has come: the keys need no brain, so the old
        # one can still be ending, and named as ready, once they are typed.
        window.type(f"echo {turn} >> typed; echo done$(({turn}))\r")
        window.wait_for(f"done{turn}")
        assert not renew or daemon.wait_for_brain(turn) != old
    assert (beta.dir / "typed").read_text() == "0\n1\n2\n"
    assert [line for line in window.lines if line.startswith("done")] == ["done0", "done1", "done2"]
    window.type("\x02d")
    window.wait()


@pytest.mark.parametrize("daemon", ["current", "older"])
def test_a_controller_on_another_node_is_displaced_and_its_keys_stop(lan, daemon):
    """The far daemon types the keys of a remote controller only while it holds the seat; one
    that cannot type a stream's keys leaves them to its brain."""
    alpha, beta = paired(lan)
    if daemon == "older":
        Daemon(beta).stop()
        Daemon(beta).start(env={"KIV_TEST_STREAM_KEYS_UNSUPPORTED": "1"})
    window = attach_to_carol(alpha, beta)
    window.type("echo near >> typed\r")
    wait_until(lambda: (beta.dir / "typed").read_text() == "near\n")
    take_over(beta, "carol", window, beta)
    assert (beta.dir / "typed").read_text() == "near\ntaken\n"


@pytest.mark.parametrize("daemon", ["current", "older"])
def test_output_from_another_node_keeps_its_order_and_its_end(lan, daemon):
    """The far daemon writes a shell's output onto the stream itself while nothing else comes for
    the seat, and gives it back to its brain for a flood; a resize, and the end, come behind all the
    output before them. One that cannot leaves the output to its brain."""
    alpha, beta = paired(lan)
    if daemon == "older":
        Daemon(beta).stop()
        Daemon(beta).start(env={"KIV_TEST_STREAM_OUTPUT_UNSUPPORTED": "1"})
    window = attach_to_carol(alpha, beta)
    for key in range(3):
        window.type(f"echo key-$(({key} + 1))\r")
        window.wait_for(f"key-{key + 1}")
    window.type("seq 1 100000; echo flood-$((1 + 1))\r")
    window.resize(30, 100)
    window.wait_for("flood-2")
    lines = window.lines
    assert lines[lines.index("flood-2") - 1] == "100000"
    # Quiet again, and then a key: its echo follows on.
    time.sleep(0.2)
    window.type("echo idle-$((2 + 2))\r")
    window.wait_for("idle-4")
    # The end of a few lines, and of a flood: the first goes as the echo did, the second as a flood.
    for turn, output in enumerate(["", "seq 1 20000; "], start=1):
        if turn > 1:
            host(beta, "carol", "PS1='ready> ' exec sh")
            window = alpha.terminal("kiv", "rc", "carol")
            window.wait_for("ready>")
        window.type(f"{output}echo end-$((0 + {turn})); exit 3\r")
        window.wait()
        assert window.raw.index(f"end-{turn}".encode()) < window.raw.index(b"ended (Some(3))")


def test_a_session_that_a_person_drives_on_its_node_is_named_as_controlled_from_another(lan):
    """The node that hosts the session says who holds its controls, and the other node tells its
    user so, with the commands that watch or take it from there."""
    alpha, beta = paired(lan)
    host(beta, "carol", "PS1='ready> ' exec sh")
    wait_until(lambda: listed(alpha, "carol"))
    person = beta.terminal("kiv", "go", "carol")
    person.wait_for("ready>")
    # A bare id is named with the node, which the other node needs to reach it.
    for target, address in ("carol", "carol@beta"), ("lab:carol", "lab:carol"):
        window = alpha.terminal("kiv", "rc", target, columns=120)
        assert window.wait(status=1).text == (
            f"'{target}' is controlled by beta.\n"
            f"  kiv rc {address} --view   to watch read-only\n"
            f"  kiv rc {address} --take   to take control (kicks beta)")
    # `kiv go` asks first, as it does for a session of its own node's.
    asked = alpha.terminal("kiv", "go", "carol@beta", columns=120)
    asked.wait_for("[y/N]")
    assert ("'carol@beta' is being driven (currently driven from beta). Kick them off and take "
            "control? [y/N]") in asked.text
    asked.type("\r")
    assert "GO_CANCELLED:carol@beta: left at its controls; nothing attached" in asked.wait().text

    viewer = alpha.terminal("kiv", "rc", "carol@beta", "--view")
    viewer.wait_for("ready>")
    person.type("echo seen-$((2 + 3))\r")
    viewer.wait_for("seen-5")
    viewer.type("\x02d")
    viewer.wait()
    take_over(alpha, "carol@beta", person, beta)
    person = beta.terminal("kiv", "go", "carol")
    person.wait_for("ready>")
    taker = alpha.terminal("kiv", "go", "carol@beta", columns=120)
    taker.wait_for("[y/N]")
    taker.type("y\r")
    taker.wait_for("ready>")
    assert "[displaced — 'carol' was taken over by alpha]" in person.wait(status=None).text.replace("\n", "")
    taker.type("\x02d")
    taker.wait()

    # Held from the other node, the session's own node names that node too, not its key.
    holder = alpha.terminal("kiv", "rc", "carol@beta")
    holder.wait_for("ready>")
    assert beta.kiv("rc", "carol", status=1).err.startswith("'carol' is controlled by alpha.\n")
    asked = beta.terminal("kiv", "go", "carol", columns=120)
    asked.wait_for("[y/N]")
    assert "'carol' is being driven (currently driven from alpha). Kick" in asked.text
    asked.type("\r")
    asked.wait()


def test_a_viewer_on_another_node_sees_what_its_controller_types(lan):
    alpha, beta = paired(lan)
    window = attach_to_carol(alpha, beta)
    viewer = alpha.terminal("kiv", "rc", "carol", "--view")
    viewer.wait_for("ready>")
    window.type("seq 1 20000; echo seen-$((2 + 3))\r")
    viewer.wait_for("seen-5")
    time.sleep(0.2)
    window.type("echo again-$((3 + 4))\r")
    viewer.wait_for("again-7")
    window.type("\x02d")
    window.wait()


def test_a_node_that_is_away_is_named_and_nothing_is_sent_to_it(lan):
    settings = {"registry_pump_period_ms": 1000, "registry_evict_after_ms": 4000}
    alpha, beta = (daemon.node for daemon in start_members(lan, "alpha", "beta", **settings))
    # Beta has heard of alpha's work before it makes its own: each node still lists both.
    make_endpoint(alpha, "work")
    wait_until(lambda: "work" in hosts_of(beta, alpha))
    for name in "work", "carol":
        host(beta, name, "PS1='ready> ' exec sh")
    wait_until(lambda: {"work", "carol"} <= hosts_of(alpha, beta))
    assert "work" in hosts_of(beta, beta)

    # The local one is away, and one of the same name runs on the peer.
    assert alpha.kiv("send", "work", input="hi").err == (
        "NOTE: 'work' on this node is not running, so the message waits for it here; an endpoint "
        "named 'work' is online on beta (`kiv send work@beta` reaches that one)\nQUEUED:work\n")
    assert alpha.kiv("send", "carol", input="hi").err.startswith("SENT(WAN):carol@")

    # Once beta is away, its rows leave alpha's registry, but alpha's records still name it.
    lan.cut(beta)
    wait_until(lambda: not hosts_of(alpha, beta), timeout=60)
    assert alpha.kiv("send", "carol", input="lost", status=1).err == (
        "WAN_FAIL:carol — beta did not answer (nothing was sent). Check that kiv runs there and "
        "that this machine can reach it: `kiv node status` on each shows its peers.\n")
    # What never left does not read back as sent; what went before does.
    with closing(sqlite3.connect(alpha.home / "messages/index.db")) as index:
        (sent_id,), (lost_id,) = index.execute(
            "SELECT short_id FROM message_ids WHERE owner = 'carol' ORDER BY rowid")
    assert alpha.kiv("msg", "show", sent_id).out.splitlines()[0].endswith(" [sent]")
    unsent = alpha.kiv("msg", "show", lost_id, status=1)
    assert unsent.out == "" and unsent.err.startswith(f"MSG_NOT_FOUND: {lost_id} "), unsent.err
    attach = alpha.terminal("kiv", "rc", "carol", columns=300)
    attach.wait_for("'carol' is on beta, but it is not reachable (beta did not answer).")
    attach.wait(status=None)


def drop_packets(*nodes, percent):
    """Drops that share of what each node sends to the others, at random."""
    ruleset = f"""table inet loss {{
        chain out {{
            type filter hook output priority 0;
            oifname eth0 numgen random mod 100 < {percent} drop
        }}
    }}"""
    for node in nodes:
        node.run("/usr/sbin/nft", "-f", "-", input=ruleset)


@pytest.mark.parametrize("loss", [0, 10])
def test_a_slow_terminal_sees_a_flood_on_another_node_to_its_end(lan, loss):
    alpha, beta = paired(lan)
    host(beta, "carol", "PS1='ready> ' exec sh")
    wait_until(lambda: listed(alpha, "carol"))
    drop_packets(alpha, beta, percent=loss)
    see_a_flood_to_its_end_and_go_on(SlowWindow(alpha, "kiv", "rc", "carol"))


def hosts_of(node, host):
    """The endpoints that the node's registry shows live on the host."""
    path = node.home / "identity/registry/home.json"
    rows = json.loads(path.read_text())["by_id"] if path.exists() else {}
    return {name for name, found in rows.items()
            if any(row["node"] == node_id(host) and row["status"] != "Offline" for row in found)}
