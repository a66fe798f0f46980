"""The table that the benches print, which a person reads down its columns."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))

import beside_tmux  # noqa: E402


def test_each_column_starts_where_its_head_does_however_long_a_row_is_named(capsys):
    table = beside_tmux.Table()
    table.add("memory, 30 idle shells (PSS, unshared, median)", "MB", 4.1, 1.5, "2.7", "<= 5 MB",
              True)
    table.add("  of it, the executable's pages", "MB", 1.7, "", "", "", "")
    table.ratio("processor per send, hosted / away, 2 busy cores (load 12.3)", "ms", 0.8, 0.36, 2,
                against="away")
    table.print()
    head, *rows = capsys.readouterr().out.strip("\n").splitlines()
    assert [row.index(" MB ") + 1 for row in rows[:2]] == [head.index("unit")] * 2
    assert rows[2].index(" ms ") + 1 == head.index("unit")
    assert rows[2].index("<= 2 x away") == rows[0].index("<= 5 MB") == head.index("target")
    assert rows[0].endswith(" met") and rows[2].endswith(" MISSED")
