"""The words that scripts/soak takes, which it checks before it builds anything."""

import subprocess
from pathlib import Path

import pytest

SOAK = Path(__file__).resolve().parents[1] / "scripts/soak"


@pytest.mark.parametrize("words", [["endpoint", "45"], ["endpoints", "x"], ["endpoints", "0"],
                                   ["3", "4"], ["0"], ["-5"], ["restarts", "many"], ["--rounds"]])
def test_a_word_that_it_does_not_take_fails_at_once_with_its_usage(words):
    done = subprocess.run([SOAK, *words], capture_output=True, text=True, timeout=10)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"soak: not understood: {' '.join(words)}\nsoak [ROUNDS]: ")
    assert "soak endpoints [MINUTES]" in done.stderr


def test_its_help_is_its_usage():
    done = subprocess.run([SOAK, "--help"], capture_output=True, text=True, timeout=10)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("soak [ROUNDS]: runs the chaos test")
    assert done.stdout.splitlines()[-1].startswith("Each way reports each daemon's resident size")
