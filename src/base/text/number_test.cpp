/*
 * Checks number parsing at the limits of several types, and that stray characters are refused.
 */
#include "base/text/number.h"

#include <gtest/gtest.h>

namespace kiv::text {
namespace {

TEST(Number, ReadsUpToTheEdgesOfTheType) {
  // A leading zero does not switch to octal.
  EXPECT_EQ(parse_unsigned("+010").value(), 10);
  EXPECT_EQ(parse_unsigned("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(parse_unsigned<std::uint8_t>("fF", 16).value(), 255);
  EXPECT_EQ(parse_signed<std::int8_t>("-128").value(), -128);

  // This one overflows 64 bits in from_chars itself, while 65536 below is parsed and then fails
  // against the bound.
  EXPECT_FALSE(parse_unsigned("18446744073709551616"));
  EXPECT_EQ(parse_unsigned<std::uint16_t>("65536").error().text,
            "number too large to fit in target type");
  EXPECT_EQ(parse_signed<std::int8_t>("-129").error().text,
            "number too small to fit in target type");
}

TEST(Number, RefusesAnythingButDigits) {
  // "-0" is refused for its sign although zero would fit, and the last text is a full-width digit.
  for (const char* text : {"+", "++1", "+-1", "-0", " 1", "1 ", "1.0", "0x1", "１"}) {
    EXPECT_EQ(parse_unsigned(text).error().text, "invalid digit found in string") << text;
  }
  EXPECT_FALSE(parse_unsigned(""));
  EXPECT_FALSE(parse_signed("+-1"));
}

}  // namespace
}  // namespace kiv::text
