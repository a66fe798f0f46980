/*
 * Checks that patterns match anywhere in a text and that the classes reach beyond ASCII.
 */
#include "base/text/pattern.h"

#include <gtest/gtest.h>

namespace kiv::text {
namespace {

TEST(Pattern, MatchesAnywhereAndKnowsUnicode) {
  // In the row with "[:digit:]", neither the leading "]" nor the one after the colon closes the
  // brackets. In the last, the escaped backslash leaves "w" a plain letter.
  const struct {
    const char *source, *text;
    bool found;
  } cases[] = {
      {"dé.loy", "a déploy", true},
      {"É", "é", false},
      {"(?i)É", "é", true},
      {R"(^\w+\s\d$)", "жé\u00a0٣", true},
      {R"(\W)", "жé", false},
      {R"(^[\w-]+$)", "ж-é", true},
      {R"(^[][:digit:]\w]+$)", "]1ж", true},
      {R"(\\w)", R"(\w)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pattern::compile(c.source).value().found_in(c.text), c.found) << c.source;
  }
  EXPECT_FALSE(Pattern::compile("(unclosed"));
}

}  // namespace
}  // namespace kiv::text
