"""Nodes in two networks, each behind a router that translates addresses, which know nothing of
each other but the relay server and the DHT of a public network, pair by code, talk and attach."""

import ctypes
import hashlib
import re
import time
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from daemons import Daemon
from messaging import open_access
from relays import relay_server, shown_peer, start_relay
from remotes import attached_shell_runs, listed
from subnets import code_of, create_subnet, held_subnets, node_id
from testbed import wait_until
from testbed.wan import PUBLIC_PREFIX, Wan, start_dht_nodes

READER = Path(__file__).with_name("testbed") / "dht_reader.py"


def sites_that_look_up(new_node):
    """Returns the public network, its DHT nodes as "HOST:PORT", and the two sites."""
    wan = Wan(new_node)
    start_relay(wan.public)
    lookup = start_dht_nodes(wan.public)
    alpha, beta = wan.site("alpha"), wan.site("beta")
    for node in alpha, beta:
        node.write(node.home / "daemon.json", "{}")
        open_access(node)
        Daemon(node).configure(
            relay_servers=[relay_server(wan)], lookup_servers=[lookup], registry_pump_period_ms=1000
        )
    return wan.public, lookup, alpha, beta


def rendezvous_id(subnet, step, code=None):
    """The node id under which a member answers joiners; with a code, the one that the DHT holds."""
    name = len(subnet).to_bytes(4, "big") + subnet.encode() + step.to_bytes(8, "big")
    if code is None:
        token = hashlib.sha256(b"kiv-core/pair/rendezvous/token" + name).digest()
    else:
        salt = hashlib.sha256(b"kiv-core/pair/rendezvous/coded-salt" + name).digest()[:16]
        sodium, token = ctypes.CDLL("libsodium.so.23"), ctypes.create_string_buffer(32)
        assert sodium.sodium_init() >= 0
        argon2id = ctypes.c_ulonglong(2), ctypes.c_size_t(64 << 20), ctypes.c_int(2)
        length = ctypes.c_ulonglong
        assert not sodium.crypto_pwhash(token, length(32), code.encode(), length(6), salt, *argon2id)
        token = token.raw
    seed = hashlib.sha256(b"kiv-core/pair/rendezvous/identity" + token).digest()
    key = Ed25519PrivateKey.from_private_bytes(seed).public_key()
    return key.public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


def dht_items(public, lookup, *keys):
    """What a plain DHT client on the public network reads under each node id: a text, or "-"."""
    read = public.run("/usr/bin/python3", READER, public.address, lookup, "8", "kiv/node-addr", *keys)
    return dict(line.split(" ", 1) for line in read.out.splitlines())


def test_nodes_behind_two_routers_pair_by_code_talk_and_attach(new_node):
    public, lookup, alpha, beta = sites_that_look_up(new_node)
    create_subnet(alpha)
    Daemon(beta).start()

    # Anyone who knows the name "lab" reads nothing of alpha's under its rendezvous ids, though the
    # same reader finds alpha's own record by its key, and the record of the code's id.
    seed = bytes.fromhex(held_subnets(alpha)["lab"]["seed_hex"])

    def read_by_name_and_code():
        step = int(time.time()) // 30
        by_name = [rendezvous_id("lab", near) for near in (step - 1, step, step + 1)]
        by_code = rendezvous_id("lab", step, code_of(seed, step * 30))
        read = dht_items(public, lookup, node_id(alpha), by_code, *by_name)
        assert [read[key] for key in by_name] == ["-"] * 3
        # The code's endpoint puts its record up as soon as it is bound, when it may know only its
        # LAN address, and again once the relay has lent it one or its router's mapping is seen:
        # only that one can bring a joiner behind another router here.
        reachable = f"{PUBLIC_PREFIX}." in read[by_code]
        return read[node_id(alpha)] != "-" and reachable and read[by_code]

    wait_until(read_by_name_and_code, "the code's record with a public address", 60)

    # Nothing runs on alpha for its code: it is read off an authenticator app.
    code = code_of(seed)
    started = time.monotonic()
    joined = beta.kiv("subnet", "join", "lab", "--code", code)
    print(f"subnet join to JOINED: {(time.monotonic() - started) * 1000:.0f} ms")
    assert re.match(r"JOINED SUBNET: lab\n", joined.out)
    # Nothing but the public network joins the two sites: beta reaches alpha through the relay,
    # or on a path punched through alpha's router.
    path = rf"{shown_peer(alpha)}  +(relayed via turn:|direct {re.escape(PUBLIC_PREFIX)}\.)"
    wait_until(lambda: re.search(path, beta.kiv("node", "status").out), "beta reaches alpha")

    listener = beta.start("kiv", "ready", "bob")
    wait_until(lambda: listed(alpha, "bob"))
    sent = alpha.kiv("send", "bob", input="across two routers")
    assert sent.err == f"SENT(WAN):bob@{node_id(beta)}\n"
    listener.wait_for("across two routers")

    attached_shell_runs(alpha, beta)

    # Both start again with new addresses on the relay, and find each other by id alone.
    for node in alpha, beta:
        Daemon(node).stop()
        Daemon(node).start()
    started = time.monotonic()
    sent = alpha.kiv("send", "bob", input="after both restarted")
    assert sent.err == f"SENT(WAN):bob@{node_id(beta)}\n"
    listener.wait_for("after both restarted")
    print(f"message to a peer found by id: {(time.monotonic() - started) * 1000:.0f} ms")


def test_a_guided_join_asks_for_the_code_to_look_a_member_up_by(new_node):
    _, _, alpha, beta = sites_that_look_up(new_node)
    create_subnet(alpha)
    Daemon(beta).start()
    started = time.monotonic()
    terminal = beta.terminal("kiv", "subnet", "join", "lab", rows=80, columns=200)
    # Across two networks no member answers by name.
    terminal.wait_for('No "lab" member answered by name here; the lookup servers find one by its code')
    print(f"subnet join to asking for the code: {(time.monotonic() - started) * 1000:.0f} ms")
    # The admins' code finds a member too, since a joiner types either without saying which.
    terminal.type(code_of(bytes.fromhex(held_subnets(alpha)["lab"]["admin_seed_hex"])) + "\r")
    assert "JOINED SUBNET: lab" in terminal.wait().text


def test_a_join_that_cannot_get_through_names_the_network_causes(new_node):
    wan = Wan(new_node)
    lookup = start_dht_nodes(wan.public)
    alpha, beta = wan.site("alpha"), wan.site("beta")
    for node in alpha, beta:
        node.write(node.home / "daemon.json", "{}")
        open_access(node)
        Daemon(node).configure(lookup_servers=[lookup])
    create_subnet(alpha)
    Daemon(beta).start()
    code = alpha.kiv("subnet", "show-code", "--json").json()["code"]

    joining = beta.start("kiv", "subnet", "join", "lab", "--code", code)
    joining.wait_for('Searching for a "lab" member (LAN + DHT)…\n')
    joining.wait_for("  …still searching (15s elapsed)\n")
    said = joining.wait(1, timeout=150).err
    assert "\nOr, from this machine's network:\n- This machine is behind a router" in said
    assert "- No relay server is configured here (`relay_servers` in daemon.json)" in said


def test_a_verbose_join_with_a_code_looks_the_member_up_by_it(new_node):
    _, _, alpha, beta = sites_that_look_up(new_node)
    create_subnet(alpha)
    Daemon(beta).start()
    code = code_of(bytes.fromhex(held_subnets(alpha)["lab"]["seed_hex"]))
    joined = beta.kiv("subnet", "join", "lab", "--code", code, "--verbose")
    said = 'No "lab" member answered by name here; the lookup servers find one by its code — submit'
    assert said in joined.err
    assert joined.out.startswith("JOINED SUBNET: lab\n")
