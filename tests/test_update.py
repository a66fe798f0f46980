"""Applying a staged release: the trial that promotes or rolls it back, and what is refused."""

import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest

from daemons import Daemon
from subnets import form_subnet
from testbed import wait_until
from adapters import manifest
from updates import Releaser


def test_an_apply_restarts_only_the_brain_and_promotes_the_new_bytes(node):
    releaser = Releaser(node)
    daemon = Daemon(node).start()
    daemon_pid = daemon.pid
    new = releaser.newer_build()
    releaser.stage(3, new)

    applied = node.kiv("update", "apply")
    assert applied.out.startswith("Updated kiv-core to v0.71.0.")
    daemon.wait_for("BRAIN_PROMOTED: candidate v3")
    # The promotion is logged before it is recorded.
    wait_until(lambda: releaser.applied_state()["phase"] == "applied", "the promotion record")
    assert releaser.applied_state() == {"phase": "applied", "version": 3}
    assert daemon.pid == daemon_pid
    assert releaser.exe.read_bytes() == new
    assert (releaser.exe.parent / "kiv.old-3").read_bytes() != new

    again = node.kiv("update", "apply")
    assert again.out == "kiv-core is already up to date (v0.71.0).\n"


def test_a_brain_that_fails_its_trial_is_rolled_back_and_quarantined(node):
    form_subnet(node, name="home")
    releaser = Releaser(node)
    daemon = Daemon(node).start()
    releaser.stage(4, b"#!/bin/sh\nexit 1\n")

    node.kiv("update", "apply")
    daemon.wait_for("BRAIN_ROLLBACK: update v4 failed readiness", timeout=60)
    wait_until(lambda: releaser.applied_state()["phase"] == "rolled-back", "the rollback record")
    assert releaser.applied_state()["quarantine_version"] == 4
    daemon.wait_for_brain(generation=1)
    # The executable at the path is the previous one again, and the commands run.
    assert releaser.exe.read_bytes() == (releaser.exe.parent / "kiv.old-4").read_bytes()

    refused = node.kiv("update", "apply", status=1)
    assert refused.err.startswith("UPDATE_APPLY_QUARANTINED:v4 failed readiness")

    # Each subnet is told. The brain that starts next takes an earlier release's notices down.
    notices = node.kiv("notif", "list", "--json").json()["notifs"]
    told = [(row["subnet"], row["kind"], row["from_id"], row["head"]) for row in notices]
    assert told == [("home", "rollback", "kiv-update", "update v4 failed to come up — rolled back to v3, quarantined")]


@pytest.mark.parametrize("case, refusal", [
    ("forged", "ArtifactMismatch"),
    ("expired", "Expired"),
    ("revoked", "RevokedKey"),
    ("other channel", "ChannelMismatch"),
])
def test_untrusted_sets_are_refused_and_nothing_is_swapped(node, case, refusal):
    releaser = Releaser(node)
    before = releaser.exe.read_bytes()
    new = releaser.newer_build()
    if case == "forged":
        releaser.stage(3, new, signed=releaser.signed_set(3, b"what was signed"))
    elif case == "expired":
        releaser.stage(3, new, expires_in_ms=-60_000)
    elif case == "revoked":
        keys = json.loads((node.home / "identity/release-keys.json").read_text())["keys"]
        releaser.trust(keys=keys, revoked=[releaser.key_id])
        releaser.stage(3, new)
    else:
        releaser.stage(3, new, channel="beta")

    refused = node.kiv("update", "apply", status=1)
    assert refused.err.startswith(f"UPDATE_APPLY_REJECTED:{refusal}")
    assert releaser.exe.read_bytes() == before


def test_an_older_set_is_already_applied_and_a_damaged_keys_file_trusts_nothing(node):
    releaser = Releaser(node)
    (node.home / "releases").mkdir(parents=True)
    (node.home / "releases/applied.json").write_text('{"version":5}')
    releaser.stage(5, releaser.newer_build())
    assert "already up to date" in node.kiv("update", "apply").out

    releaser.stage(6, releaser.newer_build())
    (node.home / "identity/release-keys.json").write_text('{"keys": {"x": 1}}')
    refused = node.kiv("update", "apply", status=1)
    assert "RELEASE_KEYS_BAD:" in refused.err
    assert "UPDATE_APPLY_REJECTED:release-keys.json unprovisioned" in refused.err


def test_finish_restarts_the_daemon_onto_the_new_bytes(node):
    releaser = Releaser(node)
    daemon = Daemon(node).start()
    old_pid = daemon.pid
    new = releaser.newer_build()
    releaser.stage(3, new)

    finished = node.kiv("update", "apply", "--finish")
    assert finished.out.startswith("Updated kiv-core to v0.71.0 and restarted the daemon — "
                                   "the new version is fully live.")
    new_pid = daemon.pid
    assert new_pid != old_pid
    daemon.wait_for_brain()
    assert os.readlink(f"/proc/{new_pid}/exe") == str(releaser.exe)


def test_finish_is_refused_inside_a_hosted_session(node):
    releaser = Releaser(node)
    releaser.stage(3, releaser.newer_build())
    refused = node.kiv("update", "apply", "--finish", env={"FEN_SESSION_ID": "s1"}, status=3)
    assert refused.err.startswith("UPDATE_FINISH_REFUSED:")


def test_install_places_itself_once_and_registers_its_directory_once(node):
    exe = Releaser(node).exe
    digest = hashlib.sha256(exe.read_bytes()).hexdigest()
    fresh = {"HOME": str(node.dir / "user"), "KIV_HOME": str(node.dir / "user/.kiv-core"),
             "KIV_INSTALL_NO_FIREWALL": "1"}
    (node.dir / "user").mkdir()

    first = node.kiv("install", "--expect-sha256", f"  {digest.upper()} ", env=fresh)
    target = node.dir / "user/.kiv-core/bin/kiv"
    assert f"INSTALL_SHA256: {digest}\n" in first.out
    assert f"INSTALL_OK: placed {target}\n" in first.out
    assert target.read_bytes() == exe.read_bytes()
    profile = (node.dir / "user/.profile").read_text()
    assert profile == f'\n# added by kiv installer\nexport PATH="{target.parent}:$PATH"\n'
    # The folder is kiv's, the program anyone's to run, and the profile the user's, by its umask.
    users = os.umask(0)
    os.umask(users)
    made = (target.parent, target, node.dir / "user/.profile")
    modes = [path.stat().st_mode & 0o777 for path in made]
    assert modes == [0o700, 0o755, 0o666 & ~users]

    again = node.run(target, "install", env=fresh)
    assert f"INSTALL_OK: already installed at {target}\n" in again.out
    assert (node.dir / "user/.profile").read_text() == profile

    refused = node.kiv("install", "--expect-sha256", "00", env=fresh, status=1)
    assert refused.err.startswith(f"INSTALL_REFUSED:ExpectedShaMismatch — expected 00, "
                                  f"downloaded {digest}")


def test_install_keeps_a_hostile_directory_name_a_name(node):
    Releaser(node)
    (node.dir / "user").mkdir()
    hostile = "odd $(touch pwned) `x` \"q\" \\b"
    node.kiv("install", "--dir", hostile, env={"HOME": str(node.dir / "user")},
             cwd=node.dir / "user")
    profile = (node.dir / "user/.profile").read_text()
    login = node.sh(f". {node.dir}/user/.profile && printf %s \"$PATH\"", cwd=node.dir)
    assert login.out.split(":")[0] == str(node.dir / "user" / hostile)
    assert not (node.dir / "pwned").exists() and not (node.dir / "user/pwned").exists()
    assert "export PATH=" in profile


def test_install_checks_the_signed_sidecar(node):
    releaser = Releaser(node)
    exe_bytes = releaser.exe.read_bytes()
    sidecar = node.write("kiv.release.json", json.dumps(releaser.signed_set(3, exe_bytes)))
    installed = node.kiv("install", "--no-path", "--release-json", sidecar)
    assert "INSTALL_VERIFIED: signed set 3 (0.71.0), key test-release\n" in installed.out

    node.write("other.release.json", json.dumps(releaser.signed_set(3, b"other bytes")))
    refused = node.kiv("install", "--no-path", "--release-json", node.dir / "other.release.json",
                       status=1)
    assert refused.err.startswith("INSTALL_REFUSED:SidecarArtifactMismatch — ArtifactMismatch")


GH = """
if [ "$1" = auth ]; then exit ${GH_AUTH-0}; fi
while [ $# -gt 0 ]; do
  case $1 in --dir) dir=$2; shift;; --pattern) pattern=$2; shift;; esac; shift
done
cp ~/release/"$pattern" "$dir/$pattern"
"""


def test_adapter_add_from_a_release_through_gh(node):
    node.write("content/manifest.toml", manifest())
    node.write("content/x86_64-unknown-linux-gnu/tool", "ours")
    node.write("content/x86_64-pc-windows-msvc/tool.exe", "theirs")
    (node.dir / "release").mkdir()
    node.sh(f"tar -cf {node.dir}/release/adapter.kiv -C {node.dir}/content .")
    gh = node.stand_in("gh", GH)

    added = node.kiv("adapter", "add", "--release", "owner/tools", "--tag", "1.3.0")
    assert "via Gh" in added.err
    assert "ADAPTER_ADD:demo:" in added.err
    placed = node.home / "adapters/_github/owner-tools"
    assert (placed / "tool").read_text() == "ours"
    assert not (placed / "x86_64-pc-windows-msvc").exists()
    assert not list(placed.parent.glob("*.add.kiv"))
    download = gh()[-1]
    assert download[:3] == ["release", "download", "1.3.0"]
    assert download[3:7] == ["--repo", "owner/tools", "--pattern", "adapter.kiv"]


@pytest.mark.parametrize("release, refusal", [
    (None, "ADAPTER_RELEASE_FAIL: fetch adapter.kiv: gh release download exit"),
    ("not an archive", "ADAPTER_RELEASE_FAIL: extract:"),
])
def test_a_failed_add_from_a_release_leaves_nothing_behind(node, release, refusal):
    if release is not None:
        node.write("release/adapter.kiv", release)
    node.stand_in("gh", GH)
    failed = node.kiv("adapter", "add", "--release", "owner/tools", "--gh", status=1)
    assert failed.err.splitlines()[-1].startswith(refusal)
    assert list(node.home.glob("adapters/**/*")) == []


@pytest.mark.parametrize("words", [
    ["--release", "..", "--gh"],
    ["--release", "o/r", "--asset", "../x", "--gh"],
    ["--release", "o/r", "--tag=--help", "--gh"],
])
def test_adapter_add_from_a_release_refuses_names_that_are_no_names(node, words):
    gh = node.stand_in("gh", GH)
    refused = node.kiv("adapter", "add", *words, status=2)
    assert refused.err.startswith("ADAPTER_BAD_ARGS:")
    assert gh() == []


def test_fetch_stages_a_release_through_gh_and_apply_installs_it(node):
    releaser = Releaser(node)
    new = releaser.newer_build()
    asset = "kiv-x86_64-unknown-linux-gnu"
    node.write(f"release/{asset}", "")
    (node.dir / f"release/{asset}").write_bytes(new)
    node.write("release/update-set.json", json.dumps(releaser.signed_set(3, new, asset_name=asset)))
    node.stand_in("gh", GH)
    # A scratch folder of its own, so that other tests' downloads cannot be taken for leftovers.
    scratch = node.dir / "scratch"
    scratch.mkdir()
    repo = {"KIV_INSTALL_REPO": "owner/kiv", "TMPDIR": str(scratch)}

    fetched = node.kiv("update", "fetch", env=repo)
    assert fetched.out.startswith("UPDATE_STAGED:3 (set, 1 platforms, from owner/kiv)")
    again = node.kiv("update", "fetch", env=repo)
    assert again.out.startswith("Update (counter 3) is already downloaded.")
    applied = node.kiv("update", "fetch", "--apply", env=repo)
    assert applied.out.startswith("Installed kiv-core v0.71.0 on disk.")
    assert releaser.exe.read_bytes() == new
    assert not list(scratch.glob("kiv-update-fetch-*"))


@pytest.mark.parametrize("flags", [[], ["--restart"], ["-c"]])
def test_a_bare_update_installs_the_core_then_sweeps_the_adapters(node, flags):
    restart = "--restart" in flags
    releaser = Releaser(node)
    daemon = Daemon(node).start()
    old_pid = daemon.pid
    new = releaser.newer_build()
    asset = "kiv-x86_64-unknown-linux-gnu"
    (node.dir / "release").mkdir()
    (node.dir / f"release/{asset}").write_bytes(new)
    node.write("release/update-set.json", json.dumps(releaser.signed_set(3, new, asset_name=asset)))
    node.stand_in("gh", GH)
    scratch = node.dir / "scratch"
    scratch.mkdir()
    words = ["update", *flags]

    aborted = node.kiv(*words, env={"KIV_INSTALL_REPO": "..", "TMPDIR": str(scratch)}, status=1)
    assert aborted.err.endswith("\nUPDATE_COMPOSITE_ABORTED: the core update failed — the "
                                "remaining leg(s) were not run\n")
    done = node.kiv(*words, env={"KIV_INSTALL_REPO": "owner/kiv", "TMPDIR": str(scratch)})
    assert releaser.exe.read_bytes() == new
    if flags == ["-c"]:
        assert "adapters" not in done.err
    else:
        # Adapters are judged against the staged core, which names its version.
        assert done.err.endswith("\nno gh_release adapters registered\n")
        assert "STAGED_CORE" not in done.err
    if restart:
        assert "Updated kiv-core to v0.71.0 and restarted the daemon" in done.out
        assert daemon.pid != old_pid
    else:
        assert done.out.startswith("UPDATE_STAGED:3") and "Updated kiv-core to v0.71.0." in done.out
        assert daemon.pid == old_pid
    daemon.wait_for_brain()


def test_fetch_needs_a_logged_in_gh_and_a_trusted_set(node):
    releaser = Releaser(node)
    missing = node.kiv("update", "fetch", env={"KIV_INSTALL_REPO": "o/r"}, status=1)
    assert missing.err.startswith("UPDATE_FETCH_REJECTED:GhCliRequired")
    node.stand_in("gh", GH)
    # A build made without a release repository says where to name one.
    assert node.kiv("update", status=1).err == (
        "UPDATE_FETCH_FAIL: release repository: this build names none; set KIV_INSTALL_REPO to "
        "the owner/name that publishes it\nUPDATE_COMPOSITE_ABORTED: the core update failed — the "
        "remaining leg(s) were not run\n")
    refused = node.kiv("update", "fetch", env={"KIV_INSTALL_REPO": "o/r", "GH_AUTH": "1"},
                       status=1)
    assert refused.err.startswith("UPDATE_FETCH_REJECTED:GhAuthRequired")
    forged = releaser.signed_set(3, b"x")
    forged["signature_hex"] = "00" * 64
    node.write("release/update-set.json", json.dumps(forged))
    refused = node.kiv("update", "fetch", env={"KIV_INSTALL_REPO": "o/r"}, status=1)
    assert refused.err.endswith("UPDATE_FETCH_REJECTED: signature did not verify\n")


def test_a_set_cut_by_the_release_script_is_fetched_and_applied(node):
    releaser = Releaser(node)
    script = Path(__file__).resolve().parent.parent / "scripts/release"
    key = node.dir / "release-key"
    built = node.dir / "built/kiv"
    built.parent.mkdir()
    built.write_bytes(releaser.newer_build())
    built.chmod(0o755)
    # On the node, whose /etc holds no account that the machine elected for a root run.
    cut = node.run(script, "set", "--version", "6", "--key", key, "--docs",
                   script.parent.parent / "docs", "--out", node.dir / "release", built, status=None)
    assert "RELEASE_OK: version 6" in cut.out, cut.err
    assert key.stat().st_mode & 0o777 == 0o600
    trusted = subprocess.run([script, "public-key", "--key", key], capture_output=True,
                             text=True, check=True)
    node.write(node.home / "identity/release-keys.json", trusted.stdout)
    node.stand_in("gh", GH)

    applied = node.kiv("update", "fetch", "--apply", env={"KIV_INSTALL_REPO": "owner/kiv"})
    assert "\nInstalled kiv-core release 6 on disk." in applied.out
    assert releaser.exe.read_bytes() == built.read_bytes()
    # The manual came with it, rendered from the tree's sources.
    assert "The kiv manual" in (node.home / "docs/index.html").read_text()
