/*
 * Holds render and Verdict::kind to exact results over one table of verdicts. The lines are
 * compared whole, so changing a word, a dash or a space in a tested line fails here before it
 * reaches the agents that parse it.
 */
#include "service/courier/verdict.h"

#include <gtest/gtest.h>

namespace kiv::courier {
namespace {

using mail::Fate;
using Kind = Verdict::Kind;

// A fate reads one way here and another when the node that hosts the target gave it.
TEST(Verdict, EachFateHasItsLineAndItsKind) {
  // A field that a row leaves out keeps its default, and an empty one has a meaning of its own.
  // The refused rows differ only in the node, "" against "n1", which turns REFUSED into
  // WAN_REFUSED and leaves the kind alone. The peer_silent rows differ only in the detail, which
  // goes before "no answer came" with "; " after it, and leaves no stray separator when it is
  // empty.
  const struct {
    Verdict verdict;
    // A view is enough, as each line is a literal that outlives the table.
    std::string_view line;
    // Tested beside the line because neither follows from the other: "NO_PERCH:" goes with
    // no_perch, but lines as unlike as REFUSED, EXCLUDED and WAN_PEER_SILENT share not_delivered.
    Kind kind;
  } cases[] = {
      {{.fate = Fate::typed, .target = "bob", .seal = "t1"}, "SENT:bob seal=t1", Kind::accepted},
      {{.fate = Fate::drained, .target = "bob"}, "SENT:bob", Kind::accepted},
      {{.fate = Fate::spooled_idle_only, .target = "bob"}, "QUEUED(idle-only):bob", Kind::accepted},
      {{.fate = Fate::delivered, .target = "lab:bob", .node = "n1"},
       "SENT(WAN):lab:bob@n1",
       Kind::accepted},
      {{.fate = Fate::spooled, .target = "bob", .node = "n1"},
       "SENT(WAN):bob@n1 (spooled)",
       Kind::accepted},
      {{.fate = Fate::refused, .target = "bob"},
       "REFUSED:bob: not delivered (nothing was spooled)",
       Kind::not_delivered},
      {{.fate = Fate::refused, .target = "bob", .node = "n1"},
       "WAN_REFUSED:bob@n1 — the receiver denied the message (access gate)",
       Kind::not_delivered},
      {{.fate = Fate::not_listening, .target = "bob"},
       "NO_PERCH:bob is not listening",
       Kind::no_perch},
      {{.fate = Fate::not_listening, .target = "bob", .detail = "active-only stays local-only"},
       "NO_PERCH:bob is not listening (active-only stays local-only)",
       Kind::no_perch},
      {{.fate = Fate::busy, .target = "bob"},
       "FORCE_NATIVE_UNDELIVERED:bob: broker spooled — endpoint is ACTIVE (mid-turn, no idle "
       "inject window) (leg=broker-spooled-active); --force-native is binary-or-nothing (not "
       "spooled)",
       Kind::not_delivered},
      {{.fate = Fate::excluded, .target = "bob"},
       "EXCLUDED:bob — this node holds evidence of bob, but your own visibility settings exclude "
       "it here; nothing is missing at the far end",
       Kind::not_delivered},
      {{.fate = Fate::peer_silent, .target = "bob", .node = "n1"},
       "WAN_PEER_SILENT:bob@n1 - no answer came within the reply budget: the message may or may "
       "not have arrived (that node, or the path to it, may be down, wedged or overloaded)",
       Kind::not_delivered},
      {{.fate = Fate::peer_silent,
        .target = "bob",
        .node = "n1",
        .detail = "this node has no allocation on its relay server turn:192.0.2.1:3478 (the "
                  "server did not answer), so a node that reaches it only through the relay "
                  "cannot answer"},
       "WAN_PEER_SILENT:bob@n1 - this node has no allocation on its relay server "
       "turn:192.0.2.1:3478 (the server did not answer), so a node that reaches it only through "
       "the relay cannot answer; no answer came within the reply budget: the message may or may "
       "not have arrived (that node, or the path to it, may be down, wedged or overloaded)",
       Kind::not_delivered},
      {{.fate = Fate::attachment_refused, .detail = "ATTACH_REFUSED: no"},
       "ATTACH_REFUSED: no",
       Kind::not_delivered},
  };
  for (const auto& one : cases) {
    EXPECT_EQ(render(one.verdict), one.line);
    // The line goes into the message because a kind alone would not tell which row failed.
    EXPECT_EQ(one.verdict.kind(), one.kind) << one.line;
  }
}

}  // namespace
}  // namespace kiv::courier
