"""The services that adapters declare, under a real daemon."""

import os
import signal
from pathlib import Path

import pytest

from adapters import add_adapter
from daemons import Daemon
from testbed import KIV, is_running, wait_until
from testbed.wire import Wire

# It has a child, and changes its own image as launchers do.
LAUNCHER = """#!/bin/sh
sleep 600 &
printf ' warm \\r\\nand more' >"$KIV_SERVICE_DIR/status-advisory"
echo $$ $! >"$KIV_SERVICE_DIR/pids"
exec sleep 600
"""


def add_service(node, name="demo", command="serve", start="boot"):
    launcher = node.dir / name / "serve"
    if not launcher.exists():  # A service that is starting may be executing it: it is busy.
        node.write(launcher, LAUNCHER)
        launcher.chmod(0o755)
    return add_adapter(node, f'[service]\ncommand = "{command}"\nstart = "{start}"\n', name).err


def take_pids(node):
    """Waits for the next run of the service, and returns its pid and its child's."""
    path = node.home / "services/demo/pids"
    pids = wait_until(lambda: path.read_text().split())
    path.unlink()
    wait_until(lambda: os.readlink(f"/proc/{pids[0]}/exe").endswith("sleep"))
    return [int(pid) for pid in pids]


def service(node, *args, **options):
    return node.kiv("adapter", "service", *args, **options)


def test_adding_an_adapter_starts_its_service(node, daemon):
    assert service(node, "list").out == "no registered adapter declares a service\n"
    assert "ADAPTER_SERVICE:demo: started\n" in add_service(node)
    assert "ADAPTER_SERVICE:demo: already running\n" in add_service(node)
    assert 'ADAPTER_SERVICE:late: start = "bind" — ' in add_service(node, "late", start="bind")
    add_service(node, "broken", command="absent")
    pid, _ = take_pids(node)

    assert set(Path(f"/proc/{pid}/environ").read_text().split("\0")) >= {
        "KIV_SERVICE_OPTION=demo",
        f"KIV_HOME={node.home}",
        f"KIV_BIN={os.path.realpath(KIV)}",
    }
    listing = (
        'broken: start = "boot" — not running: a configuration fault '
        "(spawn absent: No such file or directory (os error 2))\n"
        'demo: start = "boot" — running · advisory: warm\n'
        'late: start = "bind" — not running\n'
    )
    wait_until(lambda: service(node, "list").out == listing)
    row = {"option": "late", "start": "bind", "supervised": False, "held": False, "latch": "none"}
    assert service(node, "status", "late", "--json").json() == {"services": [row]}
    assert service(node, "status", "demo:p", "--json").json() == {"services": []}
    assert service(node, "status", "nope", status=1).err.startswith("ADAPTER_SERVICE_UNKNOWN:nope:")

    node.kiv("adapter", "remove", "demo")
    assert service(node, "status", "demo").out.startswith("demo: no longer declared — running")


@pytest.mark.parametrize("stop", [Daemon.stop, lambda daemon: daemon.signal(signal.SIGTERM)])
def test_services_start_and_stop_with_the_daemon(node, stop):
    # With no daemon to tell, the service waits for the next one, and so do its web pages.
    added = add_service(node)
    assert "ADAPTER_SERVICE_PENDING:demo: " in added
    assert ("ADAPTER_WEB_PENDING: serving registry reconciliation failed: Connection refused "
            "(os error 111); retry at the next daemon start\n") in added
    assert service(node, "list", status=1).err.startswith("ADAPTER_SERVICE_NO_DAEMON: ")
    daemon = Daemon(node).start()
    daemon.wait_for("SERVICE_BOOT:demo: Started")
    take_pids(node)
    stop(daemon)
    wait_until(lambda: not node.pids())
    assert not (node.home / "services/demo/service.pid").exists()


def test_no_service_runs_twice_after_the_daemon_is_killed(node, daemon):
    add_service(node)
    orphans = take_pids(node)
    daemon.wait_for("SERVICE_STARTED:demo")
    killed = daemon.pid
    daemon.signal(signal.SIGKILL)
    wait_until(lambda: not is_running(killed))
    assert all(map(is_running, orphans))

    daemon.start()
    assert all(map(is_running, take_pids(node)))
    wait_until(lambda: not any(map(is_running, orphans)))
    daemon.wait_for(f"SERVICE_ORPHAN_REAPED:demo: pid {orphans[0]} ")


def test_the_socket_answers_in_order_and_hangs_up_on_the_unknown(daemon):
    with Wire(daemon.connect("service")) as wire:
        wire.send("adapter_service_reconcile", adapter="nope")
        wire.send("adapter_service_status", only="nope")
        wire.send("adapter_service_restart")
        assert wire.receive() == ("adapter_service_reconciled", {"outcomes": []})
        assert wire.receive() == ("adapter_service_status_report", {"services": []})
        with pytest.raises(EOFError):
            wire.receive()
    daemon.wait_for("SERVICE_CONTROL_UNKNOWN_OP:adapter_service_restart — ")


def test_a_wedged_daemon_does_not_hold_the_listing_up(node, daemon):
    daemon.signal(signal.SIGSTOP)
    assert "NO_ANSWER: the daemon did not answer" in service(node, "list", status=1).err
