#include "base/cmdline/markup.h"

#include <gtest/gtest.h>

namespace kiv::cmdline {
namespace {

TEST(Markup, StylesOrDropsTheMarks) {
  const struct {
    std::string_view text, plain, colored;
  } cases[] = {
      {"## \tA `b`\nc", "A b\nc", "\x1b[1mA \x1b[36mb\x1b[39m\x1b[22m\nc"},
      {"é\n###### x", "é\nx", "é\n\x1b[1mx\x1b[22m"},
      {"# ", "", "\x1b[1m\x1b[22m"},
      {"`**a**`", "**a**", "\x1b[36m**a**\x1b[39m"},
      {"**a `b`**", "a b", "\x1b[1ma \x1b[36mb\x1b[39m\x1b[22m"},
      {"**a\n b**", "a\n b", "\x1b[1ma\n b\x1b[22m"},
      {"see [`it`](http://x)[](y).", "see `it`.", "see `it`."},
  };
  for (const auto& [text, plain, colored] : cases) {
    EXPECT_EQ(render(text, false), plain);
    EXPECT_EQ(render(text, true), colored);
  }
}

TEST(Markup, KeepsWhatIsNoMarkup) {
  for (const std::string_view text :
       {"####### a", "#a", "###", "a # b", "``", "`a", "****", "*a*", "**a\nb**", "`a\n`",
        "[a] (b)", "[a](b", "[a]", "\x1b[31mred](x)", "\x1b[`1`", "\x1b"}) {
    EXPECT_EQ(render(text, true), text);
  }
}

}  // namespace
}  // namespace kiv::cmdline
