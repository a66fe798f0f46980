"""Applying a staged release: the trial that promotes or rolls it back, and what is refused."""

import json
import os

import pytest

from daemons import Daemon
from testbed import wait_until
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
    assert releaser.applied_state() == {"phase": "applied", "version": 3}
    assert daemon.pid == daemon_pid
    assert releaser.exe.read_bytes() == new
    assert (releaser.exe.parent / "kiv.old-3").read_bytes() != new

    again = node.kiv("update", "apply")
    assert again.out == "kiv-core is already up to date (v0.71.0).\n"


def test_a_brain_that_fails_its_trial_is_rolled_back_and_quarantined(node):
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
