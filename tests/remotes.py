"""Two nodes paired as their operator pairs them, and what one sees and drives of the other's
endpoints."""

from daemons import Daemon
from messaging import make_endpoint
from subnets import create_subnet
from testbed import wait_until
from testbed.wire import BrokerClient


def paired(lan, mode="--open"):
    """Two fresh nodes, as their operator pairs them: alpha creates "lab" and beta joins it."""
    alpha, beta = lan.add("alpha"), lan.add("beta")
    create_subnet(alpha, mode=mode)
    code = alpha.kiv("subnet", "show-code", "--json").json()["code"]
    beta.kiv("subnet", "join", "lab", "--code", code)
    return alpha, beta


def host(node, name, script, **record):
    """A session of the endpoint's in the node's daemon, advertised at once as a launch does.
    `record` adds fields to the endpoint's record."""
    make_endpoint(node, name, status="online", controllable=True, **record)
    with BrokerClient(Daemon(node).connect()) as client:
        client.spawn("sh", "-c", script, endpoint=name, cwd=str(node.dir))
    node.write(node.home / "identity/advertise-now", "")


def listed(node, name):
    """Whether `kiv endpoint list` on the node shows the endpoint."""
    return name in node.kiv("endpoint", "list").out


def attach_to_carol(alpha, beta):
    """Beta hosts a shell "carol"; once alpha lists it, alpha attaches to it with `kiv rc` and
    waits for its prompt. Returns alpha's window."""
    host(beta, "carol", "PS1='ready> ' exec sh")
    wait_until(lambda: listed(alpha, "carol"))
    window = alpha.terminal("kiv", "rc", "carol")
    window.wait_for("ready>")
    return window


def attached_shell_runs(alpha, beta):
    """Alpha attaches to a shell "carol" that beta hosts, has it write "42" to a file and
    detaches."""
    window = attach_to_carol(alpha, beta)
    window.type("echo $((6*7)) > answer\r")
    # The shell makes the file before it writes to it.
    wait_until(lambda: (beta.dir / "answer").read_text() == "42\n")
    window.type("\x02d")
    window.wait()


def take_over(node, target, holder, host):
    """From the node, takes carol's session with `kiv rc --take` from the window that holds it,
    which hears so, by the taker's name; has the shell add a line to the file "typed" on its host,
    and detaches."""
    taker = node.terminal("kiv", "rc", "--take", target)
    taker.wait_for("ready>")
    told = holder.wait(status=None).text
    assert f"[displaced — 'carol' was taken over by {node.name}]" in told.replace("\n", "")
    typed = host.dir / "typed"
    before = typed.read_text() if typed.exists() else ""
    taker.type("echo taken >> typed\r")
    wait_until(lambda: typed.read_text() == before + "taken\n")
    taker.type("\x02d")
    taker.wait()
