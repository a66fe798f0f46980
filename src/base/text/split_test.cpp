/*
 * Checks trimming, splitting, joining and replacing where white space is not ASCII, pieces are
 * empty or a carriage return stands alone.
 */
#include "base/text/split.h"

#include <gtest/gtest.h>

#include "base/text/trim.h"

namespace kiv::text {
namespace {

TEST(Split, WhiteSpaceIsUnicodes) {
  EXPECT_EQ(trim("\u00a0\v a b\u3000\n"), "a b");
  // U+200B is not white space here, and a lone byte a0 is ill-formed UTF-8, not U+00A0.
  EXPECT_EQ(trim("\u200b\xa0"), "\u200b\xa0");
  EXPECT_EQ(split_whitespace(" a\u2003\tbé\n"), (Pieces{"a", "bé"}));
  EXPECT_EQ(trim("//", "/"), "");
}

TEST(Split, EmptyPiecesAreKept) {
  EXPECT_EQ(split("::a::::", "::"), (Pieces{"", "a", "", ""}));
  EXPECT_EQ(join({"", "a", ""}, ","), ",a,");
  EXPECT_EQ(replace_all("aaa", "aa", "a"), "aa");
}

TEST(Split, OnlyALineFeedEndsALine) {
  EXPECT_EQ(lines(""), Pieces{});
  EXPECT_EQ(lines("a\r\n\nb\n"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(lines("a\rb\r"), Pieces{"a\rb\r"});
}

}  // namespace
}  // namespace kiv::text
