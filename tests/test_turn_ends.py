"""Messages sent while a hosted program has its turn: each is typed once, in order, whatever way
the turn ends."""

import signal

import pytest
from hosting import Hosted
from messaging import msg
from testbed import is_running, wait_until

# Says busy for its first line, works on it for a while, and says idle again: the next turns pass
# at once.
SLOW_FIRST = ("{ready}n=0; while IFS= read -r line; do "
              "kiv api state busy bob --session-id=s1 >/dev/null 2>&1; "
              "printf '%s\\n' \"$line\" >> {lines}; "
              "[ $n = 0 ] && sleep 2; n=1; "
              "kiv api state idle bob --session-id=s1 >/dev/null 2>&1; done")


def test_messages_sent_during_a_long_turn_are_typed_once_in_order_after_it(node):
    bob = Hosted(node, SLOW_FIRST)
    assert bob.send("first") == "SENT:bob\n"
    bodies = [f"number {n}" for n in range(50)]
    for body in bodies:
        assert bob.send(body) in ("SENT:bob\n", "QUEUED:bob\n")
    wait_until(lambda: bob.waiting() == 0, "what waited behind the turn to be typed", timeout=60)
    assert bob.entered() == [msg("amy", body) for body in ["first", *bodies]]


# Says busy for its first line and then, once, dies or works on for good; the session that takes
# its place is quick.
ONCE_STUCK = ("{{ready}}while IFS= read -r line; do "
              "kiv api state busy bob --session-id=s1 >/dev/null 2>&1; "
              "printf '%s\\n' \"$line\" >> {{lines}}; "
              "if [ ! -e {{dir}}/stuck ]; then : > {{dir}}/stuck; {how}; fi; "
              "kiv api state idle bob --session-id=s1 >/dev/null 2>&1; done")


@pytest.mark.parametrize("how", ["kill -9 $$", "sleep 1000"], ids=["dies", "never-idle"])
@pytest.mark.parametrize("end", ["stop", "kill"])
def test_a_message_behind_a_turn_that_never_ends_waits_for_the_next_session(node, how, end):
    bob = Hosted(node, ONCE_STUCK.format(how=how))
    assert bob.send("first") == "SENT:bob\n"
    wait_until((node.dir / "stuck").exists, "the program to take its turn")
    assert bob.send("behind") == "QUEUED:bob\n"
    assert bob.waiting() == 1
    assert node.kiv("spool-audit", "bob").out.endswith(" #2 from=amy pending\n")
    if end == "stop":
        bob.daemon.stop()
    else:
        bob.daemon.signal(signal.SIGKILL)
        wait_until(lambda: not is_running(bob.daemon.pid))
    bob.daemon.start()
    bob.wait_ready()
    wait_until(lambda: bob.waiting() == 0, "what waited to be typed into the new session")
    entered = bob.entered()
    assert entered.count(msg("amy", "behind")) == 1
    assert entered.index(msg("amy", "first")) < entered.index(msg("amy", "behind"))


@pytest.mark.parametrize("flags", [[], ["--take"]], ids=["attach", "take"])
def test_a_message_sent_while_a_person_comes_and_goes_mid_turn_is_typed_after_it(node, flags):
    bob = Hosted(node, SLOW_FIRST)
    assert bob.send("first") == "SENT:bob\n"
    window = node.terminal("kiv", "rc", "bob", *flags)
    wait_until(lambda: bob.daemon.log.count("event=controller-attach") == 2, "the person to come")
    assert bob.send("behind") in ("SENT:bob\n", "QUEUED:bob\n")
    window.type("\x02d")
    window.wait()
    wait_until(lambda: bob.waiting() == 0, "what waited behind the turn to be typed")
    assert bob.entered() == [msg("amy", "first"), msg("amy", "behind")]
