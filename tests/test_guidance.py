"""`kiv how-to` and `kiv docs`."""

import io
import re
import tarfile

from daemons import Daemon
from testbed import wait_until


def test_guides_keep_their_markup_only_in_json(node):
    listing = node.kiv("--json", "how-to").json()
    assert (listing["topic"], listing["topics"]) == (None, ["ready", "send", "subnet", "live"])
    assert node.kiv("how-to").out.startswith("Topics (kiv how-to <topic>):\n  ready   receive")

    for topic in listing["topics"]:
        assert node.kiv("how-to", topic, "--json").json()["body"].startswith(f"# how-to: {topic} ")
        assert node.kiv("how-to", topic).out.startswith(f"how-to: {topic} — ")

    unknown = node.kiv("--json", "how-to", "Send", status=2)
    assert unknown.text.startswith("NO_SUCH_TOPIC:Send — topics:\n  ready   receive")


def test_the_docs_port_comes_from_the_environment_then_the_settings(new_node):
    node = new_node("Alpha")
    assert node.kiv("docs", "url").out == "http://localhost:5474/alpha/docs/\n"
    node.write(node.home / "daemon.json", '{"docs_port": 7000}')
    for variable, port in [(" +6000 ", 6000), ("0", 7000), ("65536", 7000), (None, 7000)]:
        assert f":{port}/" in node.kiv("docs", "url", env={"KIV_DOCS_PORT": variable}).out


def test_docs_opens_a_browser_or_says_where_to_read(node):
    url = "http://localhost:5474/alpha/docs/"
    unlanded = node.kiv("docs", status=1)
    assert unlanded.err.startswith(f"DOCS_NOT_LANDED: no docs bundle has landed at {node.home}/docs")
    # The line that it names lands a bundle in a home that has no docs folder yet.
    bundle = io.BytesIO()
    with tarfile.open(fileobj=bundle, mode="w:gz") as archive:
        page = tarfile.TarInfo("index.html")
        page.size = len(b"<p>manual</p>")
        archive.addfile(page, io.BytesIO(b"<p>manual</p>"))
    (node.dir / "docs.tar.gz").write_bytes(bundle.getvalue())
    assert not (node.home / "docs").exists()
    node.sh(re.search(r"\(`(mkdir .+?)`\)", unlanded.err)[1])
    # In a home whose path the shell would split, too.
    spaced = node.dir / "a home"
    line = node.kiv("docs", status=1, env={"KIV_HOME": str(spaced)}).err
    node.sh(re.search(r"\(`(mkdir .+?)`\)", line)[1])
    assert (spaced / "docs/index.html").read_bytes() == b"<p>manual</p>"
    alone = node.sh('PATH="$HOME/bin" kiv docs', status=1)
    assert alone.err.startswith("DAEMON_AUTOSTART: ")  # The daemon serves the manual.
    assert "\nDOCS_OPEN_FAIL: " in alone.err and alone.err.endswith(f"read them at {url}\n")

    calls = node.stand_in("xdg-open")
    assert node.kiv("docs").out == f"Opened {url}\n"
    assert wait_until(calls) == [[url]]
    # An opener that finds no browser is no success.
    node.stand_in("xdg-open", "exit 3")
    headless = node.kiv("docs", status=1)
    assert headless.out == ""
    assert headless.err == (
        f"DOCS_OPEN_FAIL: xdg-open opened no browser (exit status: 3) — read them at {url}\n")


def test_docs_names_the_port_the_daemon_could_not_take(node):
    holder = "import socket, time; s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); "
    holder += "open('port', 'w').write(str(s.getsockname()[1])); time.sleep(600)"
    node.start("/usr/bin/python3", "-c", holder)
    port = wait_until(lambda: (node.dir / "port").exists() and (node.dir / "port").read_text())
    Daemon(node).start(env={"KIV_DOCS_PORT": port})
    refused = node.kiv("docs", "url", status=1).err
    assert refused.startswith(
        f"DOCS_PORT_DISCOVERY_FAILED: DOCS_LISTENER_UNAVAILABLE: the running daemon could not "
        f"listen on port {port}: "
    ), refused
    assert "KIV_DOCS_PORT" in refused
