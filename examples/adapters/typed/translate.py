"""Types each message into the agent: clears its input line, enters the event, and commits.

The daemon writes one JSON object a line, and reads our answers in the same form:
  {"type": "init", ...} first, then {"type": "event", "envelope": "<EVENT ...>...</EVENT>\\n"}
  for each message, and {"type": "input"} when someone has typed into the session.

A person typing beside us keeps their line: the daemon gives us no message while they have one
begun. Yet one may let go of the session halfway through a line, and what they left would come in
front of the message and go with it: hence the ctrl+u first. The agent reads its prompts as lines,
in one mode, so the notice that someone typed changes nothing here, and is not answered.
"""

import json
import sys


def keystrokes(envelope):
    # The event is one line, with any line break of the body written as <br>.
    return [{"key": "ctrl+u"}, {"text": envelope.strip()}, {"key": "enter"}, {"commit": True}]


for line in sys.stdin:
    request = json.loads(line)
    if request.get("type") != "event":
        continue
    for command in keystrokes(request["envelope"]):
        print(json.dumps(command), flush=True)
