/*
 * Runs both parsers over tables of inputs and expected results, with most of the care given to
 * what counts as Markdown code.
 */
#include "core/protocol/shortform.h"

#include <gtest/gtest.h>

namespace kiv::protocol {
namespace {

TEST(Shortform, ATagNeedsATargetAndAText) {
  const std::pair<const char*, std::vector<ShortformTag>> cases[] = {
      {"so @<ops,,\talice  check it @>.", {{{"ops", "alice"}, " check it "}}},
      {"@<ops@> @<ops  @> @<,, hi@> @<a 1\n2@>@<b 3@>", {{{"a"}, "1\n2"}, {{"b"}, "3"}}},
      {"@<a write `@>` to close@>", {{{"a"}, "write `@>` to close"}}},
      {"@<a never closed", {}},
  };
  for (const auto& [text, tags] : cases) EXPECT_EQ(parse_tags(text), tags) << text;
}

TEST(Shortform, MarkersInCodeAreNotLive) {
  // Inline code ends at a run of backticks of the same length on the same line. A fence must start
  // its line, and only a run at least as long, with nothing after it, closes it.
  const std::pair<const char*, bool> cases[] = {
      {"`@<a b@>`", false},
      {"`x`@<a b@>`", true},
      {"`` ` @<a b@> ``", false},
      {"`` @<a b@> `\n``", true},
      {"` `` @<a b@> ``", false},
      {" ```sh\n@<a b@>", false},
      {"```\n`\n ````\n@<a b@>", true},
      {"```\n``` @<a b@>", false},
      {"````\n```\n@<a b@>\n````", false},
      {"x ```\n@<a b@>", true},
  };
  for (const auto& [text, live] : cases) EXPECT_EQ(!parse_tags(text).empty(), live) << text;
}

TEST(Shortform, SealMarkersPairUpInOrder) {
  // In ";;;a;;;" the first two semicolons open and the first two after the "a" close, which leaves
  // ";a".
  const std::pair<const char*, std::vector<SealMintSpan>> cases[] = {
      {";;alpha;; and ;; beta", {{"alpha"}, {" beta", true}}},
      {";; ;; no ;;\n", {}},
      {";;;a;;;", {{";a"}}},
      {"`;;` x ;;a `;;` b;;", {{"a `;;` b"}}},
  };
  for (const auto& [text, mints] : cases) EXPECT_EQ(parse_seal_mints(text), mints) << text;
}

}  // namespace
}  // namespace kiv::protocol
