"""A release staged on one member reaches the others, each of which checks it for itself."""

import json

from daemons import Daemon
from subnets import form_subnet
from testbed import wait_until
from updates import Releaser

# A release is some 11 MB. A test build is ten times that, and one with the address sanitizer more
# than a peer pulls (256 MiB) at all. A node stages a release without running it, so what crosses is
# the end of the program, with its mark of newness, at a release's size.
RELEASE_SIZE = 16 << 20


def staged_set(node):
    path = node.home / "releases/release.json"
    return path.exists() and json.loads(path.read_text())


def test_a_paired_node_stages_a_newer_release_by_itself(lan):
    alpha, beta = lan.add("alpha"), lan.add("beta")
    form_subnet(alpha, beta)
    releaser = Releaser(alpha)
    beta.write(beta.home / "identity/release-keys.json",
               (alpha.home / "identity/release-keys.json").read_text())
    new = releaser.newer_build()[-RELEASE_SIZE:]
    releaser.stage(3, new)
    for node in (alpha, beta):
        daemon = Daemon(node)
        daemon.configure(update_check_period_ms=500)
        daemon.start()

    wait_until(lambda: staged_set(beta), "a staged release on beta", timeout=60)
    assert staged_set(beta) == staged_set(alpha)
    assert (beta.home / "releases/artifacts/x86_64-unknown-linux-gnu.bin").read_bytes() == new
    Daemon(beta).wait_for("UPDATE_STAGED:3:BrainOnly")
    outcome = beta.home / "releases/last-outcome.json"
    wait_until(lambda: outcome.exists() and json.loads(outcome.read_text()) == {"outcome": "staged"},
               "the outcome recorded")
    # The notice asking to apply it follows the staging.
    wait_until(lambda: "kiv-core update v0.71.0 is available"
               in beta.kiv("notif", "list", "--json").out, "the consent notice")


def test_a_node_that_does_not_trust_the_signer_stages_nothing(lan):
    alpha, beta = lan.add("alpha"), lan.add("beta")
    form_subnet(alpha, beta)
    releaser = Releaser(alpha)
    Releaser(beta, key_id="beta-release")  # Trusts a key of its own only.
    releaser.stage(3, releaser.newer_build())
    for node in (alpha, beta):
        daemon = Daemon(node)
        daemon.configure(update_check_period_ms=500)
        daemon.start()

    Daemon(beta).wait_for('UPDATE_REJECTED:', timeout=60)
    assert 'unknown signing key id "test-release"' in Daemon(beta).log
    assert not staged_set(beta)
