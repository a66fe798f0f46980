/*
 * Checks the escapes in quoted text, the terminal filter, and the nesting of lists and optional
 * values.
 */
#include "base/text/quote.h"

#include <gtest/gtest.h>

namespace kiv::text {
namespace {

TEST(Quote, ShowsWhatCannotBeSeen) {
  EXPECT_EQ(quote("é \"'\\\n\x1b\u00a0\u0301\xff"), R"("é \"'\\\n\u{1b}\u{a0}\u{301}\xFF")");
  // Each form escapes its own quote and leaves the other alone.
  EXPECT_EQ(quote_char('\t') + quote_char('\'') + quote_char('"'), R"('\t''\'''"')");
}

TEST(Quote, NoControlReachesTheTerminal) {
  // U+009B is a control and is escaped, while the lone byte 9B is invalid UTF-8 and becomes
  // U+FFFD.
  EXPECT_EQ(escape_controls("\x1b[2J\r\u009b\u202e\u202c\x9b \"e\u0301\""),
            "\\u{1b}[2J\\r\\u{9b}\\u{202e}\\u{202c}\ufffd \"e\u0301\"");
}

TEST(Quote, ListsAndOptionsNest) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(quote(std::optional(Words{"a", ""})), R"(Some(["a", ""]))");
  EXPECT_EQ(quote(std::vector<std::optional<int>>{3, {}}), "[Some(3), None]");
}

}  // namespace
}  // namespace kiv::text
