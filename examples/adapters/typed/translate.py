"""Types each message into the agent: clears its input line, enters the event, and commits.

The daemon writes one JSON object a line, and reads our answers in the same form:
  {"type": "init", ...} first, then {"type": "event", "envelope": "<EVENT ...>...</EVENT>\\n"}
  for each message, and {"type": "input"} when someone has typed into the session.

A person typing beside us keeps their line: the daemon gives us no message while they have one
begun. Yet one may let go of the session halfway through a line, and what they left would come in
front of the message and go with it: hence a key that clears the line first. Ctrl+u does, as long
as the agent's line is as we left it. A person may have left it elsewhere: in a line editor's vi
command mode, where ctrl+u takes only part of the line and the message's text would be taken for
commands. So a message that follows a person's keys begins with ctrl+c, which ends the line in
every mode of a line editor; the daemon types it alone, and the rest once the agent has said that
it is idle again. The agent here reads whole lines from its terminal, which throws away the line
begun at a ctrl+c; the agent then asks for its next prompt, and says so.

A body may hold control characters, which the agent's terminal would take for keys: ctrl+d can end
the agent, ctrl+c or ctrl+u throw its line away, and an escape begins a key or a command of its
editor. Each is typed as its picture (ctrl+d as ␄, an escape as ␛), and a tab, which
would complete a word, as a space.
"""

import json
import sys


def harmless(text):
    """The text with each control character in a form that the agent reads and does not obey."""
    return "".join(" " if c == "\t" else chr(0x2400 + ord(c)) if c < " " else
                   "\u2421" if c == "\x7f" else c for c in text)


def keystrokes(envelope, after_a_person):
    # The event is one line, with any line break of the body written as <br>.
    text = harmless(envelope.strip())
    clear = "ctrl+c" if after_a_person else "ctrl+u"
    return [{"key": clear}, {"text": text}, {"key": "enter"}, {"commit": True}]


typed_into = False  # Whether someone has typed since the last message.
# The last message begun with ctrl+c for a person's keys, and whether a message has been typed
# after it. The daemon types it again when the agent did not say that it was idle after the
# interrupt, which the agent may not have acted on: it begins with ctrl+c again, and so does the
# first message typed meanwhile, ahead of it.
interrupted, followed = None, False
for line in sys.stdin:
    request = json.loads(line)
    if request.get("type") == "input":
        typed_into = True
    if request.get("type") != "event":
        continue
    envelope = request["envelope"]
    if typed_into:
        after_a_person, interrupted, followed = True, envelope, False
    elif envelope == interrupted:
        after_a_person, interrupted = True, None
    else:
        after_a_person, followed = interrupted is not None and not followed, True
    typed_into = False
    # The whole answer in one write: the daemon wakes once for it, and not once a record.
    answer = keystrokes(envelope, after_a_person)
    sys.stdout.write("".join(json.dumps(command) + "\n" for command in answer))
    sys.stdout.flush()
