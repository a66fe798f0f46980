"""Signed releases for a node: a key that its release-keys.json trusts, and sets staged in its
release cache as `kiv update fetch` would leave them."""

import hashlib
import json
import shutil
import time

from testbed import wait_until
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from testbed.node import KIV

TRIPLE = "x86_64-unknown-linux-gnu"


class Releaser:
    def __init__(self, node, key_id="test-release"):
        self.node = node
        self.key_id = key_id
        self.key = Ed25519PrivateKey.generate()
        public = self.key.public_key().public_bytes(serialization.Encoding.Raw,
                                                    serialization.PublicFormat.Raw)
        self.trust(keys={key_id: public.hex()})
        # `update apply` rewrites the executable it runs from: give the node a copy of its own.
        exe = node.dir / "bin/kiv"
        exe.unlink()
        shutil.copy2(KIV, exe)
        self.exe = exe

    def trust(self, **members):
        self.node.write(self.node.home / "identity/release-keys.json", json.dumps(members))

    def signed_set(self, version, artifact, expires_in_ms=3_600_000, channel="stable",
                   product_version="0.71.0", asset_name=None):
        metadata = json.dumps({
            "version": version,
            "channel": channel,
            "expires_at_ms": int(time.time() * 1000) + expires_in_ms,
            "key_id": self.key_id,
            "artifacts": {TRIPLE: {"artifact_sha256": hashlib.sha256(artifact).hexdigest(),
                                   "brain_ipc_version": 1, "broker_resource_abi": 1}
                          | ({"asset_name": asset_name} if asset_name else {})},
            "product_version": product_version,
        })
        return {"metadata_json": metadata, "signature_hex": self.key.sign(metadata.encode()).hex()}

    def stage(self, version, artifact, signed=None, **options):
        releases = self.node.home / "releases"
        (releases / "artifacts").mkdir(parents=True, exist_ok=True)
        (releases / "artifacts" / f"{TRIPLE}.bin").write_bytes(artifact)
        signed = signed or self.signed_set(version, artifact, **options)
        (releases / "release.json").write_text(json.dumps(signed, indent=2))

    def apply(self, version, daemon):
        """Stages a newer build as that version, and applies it under a trial that promotes it.
        The daemon must run from the node's copy of the executable."""
        self.stage(version, self.newer_build())
        self.node.kiv("update", "apply")
        daemon.wait_for(f"BRAIN_PROMOTED: candidate v{version}")
        # The promotion is logged before it is recorded.
        wait_until(lambda: self.applied_state()["phase"] == "applied", "the promotion record")

    def newer_build(self):
        """The same program in other bytes, as a newer release would be."""
        return KIV.read_bytes() + b"\0newer"

    def applied_state(self):
        return json.loads((self.node.home / "releases/applied-state.json").read_text())
