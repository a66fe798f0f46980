#include "service/courier/verdict.h"

#include <gtest/gtest.h>

namespace kiv::courier {
namespace {

using Word = Verdict::Word;
using Kind = Verdict::Kind;

TEST(Verdict, EachWordHasItsLineAndItsKind) {
  const struct {
    Verdict verdict;
    std::string_view line;
    Kind kind;
  } cases[] = {
      {{.word = Word::sent, .target = "bob", .seal = "t1"}, "SENT:bob seal=t1", Kind::accepted},
      {{.word = Word::queued_idle_only, .target = "bob"}, "QUEUED(idle-only):bob", Kind::accepted},
      {{.word = Word::sent_wan, .target = "lab:bob", .node = "n1"},
       "SENT(WAN):lab:bob@n1",
       Kind::accepted},
      {{.word = Word::sent_wan, .target = "bob", .node = "n1", .detail = "spooled"},
       "SENT(WAN):bob@n1 (spooled)",
       Kind::accepted},
      {{.word = Word::not_listening, .target = "bob"},
       "NO_PERCH:bob is not listening",
       Kind::no_perch},
      {{.word = Word::excluded, .target = "bob"},
       "EXCLUDED:bob — this node holds evidence of bob, but your own visibility settings exclude "
       "it here; nothing is missing at the far end",
       Kind::not_delivered},
      {{.word = Word::attachment_refused, .detail = "ATTACH_REFUSED: no"},
       "ATTACH_REFUSED: no",
       Kind::attachment_refused},
  };
  for (const auto& one : cases) {
    EXPECT_EQ(render(one.verdict), one.line);
    EXPECT_EQ(one.verdict.kind(), one.kind) << one.line;
  }
}

}  // namespace
}  // namespace kiv::courier
