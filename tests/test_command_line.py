"""What every run of kiv goes through: start-up, help, usage errors and giving up root."""

import json
import re
import shutil
from pathlib import Path

import pytest

from subnets import capture_admin_key, held_subnets
from testbed import KIV, wait_until

CYAN = b"\x1b[36m"
SUDO_BY_BIN = {"SUDO_UID": 2, "SUDO_GID": 2, "SUDO_USER": "bin"}


def test_version_and_help(node):
    assert re.fullmatch(r"kiv \d+\.\d+\.\d+\n", node.kiv("--version").out)
    page = node.kiv("--help").out
    headings = re.findall(r"\n\n(\w[\w ]*):", page)
    assert headings == ["Usage", "User commands", "Agent commands", "Options"]
    agents = page.split("\nAgent commands:\n", 1)[1].split("\n\n", 1)[0]
    assert re.findall(r"^  (\S+)", agents, re.M) == [
        "api", "endpoint", "how-to", "ready", "ring", "seal", "send", "shell", "whoami"]
    assert re.search(r"^  knock ", page.split("\nAgent commands:\n", 1)[0], re.M)
    assert node.kiv("help").out == page
    assert node.kiv().out == node.kiv("--json").out == page + "\n"
    surfaces = node.kiv("subnet", "create", "--help").out.split("\n\n")[-1].splitlines()
    assert surfaces[0] == "Control surfaces:" and len(surfaces) == 11
    # A join searches the LAN, and the DHT where lookup servers are set; no relay finds a member.
    for said in (node.kiv("subnet", "join", "--help").out, node.kiv("how-to", "subnet").out):
        assert "DHT where daemon.json" in said and "LAN + relay" not in said


def test_a_usage_error_names_the_argument_and_touches_nothing(node):
    for word in ("--nope", "nope"):
        done = node.kiv(word, env={"KIV_HOME": node.dir / "absent"}, status=2)
        assert done.out == "" and f"'{word}'" in done.err
    assert not (node.dir / "absent").exists()


@pytest.mark.parametrize(
    "words, refusal",
    [
        (("update", "--restart", "fetch"), "'fetch' cannot be used with '--restart'"),
        (("update", "--restart", "apply"), "'apply' cannot be used with '--restart'"),
        (("update", "-c", "apply"), "'apply' cannot be used with '--core-only'"),
        (("update", "--core-only", "adapters"), "'adapters' cannot be used with '--core-only'"),
        # The bare view's arguments were dropped: the subcommand ran on the session's own endpoint.
        (("endpoint", "monic", "--owner", "bob", "list"), "'list' cannot be used with '--owner"),
        (("endpoint", "trust-warning", "--owner", "bob", "show"), "'show' cannot be used with"),
        (("endpoint", "access", "--node-rules", "ab", "open", "bob"), "'open' cannot be used"),
        (("endpoint", "access", "bob", "open", "bob"), "'open' cannot be used with '[ENDPOINT]'"),
    ],
)
def test_a_bare_form_refuses_its_own_arguments_with_a_subcommand(node, words, refusal):
    before = node.snapshot()
    done = node.kiv(*words, status=2)
    assert done.out == "" and refusal in done.err
    assert node.snapshot() == before


def test_update_takes_c_for_core_only(node):
    page = node.kiv("update", "-c", "--help").out
    assert "-c, --core-only" in page
    assert node.kiv("update", "--json", "apply", "--help").out.startswith("Apply")


def test_endpoint_run_is_retired(node):
    said = node.kiv("--json", "endpoint", "run", "bob", status=2).err
    assert said.startswith("ENDPOINT_RUN_RETIRED: kiv endpoint run has been retired.")
    assert "RETIRED" not in node.kiv("endpoint", "--", "run", status=2).err


@pytest.mark.parametrize(
    "env, on_terminal, redirected",
    [
        ({}, True, False),
        ({"NO_COLOR": ""}, False, False),
        ({"CLICOLOR": "0"}, False, False),
        ({"CLICOLOR_FORCE": "0"}, True, False),
        ({"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, True, True),
    ],
)
def test_the_color_of_guidance(node, env, on_terminal, redirected):
    terminal = node.terminal("kiv", "endpoint", "run", env=env).wait(2)
    assert (CYAN in terminal.raw) == on_terminal
    assert (CYAN in node.kiv("endpoint", "run", env=env, status=2).err.encode()) == redirected


def test_a_closed_pipe_is_quiet_and_a_full_disk_is_a_fault(node):
    assert node.sh("mkfifo pipe; exec 3<>pipe 4>pipe 3<&-; kiv --help >&4").err == ""
    assert "(os error 28)" in node.sh("kiv --help >/dev/full", status=101).err


def test_an_ordinary_user_is_left_alone(node):
    assert node.kiv("--version", env=SUDO_BY_BIN, root=False).err == ""


def ids_of_a_command(node, **options):
    """The ids under which kiv runs a command, read while it waits on a full pipe."""
    fill = "dd if=/dev/zero of=pipe oflag=nonblock 2>/dev/null || true"
    script = f"rm -f pipe; mkfifo pipe; exec 3<>pipe; {fill}; exec kiv --version >&3"
    kiv = node.start("setpriv", "--groups=4", "sh", "-ec", script, **options)
    process = Path(f"/proc/{kiv.pid}")
    # Blocked in write(1, …): the command runs, so any change of account has been made.
    wait_until(lambda: (process / "syscall").read_text().startswith("1 0x1 "))
    ids = re.findall(r"^(?:Uid|Gid|Groups):(.*)", (process / "status").read_text(), re.M)
    return [set(line.split()) for line in ids]


@pytest.mark.real_root
def test_the_first_run_through_sudo_elects_the_account_of_later_runs_that_name_none(node):
    assert ids_of_a_command(node) == [{"0"}, {"0"}, {"4"}]

    terminal = node.terminal("kiv", "--version", env=SUDO_BY_BIN, columns=200)
    terminal.wait_for("which account should the kiv daemon (and its state) run under? [bin]:")
    terminal.type(" daemon \r")
    assert "ELECTED_DEFAULT_USER:daemon (recorded in /etc/kiv-core/" in terminal.wait().text
    assert (node.etc / "kiv-core/default-user").read_text() == "daemon\n"

    assert ids_of_a_command(node) == [{"1"}, {"1"}, set()]
    # A run through sudo is its invoker's, whoever was elected.
    assert ids_of_a_command(node, env=SUDO_BY_BIN) == [{"2"}, {"2"}, set()]


# sudo names one account in both, but the line for an administrator passes through the account's
# hands, which could put another's name beside its own id: for the election to record, or to show.
# Such a run acts for neither, keeps no root, and records nothing, whoever the machine elected.
@pytest.mark.real_root
@pytest.mark.parametrize("names, said", [
    ({"SUDO_UID": 65534, "SUDO_GID": 65534, "SUDO_USER": "bin"},
     "bin (uid 2) and SUDO_UID nobody (uid 65534)"),
    ({"SUDO_UID": 2, "SUDO_GID": 2, "SUDO_USER": "root"}, "root (uid 0) and SUDO_UID bin (uid 2)"),
    ({"SUDO_UID": 2, "SUDO_GID": 2, "SUDO_USER": "ghost"}, "no account and SUDO_UID bin (uid 2)"),
], ids=["another account", "root", "no account"])
def test_a_line_whose_sudo_user_is_not_its_sudo_uid_runs_nothing(node, names, said):
    record = node.etc / "kiv-core/default-user"
    home = node.dir / "fresh"
    for recorded in None, "daemon\n":
        if recorded:
            node.write(record, recorded)
        for command in ["endpoint", "list"], ["subnet", "create", "lab", "--open"]:
            done = node.kiv(*command, env={**names, "KIV_HOME": home}, status=1)
            assert done.out == "" and done.err == (
                f"SUDO_ACCOUNTS_DIFFER: SUDO_USER names {said} — kiv runs for neither of them, "
                "nor as root\n"), command
            assert not home.exists()
            assert record.read_text() == recorded if recorded else not record.parent.exists()


@pytest.mark.real_root
def test_no_command_runs_when_root_cannot_be_given_up(node):
    cannot_change_ids = ["setpriv", "--bounding-set=-setuid,-setgid"]
    done = node.run(*cannot_change_ids, "kiv", "--version", env={"PKEXEC_UID": 2}, status=1)
    assert done.out == ""
    assert re.fullmatch(r"DEELEVATE_FAIL: .* — refusing to run elevated over a user .*\n", done.err)


# Root of a user namespace holds no power over the machine's other accounts, whoever the machine
# elected or the environment names: kiv there is the account's that made the namespace.
@pytest.mark.parametrize("account", [
    pytest.param(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"],
                 marks=pytest.mark.real_root, id="another account"),
    pytest.param([], id="this account"),
])
def test_root_of_a_user_namespace_acts_for_no_other_account(node, account):
    node.copy_kiv()  # nobody runs kiv, and may not reach the build.
    node.write(node.etc / "kiv-core/default-user", "daemon\n")
    in_a_user_namespace = [*account, "unshare", "--user", "--map-root-user"]
    for env in {}, SUDO_BY_BIN, {"PKEXEC_UID": 2}:
        done = node.run(*in_a_user_namespace, "kiv", "--version", env=env)
        assert done.err == "" and done.out.startswith("kiv ")
    assert (node.etc / "kiv-core/default-user").read_text() == "daemon\n"


# Root of a new user namespace whose ids the machine's root maps onto a range, as a container's are.
IN_A_CONTAINER = """
import ctypes, os, sys
(unshared, shared), (mapped, maps) = os.pipe(), os.pipe()
child = os.fork()
if child == 0:
    assert ctypes.CDLL(None).unshare(0x10000000) == 0  # CLONE_NEWUSER
    os.write(shared, b"x")
    os.read(mapped, 1)
    os.setgroups([]); os.setresgid(0, 0, 0); os.setresuid(0, 0, 0)
    os.execvp(sys.argv[1], sys.argv[1:])
os.read(unshared, 1)
for name in "uid_map", "gid_map":
    with open(f"/proc/{child}/{name}", "w") as map:
        map.write("0 100000 65536")
os.write(maps, b"x")
sys.exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
"""


# Its root may become the container's accounts, and gives root up for them as the machine's does.
@pytest.mark.real_root
def test_root_of_a_container_acts_for_its_accounts(node):
    node.copy_kiv()  # The container's accounts are not the machine's: they may not reach the build.
    node.write(node.etc / "kiv-core/default-user", "daemon\n")
    for env, acting in ({}, "daemon (uid 1), the machine's default user"), \
                       (SUDO_BY_BIN, "bin (uid 2), the account that SUDO_UID names"):
        done = node.run("python3", "-c", IN_A_CONTAINER, "kiv", "--version", env=env)
        assert done.err.startswith(f"ACTING_FOR:{acting} — ")


@pytest.mark.real_root
def test_the_line_for_an_administrator_keeps_the_state_home_that_home_chose(node):
    passwd = node.etc / "passwd"
    others = [line for line in passwd.read_text().splitlines() if line.split(":")[2] != "1000"]
    passwd.write_text("\n".join([*others, "ann:x:1000:1000::/home/ann:/bin/sh", ""]))
    # HOME chooses the state home, as a service account's does; the root run's HOME will not.
    state = node.dir / "service/.kiv-core"
    node.write(state / "daemon.json", '{"relay": "disabled"}')
    kiv = shutil.copy(KIV, node.dir / "bin/reachable")
    own = {"PATH": "/usr/local/bin:/bin", "HOME": node.dir / "service", "KIV_HOME": None}
    refused = node.run(kiv, "subnet", "create", "lab", "--open", root=False, env=own, status=3)
    line = refused.err.splitlines()[-1]
    assert f" KIV_HOME={state} " in line
    node.run("chown", "-R", "1000:1000", node.dir)

    terminal = run_as_administrator(node, line)
    terminal.wait_for("which account should the kiv daemon (and its state) run under? [ann]:")
    terminal.type("\r")
    capture_admin_key(terminal)
    terminal.wait()
    subnets = json.loads((state / "identity/subnet.json").read_text())["subnets"]
    assert [subnet["name"] for subnet in subnets] == ["lab"]
    assert (state / "identity/subnet.json").stat().st_uid == 1000


# A root shell's environment, which has none of the refused run's settings.
ADMINISTRATOR = {"PATH": "/usr/local/bin:/bin", "KIV_HOME": None, "KIV_NTP_SERVER": None}


def refused_as_ann(node):
    """The line that kiv prints for an administrator when ann, who has no sudo, creates a subnet."""
    node.copy_kiv()  # The line names the executable that ann ran, which root runs as ann.
    passwd = node.etc / "passwd"
    others = [line for line in passwd.read_text().splitlines() if line.split(":")[2] != "1000"]
    passwd.write_text("\n".join([*others, f"ann:x:1000:1000::{node.dir}:/bin/sh", ""]))
    no_sudo = {"PATH": "/usr/local/bin:/bin", "KIV_DOCS_PORT": "it's 70"}
    refused = node.kiv("subnet", "create", "lab", "--open", root=False, env=no_sudo, status=3)
    *_, hint, line = refused.err.splitlines()
    assert hint.endswith("there is no sudo here; run as administrator:")
    # It carries the run's settings, each as the shell reads it back.
    assert line.startswith("  env SUDO_UID=1000 SUDO_GID=1000 SUDO_USER=ann ")
    assert f" 'KIV_DOCS_PORT=it'\\''s 70' KIV_HOME={node.home} " in line
    assert " KIV_LIVEHOST_RECONCILE_DISABLE=1 KIV_NTP_SERVER=off " in line
    node.run("chown", "-R", "1000:1000", node.dir)
    return line


@pytest.mark.real_root
@pytest.mark.parametrize("command", [["subnet", "join", "lab", "--code", "123456"],
                                     ["subnet", "create", "lab2", "--open"]])
def test_a_newcomer_whom_sudo_refuses_is_given_the_line_for_an_administrator(node, command):
    calls = node.stand_in("sudo", 'echo "$(id -un) is not in the sudoers file." >&2; exit 1')
    refused = node.terminal("kiv", *command, root=False, columns=400).wait(status=3)
    lines = refused.text.splitlines()
    hint = next(n for n, line in enumerate(lines) if line.startswith("ELEVATION_REQUIRED: "))
    assert lines[hint + 1] == "sudo would not run it; run as administrator:", refused.text
    assert lines[hint + 2].startswith("  env SUDO_UID=1000 SUDO_GID=1000 "), refused.text
    assert lines[hint + 2].endswith(" " + " ".join(command)), refused.text
    assert [call[0] for call in calls()] == ["env", "-n"]  # The run, then the question.


def run_as_administrator(node, line):
    """Runs the line in a root shell."""
    return node.terminal("sh", "-ec", line, env=ADMINISTRATOR, rows=80, columns=200)


def created_for_ann(node, terminal):
    """Proves the admin key of the subnet that the line creates. Returns all that it printed."""
    capture_admin_key(terminal)
    terminal.wait()
    said = bytes(terminal.raw).decode(errors="replace")
    # The run kept the time check off, as ann had it, and worked on ann's home.
    assert "NTP_TOTP_UNCORRECTED: the time check is off (KIV_NTP_SERVER=off)" in said
    assert held_subnets(node).keys() == {"lab"}
    assert (node.home / "identity/subnet.json").stat().st_uid == 1000
    return said


@pytest.mark.real_root
def test_the_line_for_an_administrator_acts_for_the_account_that_was_refused(node):
    line = refused_as_ann(node)

    # Run as printed, it is the first elevated run: it elects the account and works on its home.
    terminal = run_as_administrator(node, line)
    terminal.wait_for("which account should the kiv daemon (and its state) run under? [ann]:")
    terminal.type("\r")
    terminal.wait_for("ELECTED_DEFAULT_USER:ann")
    terminal.wait_for("ACTING_FOR:ann (uid 1000), the account elected just now")
    created_for_ann(node, terminal)
    assert (node.etc / "kiv-core/default-user").read_text() == "ann\n"

    # Every later root run that names nobody acts for ann, and says so.
    assert "ACTING_FOR:ann (uid 1000), the machine's default user" in node.kiv("--version").err


@pytest.mark.real_root
def test_the_line_for_an_administrator_outweighs_the_account_that_the_machine_elected(node):
    (node.etc / "kiv-core").mkdir(exist_ok=True)
    (node.etc / "kiv-core/default-user").write_text("nobody\n")
    line = refused_as_ann(node)

    terminal = run_as_administrator(node, line)
    terminal.wait_for("ACTING_FOR:ann (uid 1000), the account that SUDO_UID names")
    assert "nobody" not in created_for_ann(node, terminal)
    assert (node.etc / "kiv-core/default-user").read_text() == "nobody\n"
    assert "ACTING_FOR:nobody (uid 65534), the machine's default user" in node.kiv("--version").err


@pytest.mark.real_root
def test_the_line_for_an_administrator_gives_the_daemon_the_accounts_own_group(node):
    (node.etc / "kiv-core").mkdir(exist_ok=True)
    (node.etc / "kiv-core/default-user").write_text("ann\n")
    line = refused_as_ann(node)
    # As ann could have edited it before the administrator pasted it: root's group, or the disk's.
    assert " SUDO_GID=1000 " in line and line.endswith(" subnet create lab --open")
    for group in "0", "6":
        edited = line.replace(" SUDO_GID=1000 ", f" SUDO_GID={group} ")
        edited = edited.removesuffix(" subnet create lab --open")
        started = node.run("sh", "-ec", f"{edited} node start", env=ADMINISTRATOR)
        assert "ACTING_FOR:ann (uid 1000), the account that SUDO_UID names" in started.err
        pid = int((node.home / "daemon.pid").read_text())
        status = Path(f"/proc/{pid}/status").read_text()
        assert re.search(r"^Gid:\s+1000\s+1000\s+1000\s+1000$", status, re.M), group
        assert re.search(r"^Groups:\s*$", status, re.M), group
        assert all(path.stat().st_gid == 1000 for path in node.home.rglob("*")), group
        node.run("sh", "-ec", f"{edited} node stop", env=ADMINISTRATOR)
