"""Two cores, or some other number, that a run shares with programs that never rest."""

import contextlib
import os
import subprocess


@contextlib.contextmanager
def busy_cores(count):
    """Pins this process, and all that it starts meanwhile, to `count` of its cores, each of which
    a process of its own keeps busy. Gives the cores."""
    kept = os.sched_getaffinity(0)
    cores = sorted(kept)[-count:]
    spinners = [subprocess.Popen(["taskset", "-c", str(core), "sh", "-c", "while :; do :; done"])
                for core in cores]
    os.sched_setaffinity(0, cores)
    try:
        yield cores
    finally:
        os.sched_setaffinity(0, kept)
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
