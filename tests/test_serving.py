"""Serving files on the node's loopback web server, and finding them again."""

import json
import re
import socket
import subprocess
import time
from pathlib import Path

import pytest

from daemons import Daemon
from adapters import add_adapter
from harnesses import bind
from messaging import make_endpoint, session_of
from remotes import host, listed
from slow_clients import Tricklers
from subnets import start_members, start_subnet
from testbed import wait_until

REPO = Path(__file__).resolve().parent.parent

# Runs a program as another account of the machine, which has no group of ours.
OTHER_ACCOUNT = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.fixture
def web(node):
    """A daemon whose web server took any free port, and that port."""
    daemon = Daemon(node)
    daemon.configure(docs_port=0)
    daemon.start()
    up = daemon.wait_for(re.compile(r"DOCS_SERVER_UP: http://localhost:(\d+)/"))
    return int(up.group(1))


def get(node, port, target, method="GET", headers=(), host="localhost"):
    """The status, headers and body of one request; HTTP/1.0 when it names no host."""
    version = "1.1" if host else "1.0"
    lines = [f"{method} {target} HTTP/{version}", "Connection: close", *headers]
    if host:
        lines.insert(1, f"Host: {host}")
    with node.network():
        with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
            conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            raw = b""
            while chunk := conn.recv(65536):
                raw += chunk
    head, _, body = raw.partition(b"\r\n\r\n")
    status_line, *fields = head.decode().split("\r\n")
    names = {name.lower(): value for name, value in (f.split(": ", 1) for f in fields)}
    return int(status_line.split()[1]), names, body


def test_a_served_file_is_answered_whole_and_in_ranges(node, web):
    node.write("notes.txt", "0123456789")
    added = node.kiv("serve", "add", "notes.txt").out
    path, url, entry_id = re.fullmatch(r"(\S+) -> (\S+) \[(\S+)\]\n", added).groups()
    assert path == str(node.dir / "notes.txt")
    assert re.fullmatch(rf"http://localhost:{web}/[^/]+/f/notes\.txt", url)
    target = url.removeprefix(f"http://localhost:{web}")

    status, headers, body = get(node, web, target)
    assert (status, body) == (200, b"0123456789")
    assert headers["content-type"] == "text/plain; charset=utf-8"
    status, headers, body = get(node, web, target, headers=["Range: bytes=2-4"])
    assert (status, headers["content-range"], body) == (206, "bytes 2-4/10", b"234")
    status, headers, body = get(node, web, target, method="HEAD")
    assert (status, headers["content-length"], body) == (200, "10", b"")
    status, headers, _ = get(node, web, target, headers=["Range: bytes=10-"])
    assert (status, headers["content-range"]) == (416, "bytes */10")

    # Registering the same source again changes nothing; another source gets a numbered name.
    assert node.kiv("serve", "add", "notes.txt", "--as", "other").out == added
    node.write("sub/notes.txt", "x")
    assert "/f/notes~1.txt [" in node.kiv("serve", "add", "sub/notes.txt").out

    rows = json.loads(node.kiv("--json", "serve", "list").out)
    assert [row["served_name"] for row in rows] == ["notes.txt", "notes~1.txt"]
    assert rows[0]["url"] == url and rows[0]["ttl_ms"] is None and "alias_url" not in rows[0]

    removed = node.kiv("serve", "rm", "notes.txt").out
    assert removed == f"REMOVED: notes.txt [{entry_id}] (source retained)\n"
    status, _, body = get(node, web, target)
    assert (status, body) == (404, b"NOT_FOUND: served resource notes.txt\n")
    refused = node.kiv("serve", "rm", "notes.txt", status=1)
    assert refused.err == "SERVE_NOT_FOUND: notes.txt\n"


def test_the_url_space_and_its_refusals(node, web):
    label = node.run("hostname").out.strip().lower()
    node.write("site/index.html", "<p>home</p>")
    node.kiv("serve", "add", "site")
    cases = [
        ("/", 302, f"/{label}/"),
        (f"/{label}/", 302, f"/{label}/docs/"),
        (f"/{label}/f/site?x=1", 302, f"/{label}/f/site/?x=1"),
        (f"/{label}/m/", 404, "FACET_NOT_FOUND: m\n"),
        (f"/{label}/bin", 404, "FACET_UNAVAILABLE: bin\n"),
        (f"/{label}/../x", 400, "BAD_PATH: rejected by the docs-root sanitizer\n"),
        (f"/{label}/m/abcdefgh", 404, "NOT_FOUND: message abcdefgh\n"),
    ]
    for target, status, expected in cases:
        got, headers, body = get(node, web, target)
        assert got == status, target
        assert (headers.get("location") if status == 302 else body.decode()) == expected, target
    status, _, body = get(node, web, f"/{label}/f/site/")
    assert (status, body) == (200, b"<p>home</p>")
    status, _, body = get(node, web, f"/{label}/docs/")
    assert status == 404 and body.startswith(b"NO_DOCS_LANDED: no docs bundle has landed at ")
    status, headers, body = get(node, web, "/", method="POST")
    assert (status, headers["allow"], body) == (405, "GET, HEAD", b"GET only\n")


def test_a_page_that_rebinds_its_name_to_loopback_is_refused(node, web):
    status, _, body = get(node, web, "/", host="attacker.example")
    assert status == 403
    assert body == b"HOST_REFUSED: attacker.example is not a loopback name\n"
    status, _, _ = get(node, web, "/", headers=["Host: attacker.example"])
    assert status == 403
    for name in ["127.0.0.1:8", "[::1]", None]:
        status, _, _ = get(node, web, "/", host=name)
        assert status == 302, name


@pytest.mark.real_root
def test_another_account_reads_nothing_of_the_owners_and_the_owner_reads_all(node, web):
    label = node.run("hostname").out.strip().lower()
    make_endpoint(node, "bob")
    node.write("report.pdf", "the report")
    sent = node.kiv("send", "bob", "--from", "ann", "--attachment", "report.pdf", input="the plan")
    attachment = re.search(r"ATTACHED:report\.pdf: (http://\S+) ", sent.err).group(1)
    msg_id = re.search(r'msg-id="([A-Z2-7]+)"', node.kiv("ready", "bob", "--once").out).group(1)
    node.write("notes.txt", "the notes")
    served = re.search(r"-> (\S+) \[", node.kiv("serve", "add", "notes.txt").out).group(1)
    add_adapter(node)
    node.write(node.home / "adapters/demo/web/index.html", "<p>demo web</p>")
    base = f"http://localhost:{web}/{label}"
    pages = [f"{base}/m/{msg_id}", attachment, served, f"{base}/a/demo/", f"{base}/docs/", base]

    def read(url, *account):
        said = node.run(*account, "curl", "-sS", "-w", "\n%{http_code}", url).out
        body, _, status = said.rpartition("\n")
        return int(status), body

    # The owner reads each, the manual's page naming where a manual is to land.
    assert read(pages[0])[1].count("the plan") == 1
    assert [read(url)[0] for url in pages] == [200, 200, 200, 200, 404, 302]
    assert str(node.home) in read(f"{base}/docs/")[1]
    refused = "ACCOUNT_REFUSED: this server answers only the account that runs it, and root\n"
    for url in pages:
        assert read(url, *OTHER_ACCOUNT) == (403, refused), url
    # The other loopback is the same server's.
    assert read(f"http://[::1]:{web}/{label}/m/{msg_id}", *OTHER_ACCOUNT) == (403, refused)

    # The owner's own tools are answered as before.
    fetched = node.sh(f"umask 027; kiv fetch {label}/f/report.pdf got.pdf")
    assert fetched.out == "got.pdf\n" and (node.dir / "got.pdf").read_text() == "the report"
    # A file written where the user asked is the user's, with the user's umask.
    assert (node.dir / "got.pdf").stat().st_mode & 0o777 == 0o640
    node.write(node.home / "docs/index.html", "<p>manual</p>")
    node.stand_in("xdg-open", 'curl -fsS "$1" >opened.html')
    assert node.kiv("docs").out == f"Opened {base}/docs/\n"
    wait_until(lambda: (node.dir / "opened.html").exists() and
               (node.dir / "opened.html").read_text() == "<p>manual</p>")
    assert read(f"{base}/docs/", *OTHER_ACCOUNT) == (403, refused)


@pytest.mark.real_root
def test_a_port_that_another_account_holds_on_ipv6_serves_none_of_the_owners_pages(node):
    # Where localhost is ::1 first, a browser would ask the holder for the owner's pages.
    squatter = node.start(*OTHER_ACCOUNT, "/usr/bin/python3", "-c", (
        "import socket, sys, time\n"
        "s = socket.socket(socket.AF_INET6)\n"
        "s.bind(('::1', 0)); s.listen()\n"
        "print(s.getsockname()[1], flush=True)\n"
        "time.sleep(600)\n"))
    port = int(squatter.wait_for(re.compile(r"(\d+)\n")).group(1))
    daemon = Daemon(node)
    daemon.configure(docs_port=port)
    daemon.start()
    daemon.wait_for(f"DOCS_SERVER_BIND_FAIL: port {port}: [::1]:{port}: Address already in use")
    said = node.kiv("docs", "url", status=1).err
    assert f"could not listen on port {port}: [::1]:{port}: Address already in use" in said
    squatter.close()


def test_connections_that_trickle_their_requests_in_keep_out_none_of_the_owners(node, web):
    # 64 fill every place; each closed one comes back at once, as from an attacker that persists.
    label = node.run("hostname").out.strip().lower()
    node.write("a.txt", "served")
    node.kiv("serve", "add", "a.txt")
    attack = Tricklers(node, ("127.0.0.1", web), count=64, every=1, refill=True, lasting=40)
    try:
        began = time.monotonic()
        while time.monotonic() - began < 5:
            assert get(node, web, "/")[0] == 302
            assert node.run("curl", "-fsS", f"http://localhost:{web}/{label}/f/a.txt").out == "served"
            fetched = node.kiv("fetch", f"http://localhost:{web}/{label}/f/a.txt", "got", "--force")
            assert fetched.out == "got\n"
        assert attack.open == 64 and attack.replaced > 0, "each request took an attacker's place"
        # Left alone, they are closed once their requests have taken 10 s, though none was ever
        # silent for the idle bound's minute.
        wait_until(lambda: any(life > 9 for life in attack.lives), "a request to run out of time")
        assert max(attack.lives) < 12
    finally:
        attack.stop()


def test_connections_that_take_none_of_a_large_answer_keep_out_none_of_the_owners(node, web):
    label = node.run("hostname").out.strip().lower()
    node.write("large.bin", "x" * (16 << 20))
    node.write("a.txt", "served")
    node.kiv("serve", "add", "large.bin")
    node.kiv("serve", "add", "a.txt")
    readers = []
    with node.network():
        for _ in range(64):  # Every place, each waiting for its reader, who reads nothing.
            reader = socket.socket()
            reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            reader.connect(("127.0.0.1", web))
            reader.sendall(f"GET /{label}/f/large.bin HTTP/1.0\r\n\r\n".encode())
            readers.append(reader)
    try:
        assert all(reader.recv(1) == b"H" for reader in readers), "each answer has begun"
        for _ in range(3):
            assert get(node, web, "/")[0] == 302
            assert node.run("curl", "-fsS", f"http://localhost:{web}/{label}/f/a.txt").out == "served"
    finally:
        for reader in readers:
            reader.close()


# As another account: a connection every 10 ms, which sends nothing, keeping the last 200 open,
# until its input ends. Says how many it opened and how many were refused before they sent a byte.
IDLE_OPENER = """
import collections, select, socket, sys, time
port, held, opened, refused = int(sys.argv[1]), collections.deque(), 0, 0
began = time.monotonic()
def answered(conn):
    try:
        return conn.recv(4096).startswith(b"HTTP/1.1 403 Forbidden")
    except BlockingIOError:
        return False
while not select.select([sys.stdin], [], [], max(0, began + opened / 100 - time.monotonic()))[0]:
    conn = socket.create_connection(("127.0.0.1", port))
    conn.setblocking(False)
    held.append(conn)
    opened += 1
    if opened == 200:
        print("holding 200", flush=True)
    if len(held) > 200:
        refused += answered(held[0])
        held.popleft().close()
print(f"opened {opened} refused {refused}", flush=True)
"""


@pytest.mark.real_root
def test_another_accounts_idle_connections_cut_none_of_the_owners_downloads(node, web):
    label = node.run("hostname").out.strip().lower()
    node.write("large.bin", "x" * (64 << 20))
    node.kiv("serve", "add", "large.bin")
    opener = node.start(*OTHER_ACCOUNT, "/usr/bin/python3", "-c", IDLE_OPENER, str(web))
    opener.wait_for("holding 200")
    # Some 6 s at this rate, in which 64 of the other account's would fill every place.
    fetched = node.run("curl", "-sS", "--limit-rate", "10M", "-o", "got.bin", "-w", "%{size_download}",
                       f"http://localhost:{web}/{label}/f/large.bin", status=None)
    opener.close_input()
    opener.wait()
    assert (fetched.status, fetched.out) == (0, str(64 << 20)), fetched.err
    assert (node.dir / "got.bin").stat().st_size == 64 << 20
    opened, refused = map(int, opener.wait_for(re.compile(r"opened (\d+) refused (\d+)")).groups())
    # Some 600 came while it lasted, each answered before it had sent anything.
    assert refused == opened - 200 > 500


def test_the_daemon_reports_its_bound_port(node, web):
    node.write("a.txt", "a")
    assert f"http://localhost:{web}/" in node.kiv("serve", "add", "a.txt").out
    assert node.kiv("docs", "url").out.startswith(f"http://localhost:{web}/")


def test_serve_add_refuses_an_empty_path_without_a_daemon(node):
    refused = node.kiv("serve", "add", "", status=1)
    assert refused.err == "SERVE_PATH_ERROR: cannot make an empty path absolute\n"
    assert not (node.home / "daemon.pid").exists()


def test_fetch_names_a_bad_escape_in_the_file_name(node):
    for url, said in ("alpha/f/a%4", 'truncated escape in "a%4"'), ("x/y/%zz", 'bad escape in "%zz"'):
        assert node.kiv("fetch", url, status=1).err == f"FETCH_URL_INVALID: {said}\n"


def test_another_member_is_fetched_through_the_peer_network(lan):
    alpha, beta = start_subnet(lan, "alpha", "beta")
    alpha.node.write("shared/report final.txt", "from alpha\n" * 1000)
    alpha.node.write("shared/site/index.html", "<p>alpha</p>")
    alpha.node.kiv("serve", "add", "shared/report final.txt")
    alpha.node.kiv("serve", "add", "shared/site")

    fetched = beta.node.kiv("fetch", "alpha/f/report%20final.txt")
    assert fetched.out == "report final.txt\n"
    assert (beta.node.dir / "report final.txt").read_text() == "from alpha\n" * 1000
    again = beta.node.kiv("fetch", "http://anyhost:1/Alpha/f/report%20final.txt", status=1)
    assert again.err == "FETCH_DEST_EXISTS: report final.txt (pass --force to overwrite)\n"
    missing = beta.node.kiv("fetch", "alpha/f/nosuch", "out", status=1)
    assert re.fullmatch(
        r"FETCH_FAILED: http://localhost:\d+/alpha/f/nosuch: HTTP 404: "
        r"NOT_FOUND: served resource nosuch\n",
        missing.err,
    )

    port = int(beta.node.kiv("docs", "url").out.split(":")[2].split("/")[0])
    status, headers, _ = get(beta.node, port, "/Alpha/f/site")
    assert (status, headers["location"]) == (302, "/alpha/f/site/")
    status, headers, body = get(beta.node, port, "/alpha/f/report%20final.txt",
                                headers=["Range: bytes=0-9"])
    assert (status, headers["content-range"], body) == (206, "bytes 0-9/11000", b"from alpha")

    closed = {"version": 2, "node": {"modes": {"per_surface": {"WEB": "closed"}}}}
    alpha.node.write(alpha.node.home / "identity/trust/access.json", json.dumps(closed))
    refused = beta.node.kiv("fetch", "alpha/f/report%20final.txt", "copy", status=3)
    assert refused.err.startswith("FETCH_REFUSED: http://localhost:")
    assert refused.err.endswith(": ACCESS_DENIED: WEB: the owning node's access rules refuse this request\n")
    assert not (beta.node.dir / "copy").exists()


def test_a_member_that_no_record_gives_an_address_of_is_found_by_its_id(lan):
    # Neither has dialed the other, and the rosters hold no addresses.
    alpha, beta = start_members(lan, "alpha", "beta", peer_pump=False)
    alpha.node.write("shared/note.txt", "from alpha\n")
    alpha.node.kiv("serve", "add", "shared/note.txt")
    assert beta.node.kiv("fetch", "alpha/f/note.txt").out == "note.txt\n"
    assert (beta.node.dir / "note.txt").read_text() == "from alpha\n"


def test_an_attachment_is_served_until_its_lifetime_ends_and_the_message_reads_back(node, web):
    make_endpoint(node, "bob")
    node.write("notes/../a.txt", "")
    node.write("a.txt", "hello")
    body = 'x < y & "z"\nsecond line'
    sent = node.kiv("send", "bob", "--from", "ann", "--attachment", "notes/../a.txt",
                    "--ttl", "1h", input=body)
    attached = re.search(r"ATTACHED:a\.txt: (http://\S+) \(5 bytes, ttl 3600000ms\)\n", sent.err)
    assert attached, sent.err
    url = attached.group(1)
    event = node.kiv("ready", "bob", "--once").out
    msg_id = re.search(r'msg-id="([A-Z2-7]+)"', event).group(1)
    assert 'attachments="' in event and url in event.replace("&quot;", '"')

    target = url.removeprefix(f"http://localhost:{web}")
    status, _, served = get(node, web, target)
    assert (status, served) == (200, b"hello")
    # The snapshot stands, whatever happens to the source.
    node.write("a.txt", "changed")
    assert get(node, web, target)[2] == b"hello"

    shown = node.kiv("msg", "show", msg_id).out
    assert shown.startswith(f"{msg_id} from ann to bob at ")
    assert f"attachment: a.txt {url} (5 bytes)\n---\n" in shown
    # A body that the event keeps escaped is shown as it was kept, markup and all.
    stored = shown.split("\n---\n", 1)[1]
    assert stored.startswith("<EVENT ") and "x &lt; y &amp;" in stored, stored
    document = node.kiv("--json", "msg", "show", msg_id).json()
    assert document["body"] + "\n" == stored and "reply_to" not in document
    assert document["attachments"] == [{"name": "a.txt", "url": url, "bytes": 5}]
    node.kiv("send", "bob", "--from", "ann", input="plain words")
    plain_id = re.search(r'msg-id="([A-Z2-7]+)"', node.kiv("ready", "bob", "--once").out).group(1)
    assert node.kiv("msg", "show", plain_id).out.endswith("\n---\nplain words\n")

    label = target.split("/")[1]
    status, headers, page = get(node, web, f"/{label}/m/{msg_id}")
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8"
    assert "<pre>x &lt; y &amp; &quot;z&quot;\nsecond line</pre>" in page.decode()
    status, _, page = get(node, web, f"/{label}/m/{msg_id}?a=1&json")
    assert json.loads(page)["attachments"][0]["bytes"] == 5

    brief = node.kiv("send", "bob", "--attachment", "a.txt", "--ttl", "4s", input="brief")
    brief_url = re.search(r"ATTACHED:\S+ (http://\S+) ", brief.err).group(1)
    brief_target = brief_url.removeprefix(f"http://localhost:{web}")
    assert get(node, web, brief_target)[2] == b"changed"
    wait_until(lambda: get(node, web, brief_target)[0] == 404)

    # A refused attachment fails the send as any refusal does; a lifetime that does not parse is
    # a usage error.
    refused = node.kiv("send", "bob", "--attachment", "notes", input="x", status=1)
    assert refused.err == (
        "ATTACHMENT_REFUSED:notes: an attachment must be a regular file (nothing was sent)\n")
    snapshots = node.home / "serve/snapshots"
    snapshots.rename(snapshots.with_name("kept"))
    snapshots.write_text("")  # The daemon cannot keep its copy.
    unkept = node.kiv("send", "bob", "--attachment", "a.txt", input="x", status=1).err
    assert unkept.startswith(f"ATTACHMENT_REFUSED:{node.dir / 'a.txt'}: "), unkept
    snapshots.unlink()
    snapshots.with_name("kept").rename(snapshots)
    assert node.kiv("send", "bob", "--attachment", "a.txt", "--ttl", "30", input="x",
                    status=2).err == "TTL_REFUSED: ttl needs a unit (s, m, h, d): 30 (nothing was sent)\n"
    no_attachment = node.kiv("send", "bob", "--ttl", "7d", input="x", status=2)
    assert "'--ttl <DUR>' cannot be used without '--attachment <PATH>'" in no_attachment.err
    assert node.kiv("msg", "show", "abcdefgh", status=1).err == (
        "MSG_ID_INVALID: abcdefgh is not a short-ID (base32, no 0/1/8)\n")


def test_what_an_attachment_keeps_in_the_home_is_open_to_no_other_account(node, web):
    make_endpoint(node, "bob")
    node.run("chmod", "-R", "go-rwx", node.home)  # What the test wrote there, as it pleased.
    for name, mode in ("report.txt", 0o666), ("tool.sh", 0o777):
        node.write(name, f"the {name}")
        (node.dir / name).chmod(mode)
        sent = node.kiv("send", "bob", "--from", "ann", "--attachment", name, input="see")
        url = re.search(rf"ATTACHED:{re.escape(name)}: (http://\S+) ", sent.err).group(1)
        assert node.run("curl", "-fsS", url).out == f"the {name}"
    snapshots = sorted(path.stat().st_mode & 0o777
                       for path in (node.home / "serve/snapshots").iterdir())
    assert snapshots == [0o600, 0o700]
    opened = [f"{path.relative_to(node.home)} {path.lstat().st_mode & 0o777:o}"
              for path in node.home.rglob("*")
              if not path.is_symlink() and path.lstat().st_mode & 0o077]
    assert opened == []


def test_the_manual_is_served_once_its_bundle_has_landed(node, web, tmp_path):
    # Before, the page gives the advice that `kiv docs` gives, which any build can follow.
    label = node.run("hostname").out.strip().lower()
    status, _, said = get(node, web, f"/{label}/docs/")
    told = node.kiv("docs", status=1).err
    advice = told.split(" yet — ", 1)[1].removesuffix(", then run `kiv docs` again\n")
    assert "scripts/build-docs OUT" in advice and "update" not in said.decode()
    assert (status, said.decode()) == (404, f"NO_DOCS_LANDED: no docs bundle has landed at "
                                            f"{node.home}/docs yet.\nTo land one, {advice}, then "
                                            "reload this page.\n")
    # A node that is not known is named so, and not taken for a page of the missing manual.
    unknown = "NOT_FOUND: /nosuch/f/README.md (no node that this one knows is named nosuch)"
    assert node.kiv("fetch", "nosuch/f/README.md", status=1).err.endswith(f"HTTP 404: {unknown}\n")
    bundle = subprocess.run([REPO / "scripts/build-docs", tmp_path], check=True,
                            capture_output=True, text=True).stdout.strip()
    (node.home / "docs").mkdir()
    node.run("tar", "-xzf", bundle, "-C", str(node.home / "docs"))
    url = node.kiv("docs", "url").out.strip()
    target = url.removeprefix(f"http://localhost:{web}")
    status, headers, page = get(node, web, target)
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8"
    assert b"The kiv manual" in page and b'href="security.html"' in page
    status, _, page = get(node, web, target + "security.html")
    assert status == 200 and b"<table>" in page and b".md\"" not in page
    assert get(node, web, target + "style.css")[1]["content-type"] == "text/css; charset=utf-8"
    # Every page of docs/ is in the manual, and every link between its pages lands on one.
    pages = {path.stem for path in (REPO / "docs").glob("*.md")} | {"start"}
    assert {path.stem for path in (node.home / "docs").glob("*.html")} == pages | {"index"}
    # The first page is README's for a newcomer: its two commands, its tour, its everyday ones.
    start = (node.home / "docs/start.html").read_text()
    readme = (REPO / "README.md").read_text()
    for heading in "Two commands", "A five-minute tour", "Everyday commands":
        assert f">{heading}</h2>" in start and f"\n## {heading}\n" in readme
    assert "kiv subnet join lab" in start and "Libraries" not in start
    assert not re.search(r'href="(?!https?:|#)[^"]*/', start), "a link into the source tree"
    for page in (node.home / "docs").glob("*.html"):
        for link, section in re.findall(r'href="([a-z-]+)\.html(?:#([^"]*))?"', page.read_text()):
            assert link in pages | {"index"}, f"{page.name} links to {link}.html"
            if section:  # And a link to a section lands on its heading.
                target = (node.home / f"docs/{link}.html").read_text()
                assert f' id="{section}">' in target, f"{page.name} links to {link}.html#{section}"

    shot = node.dir / "manual.png"
    node.run("chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             f"--screenshot={shot}", "--window-size=1200,900", url + "start.html",
             timeout=60)
    assert shot.stat().st_size > 10_000


def test_every_link_of_the_documents_lands_on_a_file():
    documents = [*REPO.glob("*.md"), *(REPO / "docs").glob("*.md"), REPO / "tests/README.md"]
    for document in documents:
        for target in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", document.read_text()):
            assert (document.parent / target).exists(), f"{document.name} links to {target}"


def test_an_adapter_publishes_its_web_root_and_its_docs(node, web):
    label = node.run("hostname").out.strip().lower()
    node.write("demo/docs/index.html", "<p>demo docs</p>")  # A copy takes its documents along.
    add_adapter(node, 'web_short_path = "demo-web"\ndocs_dir = "./docs"\n')
    node.write(node.home / "adapters/demo/web/index.html", "<p>demo web</p>")
    status, _, body = get(node, web, f"/{label}/a/demo/")
    assert (status, body) == (200, b"<p>demo web</p>")
    assert get(node, web, f"/{label}/demo-web/")[2] == b"<p>demo web</p>"
    status, headers, _ = get(node, web, f"/{label}/a/demo/docs")
    assert (status, headers["location"]) == (302, f"/{label}/a/demo/docs/")
    assert get(node, web, f"/{label}/a/demo/docs/")[2] == b"<p>demo docs</p>"

    node.kiv("adapter", "remove", "demo")
    status, _, body = get(node, web, f"/{label}/a/demo/")
    assert (status, body) == (404, b"NOT_FOUND: facet a adapter demo\n")


def test_an_adapter_added_before_the_daemon_is_published_when_it_starts(node):
    assert "ADAPTER_WEB" not in add_adapter(node).err
    node.write(node.home / "adapters/demo/web/index.html", "<p>demo web</p>")
    daemon = Daemon(node)
    daemon.configure(docs_port=0)
    daemon.start()
    port = int(daemon.wait_for(re.compile(r"DOCS_SERVER_UP: http://localhost:(\d+)/")).group(1))
    label = node.run("hostname").out.strip().lower()
    assert get(node, port, f"/{label}/a/demo/")[2] == b"<p>demo web</p>"


def test_the_serving_verbs_do_nothing_while_an_operators_stop_stands(node):
    node.write("a.txt", "a")
    node.kiv("node", "stop")
    for verb in ("serve", "list"), ("serve", "add", "a.txt"), ("serve", "lan"), ("fetch", "x/y"):
        said = node.kiv(*verb, status=1).err.splitlines()
        assert said[0].startswith("DAEMON_START_DECLINED: daemon stopped by operator"), verb
        assert said[1:] == [
            f"{verb[0].upper()}_DAEMON_ERROR: the daemon was stopped by the operator, so nothing "
            "was done"
        ]
    assert not node.pids()


def test_a_remote_session_is_served_only_the_paths_that_its_controller_typed(lan):
    alpha, beta = start_subnet(lan, "alpha", "beta")
    typed = alpha.node.write("typed.txt", "typed by the user\n")
    alpha.node.write("secret.txt", "never typed\n")
    host(beta.node, "carol", "PS1='ready> ' exec sh", session_id="s1")
    wait_until(lambda: listed(alpha.node, "carol"))

    window = alpha.node.terminal("kiv", "rc", "carol")
    window.wait_for("ready>")
    window.type(f": \x1b[200~{typed}\x1b[201~\r")
    window.wait_for(str(typed))
    secret = alpha.node.dir / "secret.txt"
    words = f"please read {typed} and {secret}"
    beta.node.kiv("api", "state", "busy", "carol", "--session-id=s1", "--payload-stdin",
                  input=words)
    helper = beta.node.home / "fenery/carol/helper-fetch.jsonl"
    line = json.loads(wait_until(lambda: helper.read_text()).splitlines()[0])
    assert line["path"] == str(typed)
    assert re.fullmatch(r"http://localhost:\d+/alpha/f/typed\.txt", line["url"])
    beta.wait_for("INPUT_PATH_NOT_TYPED")
    assert len(helper.read_text().splitlines()) == 1
    window.type("\x02d")
    window.wait()


def test_the_files_that_a_users_message_quotes_are_served_to_its_receiver(lan):
    alpha, beta, gamma = start_subnet(lan, "alpha", "beta", "gamma")
    bind(alpha.node, "ann", "s1", "--type", "gateway")
    listener = beta.node.start("kiv", "ready", "bob")
    alpha.node.write(alpha.node.home / "identity/advertise-now", "")
    wait_until(lambda: "bob" in alpha.node.kiv("endpoint", "list").out)
    snapshot = beta.node.home / "identity/registry/home.json"
    wait_until(lambda: '"ann"' in snapshot.read_text())

    report = alpha.node.write("report.txt", "the report\n")
    alpha.node.kiv("send", "bob", "--user-msg", env=session_of("ann"), input=f"read {report}")
    listener.wait_for(str(report))
    helper = beta.node.home / "fenery/bob/helper-fetch.jsonl"
    line = json.loads(wait_until(helper.read_text))
    assert line["path"] == str(report) and re.fullmatch(r"[A-Z2-7]{8,}", line["msg_id"])
    assert line["url"].endswith("/alpha/f/report.txt")
    alpha.wait_for("outcome=registered name=report.txt ttl_ms=86400000 audience=bob")
    assert beta.node.kiv("fetch", line["url"], "copy.txt").out == "copy.txt\n"
    assert (beta.node.dir / "copy.txt").read_text() == "the report\n"
    # Served to bob, so to bob's node alone.
    refused = gamma.node.kiv("fetch", line["url"], "copy.txt", status=3)
    assert refused.err.endswith(": ACCESS_DENIED: WEB: the owning node's access rules refuse this request\n")


def test_a_fetch_through_the_peer_network_arrives_whole_through_a_lossy_link(lan):
    alpha, beta = start_subnet(lan, "alpha", "beta")
    # A tenth of the packets that either node sends are lost on the way.
    for node in alpha.node, beta.node:
        node.sh("nft add table inet lossy && nft add chain inet lossy out "
                "'{ type filter hook output priority 0; }' && "
                "nft add rule inet lossy out oifname eth0 numgen random mod 10 == 0 counter drop")
    alpha.node.sh("head -c 3000000 /dev/urandom >big.bin")
    alpha.node.kiv("serve", "add", "big.bin")

    fetched = beta.node.kiv("fetch", "alpha/f/big.bin", timeout=120)
    assert fetched.out == "big.bin\n"
    sums = [node.sh("sha256sum <big.bin").out for node in (alpha.node, beta.node)]
    assert sums[0] == sums[1]
    # Losses both ways. The fetcher sends one packet for several that it receives: a tenth of what
    # it sends can be fewer than ten.
    counters = [node.sh("nft list chain inet lossy out").out for node in (alpha.node, beta.node)]
    dropped = [int(re.search(r"counter packets (\d+)", counter)[1]) for counter in counters]
    assert dropped[0] > 10 and dropped[1] > 0, dropped
