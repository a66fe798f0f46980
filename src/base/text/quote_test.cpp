#include "base/text/quote.h"

#include <gtest/gtest.h>

namespace kiv::text {
namespace {

TEST(Quote, ShowsWhatCannotBeSeen) {
  EXPECT_EQ(quote("é \"'\\\n\x1b\u00a0\u0301\xff"), R"("é \"'\\\n\u{1b}\u{a0}\u{301}\xFF")");
  EXPECT_EQ(quote_char('\t') + quote_char('\'') + quote_char('"'), R"('\t''\'''"')");
}

TEST(Quote, ListsAndOptionsNest) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(quote(std::optional(Words{"a", ""})), R"(Some(["a", ""]))");
  EXPECT_EQ(quote(std::vector<std::optional<int>>{3, {}}), "[Some(3), None]");
}

}  // namespace
}  // namespace kiv::text
