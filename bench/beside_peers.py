#!/usr/bin/env python3
"""Measures a turn's now-signal, shell frames, a tunnel, a served file and a relayed message, each
beside the plain tool nearest to it doing the same work in the same run, and prints their table.

Run it through scripts/bench, which builds the release first. Every process runs in namespaces of
its own, as in beside_tmux.py, whose nodes and probe it shares. A row whose tool is missing says so
and is skipped. The words after the command name the groups of rows to measure (ROWS), as
beside_tmux.py's do; `--check WORD...` only says whether one of the two knows each of them, and
`--rows` names all of theirs.
"""

import json
import re
import shutil
import statistics
import sys
import time
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PROJECT / "tests"))

from adapters import add_adapter  # noqa: E402
import beside_tmux  # noqa: E402
from beside_tmux import PROBE, _figure  # noqa: E402
from daemons import Daemon  # noqa: E402
from harnesses import bind  # noqa: E402
from messaging import listen, make_endpoint, open_access  # noqa: E402
from relays import members_with_relay, peer_path, start_relay  # noqa: E402
from subnets import net_status  # noqa: E402
from testbed import sandbox, wait_until  # noqa: E402
from testbed.wan import Wan  # noqa: E402
from testbed.wire import Wire  # noqa: E402

TUNNELLED = 16 << 20
SERVED = 64 << 20
# Its groups of rows, in the order measured: each is a method measure_NAME.
ROWS = ["now-signal", "shell", "tunnel", "served-file", "relay"]

# A shell that binds with its token and stays up; the bench drains its frames itself.
SHELL_PROGRAM = """#!/bin/sh
kiv api bind-shell --link "$2" 2>"$3/bind.log"
exec sleep 3600
"""

SHELL_MANIFEST = """kind = "shell"

[shell]
spawn = "sh {adapter_dir}/prog {id} {link_token} {perch_dir}"

[shell.tunnel]
enable = true
"""


# tunnel TOKEN SIZE: sends ./tunnelled to term-0 through its tunnel, and receives it into ./got.
TUNNEL_SCRIPT = """rm -f got sent
{ kiv shell tunnel --owner bob term-0 send <tunnelled 2>/dev/null; echo $? >sent; } &
# What the sender has handed over may still wait in the queue, which a few receives take.
late=0
while [ "$(stat -c %s got 2>/dev/null || echo 0)" -lt "$2" ] && [ $late -lt 3 ]; do
  [ ! -e sent ] || late=$((late + 1))
  kiv api tunnel term-0 recv --link "$1" >>got 2>/dev/null
done
wait
[ "$(cat sent)" = 0 ] && [ "$(stat -c %s got)" = "$2" ]
"""


class Table:
    def __init__(self):
        self.rows = []

    def beside(self, what, unit, ours, theirs, peer, least=None):
        """A row of ours beside the peer's, for the same work; the ratio is ours / theirs, and
        `least` is the ratio that it should reach, if it has a target."""
        ratio = ours / theirs
        target = "" if least is None else f">= {least:g} {'met' if ratio >= least else 'MISSED'}"
        row = (what, unit, _figure(ours), _figure(theirs), f"{ratio:.2f}", target, peer)
        self.rows.append(row)
        print(f"  measured {what}", file=sys.stderr, flush=True)

    def skip(self, what, why):
        self.rows.append((what, "", "", "", "", "", f"skipped: {why}"))
        print(f"  skipped {what}: {why}", file=sys.stderr, flush=True)

    def print(self):
        head = ("", "unit", "kiv", "beside", "ratio", "target", "beside what")
        print()
        print("\n".join(beside_tmux.aligned([head, *self.rows], [44, 6, 9, 9, 7, 13])))


# Its nodes are made and closed as beside_tmux.py's are.
class Bench(beside_tmux.Bench):
    def __init__(self):
        super().__init__()
        self.table = Table()

    def run(self, rows=ROWS):
        node = self.node = self.new_node("alpha")
        daemon = Daemon(node)
        daemon.configure(docs_port=0)
        daemon.start()
        daemon.wait_for("DOCS_SERVER_UP: ")  # Its served files' addresses name the port.
        open_access(node)
        self.socat = shutil.which("socat")
        for name in rows:
            getattr(self, f"measure_{name.replace('-', '_')}")()

    def measure_now_signal(self):
        node = self.node
        make_endpoint(node, "ann")
        bind(node, "bob")
        poll = ["kiv", "api", "now-signal", "bob", "--session", "t1"]
        node.run(*poll)  # The first poll shows what there is; the later ones find nothing new.
        if node.run(*poll).out:
            sys.exit("a second poll found something new")
        what = "now-signal, nothing new"
        if not self.socat:
            return self.table.skip(what, "socat is not installed")
        question = node.write("question", "anything new for bob?\n")
        answers = node.start("socat", "UNIX-LISTEN:answers.sock,fork", "EXEC:cat")
        wait_until((node.dir / "answers.sock").exists)
        asked = ["socat", "-", "UNIX-CONNECT:answers.sock"]
        ours, theirs = self.in_turns(poll, asked, input=question)
        self.table.beside(what, "ms", ours, theirs, "socat: a question on a Unix socket, answered")
        answers.signal(15)

    def shell_token(self):
        """The link token of bob's shell term-0, spawned on the first call."""
        if not hasattr(self, "token"):
            node = self.node
            node.write("term/prog", SHELL_PROGRAM)
            add_adapter(node, SHELL_MANIFEST, "term")
            node.kiv("shell", "spawn", "--owner", "bob", "term")
            folder = node.home / "fenery/bob/shells/term-0"
            wait_until(lambda: '"status": "online"' in (folder / "info.json").read_text())
            self.token = (folder / "link.token").read_text()
        return self.token

    def measure_shell(self):
        node, token = self.node, self.shell_token()
        what = "shell frame: sent by its owner, drained"
        if not self.socat:
            return self.table.skip(what, "socat is not installed")
        text = "a line of keys for the shell, of a usual length"
        sent = f"kiv shell send --owner bob term-0 '{text}' 2>/dev/null"
        ours = ["sh", "-c", f"{sent} && kiv api poll term-0 --link {token}"]
        # The same text into a Unix socket that keeps it and says so, and out of one that hands
        # over what is kept.
        node.write("kept", "")
        node.write("keep", "cat >>kept && echo kept\n")
        node.write("give", "cat kept && : >kept\n")
        keep = node.start("socat", "UNIX-LISTEN:in.sock,fork", "EXEC:sh keep")
        give = node.start("socat", "UNIX-LISTEN:out.sock,fork", "EXEC:sh give")
        wait_until(lambda: (node.dir / "in.sock").exists() and (node.dir / "out.sock").exists())
        put = f"echo '{text}' | socat - UNIX-CONNECT:in.sock >/dev/null"
        theirs = ["sh", "-c", f"{put} && socat - UNIX-CONNECT:out.sock </dev/null"]
        ours, theirs = self.in_turns(ours, theirs)
        self.table.beside(what, "ms", ours, theirs, "socat: kept by one socket, read from another")
        keep.signal(15)
        give.signal(15)

    def measure_tunnel(self):
        node, token = self.node, self.shell_token()
        what = f"tunnel: {TUNNELLED >> 20} MB from owner to shell"
        if not self.socat:
            return self.table.skip(what, "socat is not installed")
        node.sh(f"head -c {TUNNELLED} /dev/urandom >tunnelled")
        node.write("tunnel", TUNNEL_SCRIPT)
        ours = ["sh", "tunnel", token, TUNNELLED]
        # One socat forwards between the sender's connection and the receiver's.
        retry = "retry=1000,interval=0.001"
        theirs = ["sh", "-c",
                  "socat -u TCP-LISTEN:7001,reuseaddr OPEN:got,creat,trunc & "
                  f"socat TCP-LISTEN:7000,reuseaddr TCP:127.0.0.1:7001,{retry} & "
                  f"socat -u OPEN:tunnelled TCP:127.0.0.1:7000,{retry}; wait"]
        for argv in ours, theirs:
            node.run(*argv)
            node.run("cmp", "got", "tunnelled")
        ours, theirs = self.in_turns(ours, theirs, runs=3, turns=2)
        megabytes = TUNNELLED / (1 << 20)
        self.table.beside(what, "MB/s", megabytes * 1000 / ours,
                          megabytes * 1000 / theirs, "socat: forwarded between two connections",
                          least=0.7)

    def measure_served_file(self):
        node = self.node
        node.write("served/small.txt", "a line that a page or an agent fetches\n" * 25)
        node.sh(f"head -c {SERVED} /dev/urandom >served/big.bin")
        urls = []
        for name in "small.txt", "big.bin":
            added = node.kiv("serve", "add", f"served/{name}").out
            url = re.match(r"\S+ -> (\S+) \[\S+\]\n", added)[1]
            urls.append(url.replace("//localhost:", "//127.0.0.1:"))
        small, big = urls
        busybox = shutil.which("busybox")
        if not busybox:
            self.table.skip("served file", "busybox is not installed")
            return
        # Its own loopback server, of the same files.
        httpd = node.start(busybox, "httpd", "-f", "-p", "127.0.0.1:7080", "-h", "served")
        base = "http://127.0.0.1:7080"
        wait_until(lambda: node.run("curl", "-sf", "-o", "/dev/null", f"{base}/small.txt",
                                    status=None).status == 0)
        curl = ["curl", "-sf", "-o", "/dev/null"]
        ours, theirs = self.in_turns([*curl, small], [*curl, f"{base}/small.txt"])
        self.table.beside("served file: 1 kB, fetched by curl", "ms", ours, theirs,
                          "busybox httpd")
        ours, theirs = self.in_turns([*curl, big], [*curl, f"{base}/big.bin"], runs=3, turns=2)
        megabytes = SERVED / (1 << 20)
        self.table.beside("served file: 64 MB, fetched by curl", "MB/s", megabytes * 1000 / ours,
                          megabytes * 1000 / theirs, "busybox httpd")
        httpd.signal(15)

    def measure_relay(self):
        what = "send to a listener on another node, relayed"
        if not shutil.which("turnserver"):
            return self.table.skip(what, "coturn is not installed")
        # Beta is behind a router that gives each destination a port of its own: no punch gets
        # through it and the path stays relayed. Gamma is in the public network, reached directly.
        wan = Wan(self.new_node)
        start_relay(wan.public)
        alpha, beta, gamma = members_with_relay(
            wan, wan.site("alpha"), wan.site("beta", nat="symmetric"), wan.public)
        paths = (beta, "relayed via"), (gamma, "direct")
        for far, path in paths:
            with Wire(alpha.connect()) as broker:
                broker.call("net-dial", "net-dialed", addr=net_status(far)["addr"])
            wait_until(lambda: (peer_path(alpha, far) or "").startswith(path), f"a path {path}")
        listen(beta.node, "bob")
        listen(gamma.node, "dora")
        node = alpha.node
        wait_until(lambda: all(name in node.kiv("endpoint", "list").out for name in ("bob", "dora")),
                   "alpha to learn of bob and dora", 120)
        body = node.write("body", "a message of a usual length, which crosses to another node\n")
        for name in "bob", "dora":
            sent = node.kiv("send", name, "--from", "ann", input=body.read_text()).err
            if not re.fullmatch(rf"SENT\(WAN\):{name}@\w+\n", sent):
                sys.exit(f"the send to {name} took another road: {sent}")
        relayed, direct = (["kiv", "send", name, "--from", "ann"] for name in ("bob", "dora"))
        ours, theirs = self.in_turns(relayed, direct, input=body, runs=20, turns=5, where=node)
        self.table.beside(what, "ms", ours, theirs, "the same send to a node reached directly")
        for far, path in paths:
            if not peer_path(alpha, far).startswith(path):
                sys.exit(f"the path to {far.node.name} changed: {peer_path(alpha, far)}")

    def in_turns(self, ours, theirs, input="/dev/null", runs=40, turns=5, where=None):
        """The medians, in milliseconds, of runs of each in turns, so that a change in the
        machine's load weighs on both alike."""
        seconds = [], []
        for _ in range(turns):
            for side, argv in enumerate((ours, theirs)):
                said = (where or self.node).run("python3", PROBE, "repeat", runs, input, *argv,
                                                timeout=600)
                seconds[side].extend(json.loads(said.out)["seconds"])
        return (1000 * statistics.median(side) for side in seconds)


def main():
    words = sys.argv[1:]
    if words == ["--rows"]:
        print(" ".join(beside_tmux.ROWS + ROWS))
        return
    checking = words[:1] == ["--check"]
    unknown = set(words[checking:]) - set(ROWS) - set(beside_tmux.ROWS)
    if unknown:
        sys.exit(f"no such rows: {' '.join(sorted(unknown))}; there are "
                 f"{' '.join(beside_tmux.ROWS + ROWS)}")
    if checking:
        return
    rows = beside_tmux.chosen(ROWS)
    if not rows:
        return
    if not sandbox.inside():
        sandbox.restart_inside()
    bench = Bench()
    started = time.monotonic()
    try:
        bench.run(rows)
    finally:
        bench.close()
        bench.table.print()
        print(f"\n({time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
