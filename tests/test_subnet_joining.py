"""Fresh nodes that know no address of each other form a subnet, and one is put out again."""

import json
import re
import socket
import threading
import time

from daemons import Daemon
from subnets import (
    capture_admin_key,
    code_of,
    create_subnet,
    form_subnet,
    held_subnets,
    node_id,
    pairing_code,
    roster,
    start_revoke,
    start_subnet,
)
from testbed import wait_until


def registry(node, subnet):
    """The endpoints that the node's snapshot lists."""
    path = node.home / f"identity/registry/{subnet}.json"
    return json.loads(path.read_text())["by_id"] if path.exists() else {}


def test_create_join_and_revoke(lan):
    alpha, beta = lan.add("alpha"), lan.add("beta")
    create_subnet(alpha)
    alpha.kiv("ready", "ann", "--once")
    code = alpha.kiv("subnet", "show-code", "--json").json()["code"]
    beta.kiv("ready", "bob", "--once")
    joined = beta.kiv("subnet", "join", "lab", "--code", code)
    # As docs/pairing.md has it: the members' code follows, and last what happens next.
    assert re.match(r"JOINED SUBNET: lab\n\d{6}\notpauth://", joined.out)
    assert joined.err.splitlines()[-1].startswith('Machines in "lab" will see each other shortly')
    assert "NOW THE SYNC HOME FOR: bob" in joined.err
    assert "now recognize and trust each other" in joined.err and "already trusted" not in joined.err
    # Each learns the other's endpoints at once, well before a round of the pump (30 s).
    wait_until(lambda: "ann" in registry(beta, "lab") and "bob" in registry(alpha, "lab"), timeout=10)
    seed = held_subnets(alpha)["lab"]["seed_hex"]
    assert held_subnets(beta)["lab"]["seed_hex"] == seed
    assert re.search("beta +online", alpha.kiv("subnet", "status", "--nodes").out)
    assert re.search("alpha +online", beta.kiv("subnet", "status", "--nodes").out)

    alpha.write("note.txt", "for members\n")
    alpha.kiv("serve", "add", "note.txt")
    assert beta.kiv("fetch", "alpha/f/note.txt").out == "note.txt\n"
    revoke = start_revoke(alpha, "beta", "--force-rotate-seed", subnet="lab")
    capture_admin_key(revoke)
    revoke.wait()
    assert "beta" not in alpha.kiv("subnet", "status", "--nodes").out
    # Alpha takes beta for a stranger now, and says nothing to it; beta's fetch says what that means.
    refused = beta.kiv("fetch", "alpha/f/note.txt", "again", status=1).err
    assert refused.endswith(": the node closed the connection as soon as it was made: it does so "
                            "when it does not count this node as a member of any subnet that they "
                            "share (after revoking it, for instance), and when it stops\n")

    # Having forgotten when it last heard from alpha, beta has to ask.
    Daemon(beta).stop()
    for path in (beta.home / "identity/registry").glob("*"):
        path.unlink()
    Daemon(beta).start()
    asked = beta.kiv("subnet", "status", "--nodes")
    assert "Checking remote nodes…" in asked.err and re.search("alpha +offline", asked.out)
    assert held_subnets(beta)["lab"]["seed_hex"] == seed != held_subnets(alpha)["lab"]["seed_hex"]


def test_a_second_subnet_between_the_same_machines_says_they_trusted_each_other(lan):
    alpha, beta = start_subnet(lan, "alpha", "beta")
    create_subnet(alpha.node)
    code = alpha.node.kiv("subnet", "show-code", "lab", "--json").json()["code"]
    joined = beta.node.kiv("subnet", "join", "lab", "--code", code)
    assert joined.out.startswith("JOINED SUBNET: lab\n")
    assert "The machines already trusted each other — membership refreshed." in joined.err
    assert "recognize and trust" not in joined.err


def test_a_wrong_code_gains_nothing(lan):
    [alpha] = start_subnet(lan, "alpha")
    beta = lan.add("beta")
    wrong = f"{(int(pairing_code(alpha.node)) + 1) % 10**6:06}"
    typo = beta.kiv("subnet", "join", "home", "--code", wrong[:5], status=2)
    assert typo.err.startswith("USAGE: --code takes the subnet's current six digits")
    refused = beta.kiv("subnet", "join", "home", "--code", wrong, status=1)
    assert "JOIN_FAIL:home: wrong code" in refused.err and not refused.out
    assert not held_subnets(beta) and not roster(beta)
    assert node_id(beta) not in roster(alpha.node)


def test_a_guided_join_asks_for_the_code_once_a_member_has_answered(lan):
    [alpha] = start_subnet(lan, "alpha")
    beta = lan.add("beta")
    assert "6-digit code is required" in beta.kiv("subnet", "join", "home", status=2).err
    searched = beta.kiv("subnet", "join", "home", root=False, status=3).err
    assert "Searching for" in searched and "ELEVATION_REQUIRED" in searched

    lan.cut(alpha.node)
    terminal = beta.terminal("kiv", "subnet", "join", "--verbose", rows=80, columns=200)
    terminal.wait_for("Subnet name:")
    terminal.type("home\r")
    terminal.wait_for("…still searching (3s elapsed")
    lan.restore(alpha.node)
    terminal.wait_for(f'Found a "home" member ({node_id(alpha.node)[:12]}…)', timeout=60)
    assert "ceremony clock: TOTP step" in terminal.text
    terminal.type("12 345\r")  # A slip, which the member never sees.
    terminal.wait_for("That is not six digits — enter the CURRENT 6-digit code:")
    terminal.type(f"{(int(pairing_code(alpha.node)) + 1) % 10**6:06}\r")
    terminal.wait_for("Wrong code")
    pause_ends = time.time() + 2.1  # The member takes no guess right after a wrong one.
    wait_until(lambda: time.time() > pause_ends)
    terminal.type(pairing_code(alpha.node) + "\r")
    assert "JOINED SUBNET: home" in terminal.wait().text


def test_a_mistyped_name_is_named_first_and_the_search_says_little_meanwhile(lan):
    [alpha] = start_subnet(lan, "alpha")
    beta, gamma = lan.add("beta"), lan.add("gamma")
    on_terminal = beta.terminal("kiv", "subnet", "join", "hmoe", rows=80, columns=200)
    logged = gamma.kiv("subnet", "join", "hmoe", status=1, timeout=150)
    # A member of "home" is in plain reach: the way past the LAN is not why.
    for said in on_terminal.wait(1, timeout=150).text, logged.err:
        # As docs/pairing.md has it: the failure, three things to check and the detail first.
        failure = said[said.index("NO_SEED_HOLDER:hmoe: no member answered"):].splitlines()
        assert [line[:2] for line in failure[1:4]] == ["- "] * 3
        assert failure[4].startswith("detail: ")
        assert failure[5].startswith('Most likely: the name "hmoe" is mistyped')
        assert "NAT" not in said and "No relay server" not in said and "deadline" not in said
        assert "node id" not in said and "no machine answered for this subnet name" in said
    # One line rewritten in place on a terminal; a few in a log, of a search of about 80 s.
    assert len(re.findall("still searching", on_terminal.text)) == 1
    assert 2 <= len(re.findall("still searching", logged.err)) <= 6


def join_timed(node, subnet, code):
    started = time.monotonic()
    joined = node.kiv("subnet", "join", subnet, "--code", code)
    assert joined.out.startswith(f"JOINED SUBNET: {subnet}\n")
    took = time.monotonic() - started
    print(f"subnet join to JOINED: {took * 1000:.0f} ms")
    return took


def test_a_right_code_costs_no_guess_right_after_create_nor_across_a_step(lan):
    alpha, beta, gamma = (lan.add(name) for name in ("alpha", "beta", "gamma"))
    member, _, _ = (Daemon(node).start() for node in (alpha, beta, gamma))
    # The subnet is made while the daemon runs, and joined within the same step.
    wait_until(lambda: time.time() % 30 < 10, timeout=30)
    made_in = int(time.time()) // 30
    create_subnet(alpha)
    assert join_timed(beta, "lab", pairing_code(alpha, "lab")) < 5
    assert int(time.time()) // 30 == made_in

    # A code read in the last second of a step, and typed in the next.
    wait_until(lambda: time.time() % 30 > 29, timeout=35)
    seed = bytes.fromhex(held_subnets(alpha)["lab"]["seed_hex"])
    read_at = int(time.time())
    code = code_of(seed, read_at)
    wait_until(lambda: int(time.time()) // 30 > read_at // 30)
    assert join_timed(gamma, "lab", code) < 5
    assert code != code_of(seed)
    assert "PAIRING_ATTEMPT_FAIL" not in member.log and "PAIR_JOINS_PAUSED" not in member.log
    assert "joins paused" not in alpha.kiv("subnet", "status").out


def test_a_stranger_who_guesses_pauses_joins_and_the_member_says_so(lan):
    [alpha] = start_subnet(lan, "alpha")
    mallory = lan.add("mallory")
    Daemon(mallory).start()

    def status():
        return alpha.node.kiv("subnet", "status").out

    for guesses in (1, 2, 3, 4):
        wrong = f"{(int(pairing_code(alpha.node)) + 1) % 10**6:06}"
        mallory.kiv("subnet", "join", "home", "--code", wrong, status=1)
        logged = alpha.wait_for(
            re.compile(rf"PAIR_JOINS_PAUSED:home: joins paused until (\S+) \(in \d+s\) after "
                       rf"{guesses} failed attempts?, from {mallory.address} — .*")
        )
        if guesses < 3:
            # A pause of a second or two, counted from the ceremony's start, may be over already.
            wait_until(lambda: "joins paused" not in status(), timeout=5)
            continue
        paused = alpha.node.kiv("subnet", "status", "--json").json()["subnets"][0]["joins_paused"]
        assert paused["failures"] == guesses and paused["from"] == [mallory.address]
        assert time.time() - 1 < paused["until_secs"] <= time.time() + 2**guesses
        shown = status()
        assert f"warning: subnet home: joins paused until {logged[1]} (in " in shown
        assert f"after {guesses} failed attempt" in shown and f"from {mallory.address}" in shown
        wait_until(lambda: time.time() > paused["until_secs"] + 0.1, timeout=10)

    # Once the pause is over, status says nothing of it, and the right code gets in.
    assert "joins paused" not in status()
    beta = lan.add("beta")
    join_timed(beta, "home", pairing_code(alpha.node))


def serve_time(node, ahead_secs):
    """A time server on the node, for as long as the test runs, that is `ahead_secs` ahead."""
    with node.network():
        server = socket.socket(type=socket.SOCK_DGRAM)
        server.bind(("0.0.0.0", 1230))

    def answer():
        while True:
            _, at = server.recvfrom(48)
            stamp = (int(time.time()) + ahead_secs + 2_208_988_800).to_bytes(4, "big")
            server.sendto(bytes(40) + stamp + bytes(4), at)

    threading.Thread(target=answer, daemon=True).start()


def test_a_pause_shows_by_this_machines_clock_where_a_time_server_sets_the_ceremonys(lan):
    # Both machines' clocks are ten minutes slow, and pair by the time server's.
    alpha, mallory = lan.add("alpha"), lan.add("mallory")
    form_subnet(alpha)
    serve_time(alpha, 600)
    for node in alpha, mallory:
        node.env["KIV_NTP_SERVER"] = f"{alpha.address}:1230"
    member, _ = Daemon(alpha).start(), Daemon(mallory).start()
    seed = bytes.fromhex(held_subnets(alpha)["home"]["seed_hex"])
    wrong = f"{(int(code_of(seed, time.time() + 600)) + 1) % 10**6:06}"
    mallory.kiv("subnet", "join", "home", "--code", wrong, status=1)
    member.wait_for(re.compile(r"PAIR_JOINS_PAUSED:home: joins paused until \S+ \(in [01]s\)"))
    time.sleep(2)
    assert "joins paused" not in alpha.kiv("subnet", "status").out
