"""`kiv adapter update`: release-shipped adapters brought to their latest release."""

import contextlib
import datetime
import http.server
import json
import ssl
import subprocess
import threading
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from adapters import manifest
from daemons import Daemon
from messaging import make_endpoint
from testbed import wait_until

# The code-hosting tool: the latest release's metadata is ~/release/latest, and a tag's assets lie
# in ~/release/<tag>/.
GH = """
case "$1" in
  auth) exit 0;;
  api) cat ~/release/latest; exit;;
esac
tag=$3
while [ $# -gt 0 ]; do
  case $1 in --dir) dir=$2; shift;; --pattern) pattern=$2; shift;; esac; shift
done
cp ~/release/"$tag/$pattern" "$dir/$pattern"
"""

RELEASE = Path(__file__).resolve().parent.parent / "scripts/release"

SERVICE = """#!/bin/sh
echo {version} >"$KIV_SERVICE_DIR/ran"
exec sleep 600
"""


class Author:
    """Publishes releases of the adapter `demo` from the repository owner/tools."""

    def __init__(self, node, service=False):
        self.node = node
        self.key = node.dir / "adapter-key"  # Made by the release script, as an author's is.
        self.service = service
        self.uploads = 0
        self.gh = node.stand_in("gh", GH)
        keys = json.loads(self.release("public-key"))["keys"]
        self.key_hex = next(iter(keys.values()))

    def release(self, *words):
        return subprocess.run([RELEASE, *words, "--key", self.key], capture_output=True,
                              text=True, check=True).stdout

    def publish(self, tag, version, name="demo", floor="0.1", signer=None, transport="gh"):
        rest = (f'[update]\navenue = "gh_release"\nrepo = "owner/tools"\n'
                f'transport = "{transport}"\nsigning_key = "{self.key_hex}"\n')
        if self.service:
            rest += "[service]\ncommand = \"serve\"\nstart = \"boot\"\nstop_grace_ms = 200\n"
        content = self.node.dir / f"content-{tag}"
        self.node.write(content / "manifest.toml",
                        manifest(rest, name).replace('"1.2"', f'"{version}"')
                        .replace('"0.1"', f'"{floor}"'))
        self.node.write(content / "tool", version)
        self.node.write(content / "serve", SERVICE.format(version=version)).chmod(0o755)
        assets = self.node.dir / "release" / tag
        assets.mkdir(parents=True, exist_ok=True)
        self.node.sh(f"tar -cf {assets}/adapter.kiv -C {content} .")
        if signer:
            signature = signer.sign((assets / "adapter.kiv").read_bytes())
            (assets / "adapter.kiv.sig").write_text(signature.hex())
        else:
            assert "ADAPTER_SIGNED: " in self.release("sign-adapter", assets / "adapter.kiv")
        self.uploads += 1
        upload = {"name": "adapter.kiv", "id": self.uploads, "size": (assets / "adapter.kiv").stat().st_size,
                  "updated_at": f"2026-01-01T00:00:{self.uploads:02}Z"}
        (self.node.dir / "release/latest").write_text(json.dumps({"tag_name": tag, "assets": [upload]}))

    def install(self, tag, version):
        self.publish(tag, version)
        self.node.kiv("adapter", "add", "--release", "owner/tools", "--tag", tag)

    @property
    def placed(self):
        return self.node.home / "adapters/_github/owner-tools"


def update(node, *names, status=0):
    return node.kiv("adapter", "update", *names, status=status)


def test_a_newer_signed_release_replaces_the_installed_one(node):
    author = Author(node)
    author.install("v1.2", "1.2")
    node.write("local/manifest.toml", manifest(name="local"))
    node.kiv("adapter", "add", "./local")

    author.publish("1.3.0", "1.3.0")
    done = update(node).err
    assert "ADAPTER_UPDATE:demo: 1.2 -> 1.3.0 (fetching adapter.kiv from owner/tools)\n" in done
    assert "ADAPTER_UPDATE_VERIFIED:demo: signature OK\nADAPTER_UPDATE_DONE:demo (re-registered)\n" in done
    assert done.endswith("ADAPTER_UPDATE_SUMMARY:demo: updated 1.2 -> 1.3.0\n"
                         "ADAPTER_UPDATE_SUMMARY:local: skipped (local registration — no "
                         "gh_release avenue)\n")
    assert (author.placed / "tool").read_text() == "1.3.0"
    assert node.kiv("adapter", "version", "demo").out == "1.3.0\n"
    # Downloaded under the tag that the release has, which has no v.
    assert [call[2] for call in author.gh() if call[:2] == ["release", "download"]][-2:] == [
        "1.3.0", "1.3.0"]
    assert not list(author.placed.parent.glob("*.update.kiv"))

    again = node.kiv("update", "adapters", "demo").err
    assert again.splitlines() == ["ADAPTER_UPDATE_UPTODATE:demo: installed 1.3.0, latest 1.3.0",
                                  "ADAPTER_UPDATE_SUMMARY:demo: up to date (1.3.0)"]


def test_a_release_whose_archive_carries_the_installed_version_is_not_applied_again(node):
    author = Author(node)
    author.install("v1.2", "1.2")
    author.publish("v1.4", "1.2")

    def archives_fetched():
        return [call[2] for call in author.gh() if call[:2] == ["release", "download"] and "adapter.kiv" in call]

    for _ in range(2):
        done = update(node).err
        assert "ADAPTER_UPDATE_UPTODATE:demo: installed 1.2, and the release tagged v1.4 carries 1.2\n" in done
        assert "ADAPTER_UPDATE_DONE" not in done and done.endswith("up to date (1.2)\n")
    assert archives_fetched() == ["v1.2", "v1.4"], "fetched once, to learn what it carries"

    author.publish("v1.5", "1.3")
    assert update(node).err.endswith("ADAPTER_UPDATE_SUMMARY:demo: updated 1.2 -> 1.3\n")
    assert node.kiv("adapter", "version", "demo").out == "1.3\n"
    again = update(node).err
    assert "ADAPTER_UPDATE_DONE" not in again and again.endswith("up to date (1.3)\n")
    assert archives_fetched() == ["v1.2", "v1.4", "v1.5"]

    author.publish("v1.6", "1.3")
    assert update(node).err.endswith("up to date (1.3)\n")
    author.publish("v1.6", "1.4")  # Uploaded again under its tag, now carrying what it should.
    assert update(node).err.endswith("ADAPTER_UPDATE_SUMMARY:demo: updated 1.3 -> 1.4\n")
    assert archives_fetched() == ["v1.2", "v1.4", "v1.5", "v1.6", "v1.6"]


OTHER_KEY = Ed25519PrivateKey.generate()


@pytest.mark.parametrize("release, status, verdict", [
    ({"name": "other"}, 3, "REFUSED:demo: the release's manifest is of adapter 'other', not 'demo'"),
    ({"version": "1.1"}, 3,
     "REFUSED:demo: the release's manifest has version 1.1, older than the installed 1.2"),
    ({"floor": "99"}, 3, "REFUSED:demo: adapter 'demo' requires kiv-core 99 or newer, but this "
                         "machine runs kiv-core 0.70.0. Update kiv-core first (`kiv update`), "
                         "then retry."),
    ({"signer": OTHER_KEY}, 1,
     "REJECTED:demo: signature verification failed: signature did not verify"),
])
def test_a_release_that_cannot_pass_for_the_update_changes_nothing(node, release, status,
                                                                     verdict):
    author = Author(node)
    author.install("v1.2", "1.2")
    author.publish("v1.4", release.pop("version", "1.4"), **release)

    refused = update(node, status=status).err
    assert f"\nADAPTER_UPDATE_{verdict}\n" in refused
    assert (author.placed / "tool").read_text() == "1.2"
    assert node.kiv("adapter", "version", "demo").out == "1.2\n"
    assert sorted(path.name for path in author.placed.parent.iterdir()) == ["owner-tools"]


def test_an_adapter_in_use_is_swapped_by_the_daemon_around_its_service(node, daemon):
    author = Author(node, service=True)
    author.install("v1.2", "1.2")
    ran = node.home / "services/demo/ran"
    wait_until(lambda: ran.read_text() == "1.2\n")

    author.publish("v1.3", "1.3")
    done = update(node).err
    assert "ADAPTER_UPDATE_LIVE:demo: live endpoint(s) or a supervised service — " in done
    assert "ADAPTER_SERVICE:demo: " in done
    assert done.endswith("ADAPTER_UPDATE_SUMMARY:demo: updated 1.2 -> 1.3\n")
    assert (author.placed / "serve").read_text() == SERVICE.format(version="1.3")
    wait_until(lambda: ran.read_text() == "1.3\n")
    assert "SERVICE_QUIESCE:demo: " in daemon.log
    assert "SERVICE_RELEASE:demo: " in daemon.log
    assert not list(author.placed.parent.glob("*-stage"))


def test_a_live_endpoint_of_one_of_its_profiles_needs_the_daemon_for_the_swap(node):
    author = Author(node)
    author.install("v1.2", "1.2")
    make_endpoint(node, "bob", adapter="demo:fast", status="online")
    author.publish("v1.3", "1.3")

    failed = update(node, status=1).err
    assert "\nADAPTER_UPDATE_LIVE:demo: " in failed
    assert "\nADAPTER_UPDATE_FAIL:demo: apply: connect broker: " in failed
    assert (author.placed / "tool").read_text() == "1.2"
    assert sorted(path.name for path in author.placed.parent.iterdir()) == ["owner-tools"]

    Daemon(node).start()
    assert update(node).err.endswith("ADAPTER_UPDATE_SUMMARY:demo: updated 1.2 -> 1.3\n")
    assert (author.placed / "tool").read_text() == "1.3"


@pytest.mark.parametrize("command, failure", [
    (["adapter", "update"], "ADAPTER_UPDATE_FAIL:demo: latest release: "),
    (["adapter", "add", "--release", "owner/tools", "--gh"], "ADAPTER_RELEASE_FAIL: fetch adapter.kiv: "),
])
def test_without_gh_a_release_through_it_says_to_install_it(node, command, failure):
    author = Author(node)
    author.publish("v1.2", "1.2")
    if command[1] == "update":
        node.kiv("adapter", "add", "--release", "owner/tools", "--tag", "v1.2")
    (node.dir / "bin/gh").unlink()
    failed = node.kiv(*command, env={"PATH": str(node.dir / "bin")}, status=1).err
    assert f"{failure}gh is not installed: install the GitHub CLI to fetch this release " \
        "through it, or fetch a public release over HTTPS" in failed


@pytest.mark.parametrize("table, latest, refusal", [
    ('repo = ".."', "v2", "repo: "),
    ('repo = "o/r"\nasset = "../x"', "v2", "asset: "),
    ('repo = "o/r"', "--help", "latest release: "),
])
def test_names_from_the_manifest_or_the_release_stay_names(node, table, latest, refusal):
    gh = node.stand_in("gh", GH)
    node.write("demo/manifest.toml",
               manifest(f'[update]\navenue = "gh_release"\ntransport = "gh"\n{table}\n'))
    node.kiv("adapter", "add", "./demo")
    failed = node.kiv("adapter", "update", env={"KIV_TEST_GH_LATEST": latest}, status=1).err
    assert failed.startswith(f"ADAPTER_UPDATE_FAIL:demo: {refusal}")
    assert gh() == []


# The service's two hosts, which the node's /etc/hosts puts on its loopback.
HOSTS = ("api.github.com", "github.com")


def certificate(subject, issuer_name, key, signer, ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    built = (x509.CertificateBuilder()
             .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
             .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_name)]))
             .public_key(key.public_key())
             .serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(hours=1))
             .not_valid_after(now + datetime.timedelta(days=1))
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        built = built.add_extension(x509.KeyUsage(
            digital_signature=True, key_cert_sign=True, crl_sign=True, content_commitment=False,
            key_encipherment=False, data_encipherment=False, key_agreement=False,
            encipher_only=False, decipher_only=False), critical=True)
    else:
        built = (built
                 .add_extension(x509.SubjectAlternativeName([x509.DNSName(h) for h in HOSTS]),
                                critical=False)
                 .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                                critical=False))
    return built.sign(signer, hashes.SHA256())


def pem(item):
    if isinstance(item, x509.Certificate):
        return item.public_bytes(serialization.Encoding.PEM)
    return item.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption())


@contextlib.contextmanager
def release_host(node):
    """Serves ~/release over TLS on the node's port 443, under the service's host names, with a
    certificate from a test authority. Gives the authority's certificate, which nothing trusts
    until the test puts it in the node's trust store."""
    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    authority = certificate("kiv test authority", "kiv test authority", ca_key, ca_key, ca=True)
    served = certificate(HOSTS[0], "kiv test authority", key, ca_key, ca=False)
    chain = node.write("tls/chain.pem", (pem(served) + pem(authority)).decode())
    node.write("tls/key.pem", pem(key).decode())
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, node.dir / "tls/key.pem")
    # The machine's own files may belong to an account that a run without root has no name for:
    # /etc/hosts is written anew, and the folder of certificates laid over with a copy.
    hosts = node.etc / "hosts"
    listed = hosts.read_text()
    hosts.unlink()
    hosts.write_text(listed + f"127.0.0.1 {' '.join(HOSTS)}\n")
    node.sh("mkdir /run/certs && cp -r /etc/ssl/certs/. /run/certs && "
            "mount -n --bind /run/certs /etc/ssl/certs")
    releases = node.dir / "release"

    class Release(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            host = self.headers["Host"]
            if host == "api.github.com" and self.path == "/repos/owner/tools/releases/latest":
                found = releases / "latest"
            elif host == "github.com" and self.path.startswith("/owner/tools/releases/download/"):
                found = releases.joinpath(*self.path.split("/")[5:])
            else:
                found = None
            if found is None or not found.is_file():
                self.send_error(404)
                return
            body = found.read_bytes()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    with node.network():
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Release)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield pem(authority).decode()
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def test_the_latest_release_is_looked_up_over_https_and_its_certificate_checked(node):
    author = Author(node)
    (node.dir / "bin/gh").unlink()  # Only HTTPS is left.
    with release_host(node) as authority:
        author.publish("v1.2", "1.2", transport="https")
        refused = node.kiv("adapter", "add", "--release", "owner/tools", "--tag", "v1.2",
                           "--https", status=1).err
        assert "\nADAPTER_RELEASE_FAIL: fetch adapter.kiv: server certificate verification " \
            "failed" in refused

        node.write(node.etc / "ssl/certs/kiv-test-authority.pem", authority)
        node.kiv("adapter", "add", "--release", "owner/tools", "--tag", "v1.2", "--https")
        author.publish("v1.3", "1.3", transport="https")
        done = update(node).err
        assert "ADAPTER_UPDATE:demo: 1.2 -> 1.3 (fetching adapter.kiv from owner/tools)\n" in done
        assert done.endswith("ADAPTER_UPDATE_SUMMARY:demo: updated 1.2 -> 1.3\n")
        assert (author.placed / "tool").read_text() == "1.3"
    assert author.gh() == []
