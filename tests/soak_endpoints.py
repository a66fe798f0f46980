"""The daemon under a long load of sends to many endpoints: 200 endpoints, 50 of them hosted, with
10,000 messages queued, and sends to 150 of them for KIV_SOAK_MINUTES (default 5), as fast as
KIV_SOAK_SENDERS senders (default 4) go or KIV_SOAK_RATE sends a second in all. KIV_SOAK_ENDPOINTS,
KIV_SOAK_HOSTED, KIV_SOAK_TARGETS and KIV_SOAK_QUEUED change those sizes. `scripts/soak endpoints`
runs it. It prints the daemon's resident size every KIV_SOAK_REPORT_SECONDS and, at the end, the
processor that the daemon spent on the sends and the disk that each kind of endpoint's files take.
It checks that every send got a verdict that keeps its message, that every message kept arrived
once: typed into its hosted session, or taken from its away endpoint's spool, and that the daemon's
resident size grew by less than KIV_SOAK_LEVEL_MB (default 2) over the last KIV_SOAK_LEVEL_MINUTES
(default 20, at most half the soak): its memory grows with the endpoints, not with the messages.

Not collected with the other tests: it is a soak, not a check of one behaviour.
"""

import os
import random
import re
import threading
import time
from collections import Counter

from adapters import add_adapter
from daemons import Daemon
from hosting import TRANSLATE
from messaging import collect, make_endpoint
from testbed import wait_until

MINUTES = float(os.environ.get("KIV_SOAK_MINUTES", "5"))
ENDPOINTS = int(os.environ.get("KIV_SOAK_ENDPOINTS", "200"))
HOSTED = int(os.environ.get("KIV_SOAK_HOSTED", "50"))
TARGETS = int(os.environ.get("KIV_SOAK_TARGETS", "150"))
QUEUED = int(os.environ.get("KIV_SOAK_QUEUED", "10000"))
SENDERS = int(os.environ.get("KIV_SOAK_SENDERS", "4"))
REPORT_SECONDS = float(os.environ.get("KIV_SOAK_REPORT_SECONDS", "60"))
LEVEL_MINUTES = min(float(os.environ.get("KIV_SOAK_LEVEL_MINUTES", "20")), MINUTES / 2)
LEVEL_MB = float(os.environ.get("KIV_SOAK_LEVEL_MB", "2"))
# Sends a second from all senders together; none means as fast as they go.
RATE = float(os.environ["KIV_SOAK_RATE"]) if os.environ.get("KIV_SOAK_RATE") else None

# A program that reads what is typed into it, and a translation program that types each message.
MANIFEST = """
[session.self]
command = "sh {adapter_dir}/agent"
[message-idle-translation-binary]
command = "python3 -u {adapter_dir}/translate.py"
"""
# Nothing is typed into a session before its program says that it is idle. It writes down each
# line typed into it.
AGENT = """
kiv api bind {name} --set-session-id s-{name} >/dev/null 2>&1
kiv api state idle {name} --session-id=s-{name} >/dev/null 2>&1
exec cat >> {lines}
"""
# The bodies that the soak sends, in what arrived.
BODIES = re.compile(r">(q\d+|s\d+-\d+|last)</EVENT>")


def away(number):
    return f"away{number:03}"


def hosted(number):
    return f"host{number:02}"


def send(node, target, body):
    done = node.kiv("send", target, "--from", "amy", input=body, status=None)
    verdict = done.err.strip().splitlines()[-1] if done.err.strip() else ""
    assert re.fullmatch(rf"(SENT|QUEUED):{target}", verdict), (target, done.status, done.err)
    return verdict.split(":")[0]


def fill(node, names, count):
    """Queues `count` messages among the endpoints, with SENDERS senders at once."""
    def each(start):
        for number in range(start, count, SENDERS):
            send(node, names[number % len(names)], f"q{number}")

    run_together(each, range(SENDERS))


def processor_seconds(pid):
    """The processor time that a process has spent, all its threads, those gone included, in user
    and system modes together: the scheduler's count in nanoseconds, which the figures of
    /proc/PID/stat round to the clock's ticks of 10 ms."""
    return time.clock_gettime_ns(_process_clock(pid)) / 1e9


def _process_clock(pid):
    """The clock of a whole process's processor time, as clock_getcpuclockid(3) names it."""
    return (~pid << 3) | 2


def resident_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def report_resident(daemon, sent, until, samples):
    """Prints the daemon's resident size, with the sends so far, until `until` is set, and keeps
    each reading in `samples` with the seconds since the sends began."""
    began = time.monotonic()
    samples.append((0.0, resident_mb(daemon.pid)))
    while not until.wait(REPORT_SECONDS):
        samples.append((time.monotonic() - began, resident_mb(daemon.pid)))
        print(f"soak: {samples[-1][0]:7.0f} s {samples[-1][1]:6.1f} MB resident, "
              f"{len(os.listdir(f'/proc/{daemon.pid}/fd'))} open files, {sum(sent)} sent", flush=True)
    samples.append((time.monotonic() - began, resident_mb(daemon.pid)))


def check_level(samples):
    """Fails where the daemon's resident size grew by LEVEL_MB or more over the last LEVEL_MINUTES
    of the sends: from the last reading before those minutes to the most of any reading in them."""
    end = samples[-1][0]
    start = [mb for seconds, mb in samples if seconds <= end - LEVEL_MINUTES * 60][-1]
    grew = max(mb for seconds, mb in samples if seconds >= end - LEVEL_MINUTES * 60) - start
    print(f"soak: the daemon's resident size grew by {grew:.1f} MB over the last "
          f"{LEVEL_MINUTES:g} minutes, from {start:.1f} MB (bound {LEVEL_MB:g} MB)", flush=True)
    assert grew < LEVEL_MB, f"resident size grew by {grew:.1f} MB in {LEVEL_MINUTES:g} minutes"


def report_disk(node, kinds):
    """Prints the bytes that each file of an endpoint takes, as the mean over each kind."""
    for kind, names in kinds.items():
        names = [name for name in names if (node.home / "fenery" / name).is_dir()]
        if not names:
            continue
        sizes = {}
        for name in names:
            for path in (node.home / "fenery" / name).iterdir():
                if path.is_file():
                    sizes[path.name] = sizes.get(path.name, 0) + path.stat().st_size
        whole = sum(sizes.values()) / len(names)
        files = ", ".join(f"{file} {size / len(names) / 1024:.0f} KiB"
                          for file, size in sorted(sizes.items(), key=lambda each: -each[1])
                          if size / len(names) >= 1024)
        print(f"soak: a {kind} endpoint takes {whole / 1024:.0f} KiB: {files}", flush=True)
        logs = [node.home / "fenery" / name / "io-events.log" for name in names]
        lines = [len(log.read_bytes().splitlines()) for log in logs if log.exists()]
        if lines:
            print(f"soak: their io-events.log holds {min(lines)} to {max(lines)} lines", flush=True)


def account(node, reported, taken, away_names, hosted_names):
    """Checks that every message reported kept arrived once, and says how many did. A hosted
    session's lines come in order, so a last one sent to each shows that none is on its way."""
    for name in hosted_names:
        send(node, name, "last")
    arrived = Counter(taken)
    for name in hosted_names:
        arrived.update(body for body in BODIES.findall(typed_up_to_last(node, name))
                       if body != "last")
    for name in away_names:
        arrived.update(BODIES.findall("\n".join(collect(node, name))))
    lost = reported - set(arrived)
    repeated = {body: count for body, count in arrived.items() if count > 1}
    unsent = set(arrived) - reported
    print(f"soak: {len(reported)} kept, {len(lost)} lost, {len(repeated)} repeated", flush=True)
    assert not lost, f"lost {sorted(lost)[:20]}"
    assert not repeated, f"repeated {dict(list(repeated.items())[:20])}"
    assert not unsent, f"arrived unsent {sorted(unsent)[:20]}"


def typed_up_to_last(node, name):
    """What was typed into the session, once the last line has come. The lines may come behind
    thousands, at the pace the program reads them: the wait gives up only once none has come for
    a while."""
    lines = entered(node, name)
    typed = lines.read_text()
    while ">last<" not in typed:
        wait_until(lambda: len(lines.read_text()) > len(typed),
                   f"{name}'s last line, or another after the {typed.count(chr(10))} typed")
        typed = lines.read_text()
    return typed


def entered(node, name):
    return node.dir / f"{name}.entered"


def run_together(work, arguments):
    failures = []

    def guarded(argument):
        try:
            work(argument)
        except BaseException as failure:  # noqa: BLE001 - reported once the others end
            failures.append(failure)

    threads = [threading.Thread(target=guarded, args=(each,)) for each in arguments]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def start_hosting(node, endpoints, hosted_count, agent=AGENT):
    """Makes `endpoints` endpoints, the first `hosted_count` of them hosted by a daemon that it
    starts, each in a session that is idle and runs `agent` (with its `name` and the file of its
    `lines`). Returns the names of those away, those hosted and the daemon."""
    away_names = [away(n) for n in range(endpoints - hosted_count)]
    hosted_names = [hosted(n) for n in range(hosted_count)]
    for name in away_names:
        make_endpoint(node, name)
    for name in hosted_names:
        perch = make_endpoint(node, name, status="online", controllable=True)
        (perch / "ready").touch()
        (perch / ".idle").touch()
    # An adapter for each, whose program knows its endpoint.
    for name in hosted_names:
        lines = node.write(entered(node, name), "")
        node.write(f"{name}-agent/agent", agent.format(name=name, lines=lines))
        node.write(f"{name}-agent/translate.py", TRANSLATE)
        add_adapter(node, MANIFEST, name=f"{name}-agent")
    daemon = Daemon(node)
    daemon.configure(startup_endpoints=[{"id": name, "adapter": f"{name}-agent"}
                                        for name in hosted_names])
    daemon.start()
    wait_until(lambda: daemon.log.count("SPAWN_PHASE:") >= hosted_count, "every session to start")
    return away_names, hosted_names, daemon


def test_the_daemon_sends_to_many_endpoints_for_a_long_while(node):
    away_names, hosted_names, daemon = start_hosting(node, ENDPOINTS, HOSTED)
    targets = away_names[: TARGETS - HOSTED] + hosted_names
    fill(node, away_names, QUEUED)
    print(f"soak: {QUEUED} queued; sending to {len(targets)} endpoints for {MINUTES} minutes",
          flush=True)
    end = time.monotonic() + MINUTES * 60
    sent = [0] * SENDERS
    # What a reader took from an away endpoint on the way, by each sender.
    taken = [Counter() for _ in range(SENDERS)]

    def keep_sending(sender):
        rng = random.Random(sender)
        began = time.monotonic()
        while time.monotonic() < end:
            if RATE:
                time.sleep(max(0.0, began + sent[sender] * SENDERS / RATE - time.monotonic()))
            target = rng.choice(targets)
            send(node, target, f"s{sender}-{sent[sender]}")
            sent[sender] += 1
            # What an away endpoint is sent is taken from time to time, as a reader would, so
            # that its queue stays near where it began.
            if target.startswith("away") and rng.random() < 0.01:
                taken[sender].update(BODIES.findall(node.kiv("ready", target, "--once").out))

    until = threading.Event()
    samples = []
    reporter = threading.Thread(target=report_resident, args=(daemon, sent, until, samples))
    reporter.start()
    spent = processor_seconds(daemon.pid)
    try:
        run_together(keep_sending, range(SENDERS))
    finally:
        until.set()
        reporter.join()
    spent = processor_seconds(daemon.pid) - spent
    print(f"soak: {sum(sent)} sent; {resident_mb(daemon.pid):.1f} MB resident; the daemon spent "
          f"{1000 * spent / max(1, sum(sent)):.2f} s of processor per 1000 sends", flush=True)
    report_disk(node, {"away": away_names[: TARGETS - HOSTED], "hosted": hosted_names,
                       "sending": ["amy"]})
    reported = {f"q{number}" for number in range(QUEUED)}
    reported |= {f"s{sender}-{count}" for sender in range(SENDERS) for count in range(sent[sender])}
    account(node, reported, sum(taken, Counter()), away_names, hosted_names)
    check_level(samples)
