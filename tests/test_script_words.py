"""The words that scripts/soak and scripts/bench take, checked before they build anything."""

import subprocess
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"
SOAK = SCRIPTS / "soak"


@pytest.mark.parametrize("words", [["endpoint", "45"], ["endpoints", "x"], ["endpoints", "0"],
                                   ["3", "4"], ["0"], ["-5"], ["restarts", "many"], ["--rounds"]])
def test_a_word_that_it_does_not_take_fails_at_once_with_its_usage(words):
    done = subprocess.run([SOAK, *words], capture_output=True, text=True, timeout=10)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"soak: not understood: {' '.join(words)}\nsoak [ROUNDS]: ")
    assert "soak endpoints [MINUTES]" in done.stderr


def test_its_help_is_its_usage():
    # Run from its own folder: once it has gone to the tree's top, the path that it was run by
    # no longer leads to it.
    done = subprocess.run(["./soak", "--help"], cwd=SCRIPTS, capture_output=True, text=True,
                          timeout=10)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("soak [ROUNDS]: runs the chaos test")
    assert done.stdout.splitlines()[-1].startswith("Each way reports each daemon's resident size")


def test_the_bench_says_what_it_takes():
    done = subprocess.run(["./bench", "--help"], cwd=SCRIPTS, capture_output=True, text=True,
                          timeout=30)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("bench [ROW...]: builds the release")
    assert " send-processor turn-processor " in done.stdout.splitlines()[-1]


@pytest.mark.parametrize("bench", ["beside_tmux.py", "beside_peers.py"])
def test_a_bench_run_by_itself_names_a_row_that_it_does_not_know(bench):
    # Either bench passes over the other's rows, which scripts/bench hands to both.
    done = subprocess.run(["/usr/bin/python3", SCRIPTS.parent / "bench" / bench, "turn-processer"],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert done.stderr.startswith("no such rows: turn-processer; there are idle start-up ")
