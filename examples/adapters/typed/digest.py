"""Turns the agent's transcript, on standard input, into the lines of kiv's digest contract.

A transcript line is "<time>\t<event>\t<text>"; we print one JSON object a line:
  {"role": "input", "text": ..., "ts": ...} for a prompt,
  {"role": "agent", "text": ..., "ts": ...} for a reply, and
  {"role": "tool", "tool": {"name": ..., "arg": ...}, "ts": ...} for a command that it ran.
Check it with `kiv adapter digest-proof typed --sample <transcript>`.
"""

import json
import sys

ROLES = {"prompt": "input", "reply": "agent"}

for line in sys.stdin:
    ts, event, text = line.rstrip("\n").split("\t", 2)
    if event == "tool":
        name, _, arg = text.partition(" ")
        record = {"role": "tool", "tool": {"name": name, "arg": arg}, "ts": ts}
    else:
        record = {"role": ROLES[event], "text": text, "ts": ts}
    print(json.dumps(record))
