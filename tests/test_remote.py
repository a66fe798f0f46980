"""Messages and sessions between the members of a subnet."""

import re
import threading

from daemons import Daemon
from messaging import make_endpoint
from subnets import create_subnet, start_subnet
from testbed import wait_until
from testbed.wire import BrokerClient


def listed(node, name):
    return name in node.kiv("endpoint", "list").out


def test_a_joined_node_gets_messages_and_is_driven_from_the_other(lan):
    alpha, beta = lan.add("alpha"), lan.add("beta")
    create_subnet(alpha)
    code = alpha.kiv("subnet", "show-code", "--json").json()["code"]
    beta.kiv("subnet", "join", "lab", "--code", code)
    listener = beta.start("kiv", "ready", "bob")
    wait_until(lambda: listed(alpha, "bob"))
    sent = alpha.kiv("send", "bob", input="hi")
    assert re.search(r"SENT\(WAN\):bob@", sent.err), sent.err
    listener.wait_for("hi")

    make_endpoint(beta, "carol", status="online", controllable=True)
    with BrokerClient(Daemon(beta).connect()) as client:
        client.spawn("sh", "-c", "PS1='ready> ' exec sh", endpoint="carol", cwd=str(beta.dir))
    wait_until(lambda: listed(alpha, "carol"))
    window = alpha.terminal("kiv", "rc", "carol")
    window.wait_for("ready>")
    window.type("echo $((6*7)) > answer\r")
    wait_until((beta.dir / "answer").exists)
    assert (beta.dir / "answer").read_text() == "42\n"
    window.type("\x02d")
    window.wait()


def test_a_hundred_sends_at_once_arrive_once_each(lan):
    alpha, beta = start_subnet(lan, "alpha", "beta")
    listener = beta.node.start("kiv", "ready", "bob")
    wait_until(lambda: listed(alpha.node, "bob"))
    verdicts = []

    def send(n):
        done = alpha.node.kiv("send", "bob", input=f"note {n}", status=None)
        verdicts.append(done.err)

    threads = [threading.Thread(target=send, args=(n,)) for n in range(100)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all("SENT(WAN):bob@" in verdict for verdict in verdicts), verdicts
    wait_until(lambda: len(re.findall(r"note \d+", listener.out)) >= 100)
    assert sorted(re.findall(r"note (\d+)", listener.out), key=int) == [str(n) for n in range(100)]
