"""Shell instances as an adapter's author sees them: spawned, bound, driven, relinked, torn down."""

import hashlib
import json
import hmac
import os
import re
import signal
from pathlib import Path

from adapters import add_adapter
from daemons import Daemon
from messaging import make_endpoint, open_access
from subnets import start_subnet
from testbed import is_running, is_sanitized, wait_until

# Binds with the token from its environment and stays up; the test drains its frames itself.
PROGRAM = """#!/bin/sh
printf '%s' "$KIV_LINK_TOKEN" >"$2/token.seen"
kiv api bind-shell 2>"$2/bind.log"
exec sleep 600
"""

SHELL = """kind = "shell"

[shell]
spawn = "sh {adapter_dir}/prog {id} {perch_dir}"
max_instances_per_owner = 2
{more}

[shell.capabilities.echo]
args = ["text"]

[shell.capabilities.reboot]
require_approval = "remembered"

[shell.drive]
types = ["ping"]

[shell.tunnel]
enable = true

[profiles.wide]
"""


def add_term(node, more=""):
    node.write("term/prog", PROGRAM)
    return add_adapter(node, SHELL.replace("{more}", more), "term")


def shell(node, verb, *words, **options):
    """A verb of bob's. The owner goes first: everything after a command's op is the op's."""
    return node.kiv("shell", verb, "--owner", "bob", *words, **options)


def spawned(node, adapter="term"):
    """Spawns an instance and waits for its program to bind. Gives its id and folder."""
    done = shell(node, "spawn", adapter)
    shell_id = re.match(r"SHELL_SPAWNED:(\S+) owner=bob pid=\d+ ", done.err).group(1)
    folder = node.home / "fenery/bob/shells" / shell_id
    wait_until(lambda: '"status": "online"' in (folder / "info.json").read_text())
    return shell_id, folder


def token_of(folder):
    return (folder / "link.token").read_text()


def drain(node, shell_id, token, **options):
    return node.kiv("api", "poll", shell_id, "--link", token, **options)


def verify(token, row):
    mac, frame = row.split(" ", 1)
    key = hashlib.sha256(token.encode()).digest()
    assert hmac.new(key, frame.encode(), "sha256").hexdigest() == mac
    return frame


def test_a_spawned_shell_binds_and_drains_what_its_owner_sends(node, daemon):
    add_term(node)
    shell_id, folder = spawned(node)
    assert shell_id == "term-0"
    pid = json.loads((folder / "shell.launch.json").read_text())["pid"]
    parent = re.search(r"PPid:\s+(\d+)", open(f"/proc/{pid}/status").read()).group(1)
    assert int(parent) == daemon.pid, "the daemon makes the launch, so the shell is its child"
    token = token_of(folder)
    assert (folder / "token.seen").read_text() == token
    # The bind marks the shell online before it says so: its line may come a moment after.
    bound = "BOUND_SHELL:term-0 owner=bob status=online\n"
    wait_until(lambda: (folder / "bind.log").read_text().startswith(bound), "the bind's line")
    assert os.stat(folder / "link.token").st_mode & 0o777 == 0o600
    assert token not in open(f"/proc/{pid}/cmdline").read(), "any account reads a command line"

    assert "SHELL_SPOOLED:term-0 op=echo" in shell(node, "cmd", "term-0", "echo", "hi").err
    node.write("a.bin", "bytes")
    (node.dir / "a.bin").chmod(0o666)
    sent = shell(node, "send", "term-0", "hello", "--file", "a.bin").err
    assert re.search(r"SHELL_SPOOLED:term-0 text \+ file xfer-id=shx-\d+ ", sent)
    [copied] = (folder / "files").iterdir()
    assert copied.stat().st_mode & 0o777 == 0o600, "the copy is the owner's alone"
    refused = shell(node, "cmd", "term-0", "dance", status=1).err
    assert refused.startswith("SHELL_CMD_REFUSED:term-0: unknown op 'dance'")

    frames = [verify(token, row) for row in node.kiv("api", "poll", "term-0", env={"KIV_LINK_TOKEN": token}).out.splitlines()]
    assert frames[0] == '<EVENT type="shell_command" from="bob" op="echo">{&quot;text&quot;:&quot;hi&quot;}</EVENT>'
    assert frames[1] == '<EVENT type="shell_text" from="bob">hello</EVENT>'
    assert re.fullmatch(r'<EVENT type="shell_file" from="bob" xfer-id="shx-\d+" path="files/shx-\d+-a.bin">a.bin</EVENT>', frames[2])
    assert drain(node, "term-0", token).out == ""
    assert drain(node, "term-1", token, status=1).err == "AUTH_REFUSED:term-1: the link token belongs to term-0\n"

    assert "SHELL_DRIVEN:term-0 type=ping" in shell(node, "drive", "term-0", "--type", "ping", "x").err
    polled = node.kiv("api", "drive-poll", "term-0", env={"KIV_LINK_TOKEN": token})
    assert polled.out.startswith('<EVENT type="drive" from="bob" drive-type="ping">x</EVENT>\n')
    assert polled.err.startswith("DRIVE_DELIVERED:term-0 owner=bob")
    shell(node, "drive", "term-0", "--type", "ping", "y")
    lost = node.sh(f"kiv api drive-poll term-0 --link {token} >/dev/full", status=1)
    assert lost.err.startswith("DRIVE_POLL_FAIL:term-0: stdout write: "), "no DRIVE_DELIVERED"
    tokenless = node.kiv("api", "drive-poll", "term-0", env={"KIV_LINK_TOKEN": None}, status=1)
    assert tokenless.err == "DRIVE_POLL_REFUSED:term-0: no link token: give --link, or run with KIV_LINK_TOKEN set\n"
    for presented, named, said in (("gone", "term-0", "no instance holds this link token"),
                                   (token, "term-1", "the link token belongs to term-0")):
        refused = node.kiv("api", "poll", named, env={"KIV_LINK_TOKEN": presented}, status=1)
        assert refused.err == f"AUTH_REFUSED:{named}: {said}\n", "a shell's drain, refused as one"
    make_endpoint(node, "ann")
    stray = node.kiv("api", "poll", "ann", env={"KIV_LINK_TOKEN": "gone"}, status=1)
    assert stray.err.startswith("AUTH_REFUSED:ann (need --token"), "an endpoint's poll stays its own"

    listing = shell(node, "list", "--json").json()
    assert listing["shells"] == [{"id": "term-0", "alias": None, "adapter": "term", "status": "online"}]
    assert shell(node, "teardown", "term-0").err.endswith("SHELL_TORNDOWN:term-0 (slot + alias freed)\n")
    assert not folder.exists()
    assert drain(node, "term-0", token, status=1).err == "AUTH_REFUSED:term-0: no instance holds this link token\n"


def test_a_forced_relink_retires_the_token_and_restamps_what_waits(node, daemon):
    add_term(node)
    shell_id, folder = spawned(node)
    old = token_of(folder)
    shell(node, "send", shell_id, "waiting")
    assert shell(node, "relink", shell_id, status=1).err.startswith("SHELL_ALREADY_ONLINE:term-0: ")

    relinked = shell(node, "relink", shell_id, "--force").err
    assert "SHELL_FORCE_STOPPED:term-0 owner=bob" in relinked
    assert re.search(r"SHELL_RELINKED:term-0 owner=bob pid=\d+ status=binding", relinked)
    wait_until(lambda: (folder / "token.seen").read_text() != old)
    new = token_of(folder)
    assert (folder / "link.token.retired").read_text() == old
    assert drain(node, shell_id, old, status=1).err.startswith("AUTH_REFUSED:")
    rows = drain(node, shell_id, new).out.splitlines()
    assert [verify(new, row) for row in rows][-1] == '<EVENT type="shell_text" from="bob">waiting</EVENT>'


def test_bytes_cross_the_tunnel_both_ways_within_a_bound(node, daemon):
    add_term(node)
    shell_id, folder = spawned(node)
    token = token_of(folder)
    size = 16 << 20
    node.sh(f"head -c {size} /dev/urandom >up.bin; head -c {size} /dev/urandom >down.bin")
    drain_up = f"kiv api tunnel {shell_id} recv --link {token} >>up.got 2>/dev/null"
    reader = node.start("sh", "-c", f"until [ -e stop ]; do {drain_up}; done")
    sent = shell(node, "tunnel", shell_id, "send", input=(node.dir / "up.bin").read_bytes())
    assert sent.err == f"TUNNEL_SENT:{shell_id} bytes={size}\n"
    wait_until(lambda: (node.dir / "up.got").stat().st_size >= size, timeout=60)
    node.write("stop", "")
    reader.wait(0)
    assert (node.dir / "up.got").read_bytes() == (node.dir / "up.bin").read_bytes()

    writer = node.start("sh", "-c", f"kiv api tunnel {shell_id} send --link {token} <down.bin")
    drain_down = f"kiv shell tunnel {shell_id} recv --owner bob >>down.got 2>/dev/null"
    node.sh(f"until [ $(stat -c %s down.got 2>/dev/null || echo 0) -ge {size} ]; do {drain_down}; done")
    writer.wait(0)
    assert writer.err == f"TUNNEL_SENT:{shell_id} bytes={size}\n"
    assert (node.dir / "down.got").read_bytes() == (node.dir / "down.bin").read_bytes()
    status = open(f"/proc/{daemon.pid}/status").read()
    peak_kb = int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))
    assert peak_kb < 150 * 1024 or is_sanitized(daemon.pid), f"the daemon grew to {peak_kb} kB"

    shell(node, "tunnel", shell_id, "send", input=b"lost")
    lost = node.sh(f"kiv api tunnel {shell_id} recv --link {token} >/dev/full", status=1)
    assert lost.err.startswith(f"TUNNEL_FAIL:{shell_id}: stdout write: ")
    sideways = node.kiv("api", "tunnel", shell_id, "sideways", "--link", token, status=2)
    assert sideways.err == "USAGE: api tunnel <id> <send|recv> [--link <token>] (got 'sideways')\n"


def test_a_bound_shell_keeps_its_tunnel_when_the_daemon_starts_again(node, daemon):
    add_term(node)
    shell_id, folder = spawned(node)
    token = token_of(folder)
    pid = json.loads((folder / "shell.launch.json").read_text())["pid"]
    daemon.signal(signal.SIGKILL)
    daemon.start()
    assert is_running(pid), "the shell outlives its daemon"

    sent = shell(node, "tunnel", shell_id, "send", input=b"after the restart")
    assert sent.err == f"TUNNEL_SENT:{shell_id} bytes=17\n"
    got = node.kiv("api", "tunnel", shell_id, "recv", "--link", token)
    assert got.out == "after the restart"


def test_a_gated_op_asks_at_a_terminal_and_is_spooled_when_approved(node, daemon):
    add_term(node)
    shell_id, folder = spawned(node)
    pending = shell(node, "cmd", shell_id, "reboot", status=1).err
    assert "CONSENT_PENDING:shell-act:reboot: op 'reboot' is gated — " in pending
    assert "`kiv grant add shell-act:reboot bob`" in pending

    asked = node.terminal("kiv", "shell", "cmd", "--owner", "bob", shell_id, "reboot", columns=200)
    asked.wait_for("approve? [o]nce / [a]lways / [d]eny")
    asked.type("always\r")
    asked.wait(0)
    assert "GRANT_ADD:shell-act:reboot:bob:—" in asked.text
    assert "SHELL_SPOOLED:term-0 op=reboot" in asked.text
    assert "SHELL_SPOOLED:term-0 op=reboot" in shell(node, "cmd", shell_id, "reboot").err
    frames = drain(node, shell_id, token_of(folder)).out.splitlines()
    assert len(frames) == 2


def test_an_ask_off_a_terminal_raises_a_consent_notification_with_its_grant_line(node, daemon):
    subnets = [{"name": "lab", "seed_hex": "ab" * 32, "epoch": 1, "created": "0"}]
    node.write(node.home / "identity/subnet.json", json.dumps({"subnets": subnets}))
    add_term(node)
    shell_id, _ = spawned(node)
    pending = shell(node, "cmd", shell_id, "reboot", status=1).err
    notif_id = re.match(r"CONSENT_NOTIF:(\S+) \(answer it or use the grant-add line it carries\)\n", pending)[1]
    assert pending.endswith("allow always: `kiv grant add shell-act:reboot bob`\n")
    [row] = node.kiv("notif", "list", "--json").json()["notifs"]
    assert (row["notif_id"], row["kind"], row["subnet"]) == (notif_id, "consent", "lab")
    assert row["head"].startswith("consent-needed cap=shell-act:reboot agent=bob node=")

    node.kiv("grant", "add", "shell-act:reboot", "bob")
    assert "SHELL_SPOOLED:term-0 op=reboot" in shell(node, "cmd", shell_id, "reboot").err


def test_spawns_are_capped_whatever_the_profile_and_owners_are_checked(node, daemon):
    add_term(node)
    spawned(node)
    spawned(node, "term:wide")
    capped = shell(node, "spawn", "term:wide", status=1).err
    assert capped == "SHELL_CAP_REACHED:term:wide: 2/2 instance(s) exist for bob (over_cap=reject; teardown one to free a slot)\n"

    escape = node.kiv("shell", "spawn", "term", "--owner", "../../x", status=1)
    assert escape.err.startswith("INVALID_OWNER:../../x: ")
    assert not (node.home / "x").exists() and not (node.home.parent / "x").exists()


def test_a_grant_file_that_does_not_parse_is_left_as_it_is(node, daemon):
    node.kiv("node", "status")  # The node has a key, so the spawn authors a grant.
    add_term(node, "can_shutdown = true")
    broken = node.write(node.home / "identity/trust/grants.json", '{"rows": [')
    done = shell(node, "spawn", "term")
    assert re.search(r"CAN_SHUTDOWN_GRANT_WARN:term-0: .*left as it is", done.err)
    assert "SHELL_SPAWNED:term-0" in done.err
    assert broken.read_text() == '{"rows": ['


def test_what_a_command_starts_for_a_shell_holds_no_identity_of_the_callers(node):
    """A daemon started by a shell's own kiv call, and a shell launched by the command when no
    daemon answers, get the environment that the daemon gives a shell: no session's."""
    caller = {"KIV_AGENT_ID": "bob", "KIV_LINK_TOKEN": "the-callers", "KIV_SESSION_MARK": "m1"}
    refused = node.kiv("api", "bind-shell", env=caller, status=1)
    assert "DAEMON_AUTOSTART" in refused.err
    daemon = Daemon(node)
    environ = Path(f"/proc/{daemon.pid}/environ").read_text().split("\0")
    assert not [entry for entry in environ if entry.split("=")[0] in caller]
    daemon.stop()

    node.write("env/prog", 'env >"$2/env.seen.part"\nmv "$2/env.seen.part" "$2/env.seen"\n')
    add_adapter(node, SHELL.replace("{more}", ""), "env")
    make_endpoint(node, "bob")
    spawned = node.kiv("shell", "spawn", "env", env=caller)
    said = re.search(r"^SHELL_LAUNCH_IN_PROCESS:env-0: LAUNCH_ROUTE_NO_DAEMON: .* — (.*)$",
                     spawned.err, re.M)[1]
    assert said == "launching it from this command instead, in a session of its own and with " \
        "the environment the daemon gives a shell"
    seen = node.home / "fenery/bob/shells/env-0/env.seen"
    wait_until(seen.exists)
    variables = dict(line.split("=", 1) for line in seen.read_text().splitlines() if "=" in line)
    assert variables["KIV_LINK_TOKEN"] == token_of(seen.parent)
    assert not {"KIV_AGENT_ID", "KIV_SESSION_MARK"} & variables.keys()


def test_a_closed_shell_is_woken_by_its_waker(node, daemon):
    waker = node.write("term/waker", f"until [ -e {node.dir}/wake-now ]; do sleep 0.1; done\nexit 86\n")
    add_term(node, f'wake_command = "sh {waker}"')
    make_endpoint(node, "bob", rest_state="active", pid=daemon.pid)  # Alive while the daemon is.
    shell_id, folder = spawned(node)
    first = token_of(folder)
    node.kiv("endpoint", "suspend", "bob")
    wait_until(lambda: '"status": "offline"' in (folder / "info.json").read_text())
    wait_until((folder / "waker.pid").exists, timeout=30)

    node.write("wake-now", "")
    daemon.wait_for(re.compile(r"SHELL_WAKE:bob/term-0: revived owner; relaunched pid=\d+"))
    wait_until(lambda: '"status": "online"' in (folder / "info.json").read_text())
    assert token_of(folder) != first


def test_a_shell_on_the_other_node_is_driven_and_relinked_from_this_one(lan):
    alpha, beta = (daemon.node for daemon in start_subnet(lan, "alpha", "beta"))
    open_access(beta)
    beta.start("kiv", "ready", "bob").wait_for("READY:bob\n")
    add_term(beta)
    shell_id, folder = spawned(beta)
    old = token_of(folder)
    wait_until(lambda: "bob" in alpha.kiv("endpoint", "list").out, timeout=60)

    done = shell(alpha, "cmd", f"{shell_id}@beta", "echo", "hi").err
    assert done == f"SHELL_REMOTE:{shell_id} at beta: spooled op=echo at {shell_id}\n"
    counter = alpha.home / "identity/cli-ops.json"
    drawn = counter.read_text()
    driven = shell(alpha, "drive", f"{shell_id}@beta", "--type", "ping", "now").err
    assert driven == f"SHELL_REMOTE:{shell_id} at beta: drove {shell_id} type=ping (live slot, latest-wins)\n"
    missing = shell(alpha, "cmd", "term-9@beta", "echo", status=1).err
    assert missing == "NO_SHELL:term-9: no such instance for bob at beta\n"

    unforced = shell(alpha, "relink", f"{shell_id}@beta").err
    assert unforced == f"SHELL_REMOTE:{shell_id} at beta: already online\n"
    relinked = shell(alpha, "relink", f"{shell_id}@beta", "--force").err
    assert re.match(rf"SHELL_REMOTE:{shell_id} at beta: relinked {shell_id} pid=\d+ \(online at bind\)", relinked)
    assert counter.read_text() == drawn  # The daemon gave their ids, from the block that it drew.
    wait_until(lambda: (folder / "token.seen").read_text() != old)
    rows = drain(beta, shell_id, token_of(folder)).out.splitlines()
    assert verify(token_of(folder), rows[-1]).endswith(">{&quot;text&quot;:&quot;hi&quot;}</EVENT>")

    alpha.kiv("node", "stop", "--force")
    declined = shell(alpha, "cmd", f"{shell_id}@beta", "echo", "hi", status=1).err
    assert declined.startswith("DAEMON_START_DECLINED: daemon stopped by operator"), declined
    assert declined.endswith("the daemon was stopped by the operator, so nothing was done\n"), declined


def test_a_shell_shuts_down_only_its_own_owner(node, daemon):
    add_term(node, "can_shutdown = true")
    for owner in ("bob", "carol"):
        make_endpoint(node, owner, rest_state="active", pid=daemon.pid)
        node.kiv("shell", "spawn", "term", "--owner", owner)
    carols = node.home / "fenery/carol/shells/term-0"
    wait_until(lambda: '"status": "online"' in (carols / "info.json").read_text())
    grants = node.home / "identity/trust/grants.json"
    rows = json.loads(grants.read_text())["rows"]
    assert sorted(row["qualifier"] for row in rows) == ["bob", "carol"]
    assert {row["agent"] for row in rows} == {"term-0"}

    node.write(grants, json.dumps({"rows": [row for row in rows if row["qualifier"] == "bob"]}))
    token = token_of(carols)
    refused = node.kiv("api", "owner-shutdown", "term-0", "--link", token, status=1).err
    assert refused.startswith("OWNER_SHUTDOWN_REFUSED:term-0: can_shutdown not granted")

    node.write(grants, json.dumps({"rows": rows}))
    done = node.kiv("api", "owner-shutdown", "term-0", "--link", token).err
    assert done == "OWNER_SHUTDOWN:carol by term-0 (Active -> Suspended)\n"
    assert '"status": "offline"' in (carols / "info.json").read_text()
    assert not (carols / "link.token").exists()

    node.kiv("shell", "teardown", "term-0", "--owner", "bob")
    assert [row["qualifier"] for row in json.loads(grants.read_text())["rows"]] == ["carol"]


# In the older form that stored adapters keep: the token on the command line, bound with --link.
def test_a_stdin_shell_has_its_frames_typed_into_its_terminal(node, daemon):
    program = 'printf %s "$KIV_LINK_TOKEN" >"$3/env.seen"\nkiv api bind-shell --link "$2" 2>/dev/null\n'
    node.write("typed/prog", "#!/bin/sh\n" + program + 'stty -echo\nexec cat >"$3/typed.log"\n')
    manifest = SHELL.replace("{more}", 'command_receipt = "stdin"').replace("max_instances_per_owner = 2\n", "")
    added = add_adapter(node, manifest.replace("{id} {perch_dir}", "{id} {link_token} {perch_dir}"), "typed")
    assert "ADAPTER_TOKEN_ON_COMMAND_LINE:typed: [shell] spawn names {link_token}, which puts each " in added.err
    assert "ADAPTER_TOKEN_ON_COMMAND_LINE" not in add_term(node).err
    shell_id, folder = spawned(node, "typed")
    assert (folder / "env.seen").read_text() == token_of(folder)
    sent = shell(node, "send", shell_id, "hello there").err
    assert sent.endswith(f"\nSHELL_SENT:{shell_id} text (1 frame(s) via stdin)\n")
    wait_until(lambda: "hello there" in (folder / "typed.log").read_text())
    line = (folder / "typed.log").read_text().splitlines()[0]
    assert verify(token_of(folder), line) == '<EVENT type="shell_text" from="bob">hello there</EVENT>'
    again = shell(node, "send", shell_id, "again").err
    assert again.endswith(f"SHELL_SENT:{shell_id} text (1 frame(s) via stdin)\n")
    wait_until(lambda: "again" in (folder / "typed.log").read_text())


def test_an_adapter_stored_with_the_token_on_a_command_line_is_warned_of_once_at_a_spawn(node, daemon):
    node.write("old/prog", PROGRAM)
    add_adapter(node, SHELL.replace("{more}", "").replace("{perch_dir}", "{perch_dir} {link_token}"), "old")
    (node.home / "adapters/old/token-warning.said").unlink()  # As an earlier release left it.
    warning = "ADAPTER_TOKEN_ON_COMMAND_LINE:old: [shell] spawn names {link_token}"
    assert warning in shell(node, "spawn", "old").err
    assert warning not in shell(node, "spawn", "old").err


# The daemon, having found that bob had no shells as it logged his first message, still tells of
# his next one the shell made meanwhile.
def test_a_shell_made_after_its_owner_has_sent_is_told_of_the_next_message(node, daemon):
    add_term(node)
    make_endpoint(node, "bob")
    make_endpoint(node, "carol")
    for body in ("before any shell", "after the shell"):
        if body == "after the shell":
            shell_id, folder = spawned(node)
        sent = node.kiv("send", "carol", "--from", "bob", input=body)
        assert sent.err.strip().endswith("QUEUED:carol"), sent.err
    polled = node.kiv("api", "poll", shell_id, env={"KIV_LINK_TOKEN": token_of(folder)}).out
    frames = [verify(token_of(folder), row) for row in polled.splitlines()]
    told = [frame for frame in frames if 'kind="MSG_OUT"' in frame]
    assert len(told) == 1 and "after the shell" in told[0], frames
