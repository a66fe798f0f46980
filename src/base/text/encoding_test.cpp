/*
 * Checks the three encodings against known texts in both directions, then the inputs that a
 * decoder must refuse.
 */
#include "base/text/encoding.h"

#include <gtest/gtest.h>

namespace kiv::text {
namespace {

// The prefixes of "foobar" leave every possible remainder in a group of 3 or 5 bytes. The last row
// reaches "+" and "/".
TEST(Encoding, KnownVectorsGoBothWays) {
  const struct {
    std::string bytes, hex, base32, base64;
  } cases[] = {
      {"", "", "", ""},
      {"f", "66", "MY", "Zg=="},
      {"fo", "666f", "MZXQ", "Zm8="},
      {"foo", "666f6f", "MZXW6", "Zm9v"},
      {"foob", "666f6f62", "MZXW6YQ", "Zm9vYg=="},
      {"fooba", "666f6f6261", "MZXW6YTB", "Zm9vYmE="},
      {"foobar", "666f6f626172", "MZXW6YTBOI", "Zm9vYmFy"},
      {"\xfb\xff\xff", "fbffff", "7P776", "+///"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(c.bytes), c.hex);
    EXPECT_EQ(base32_encode(c.bytes), c.base32);
    EXPECT_EQ(base64_encode(c.bytes), c.base64);
    EXPECT_EQ(hex_decode(c.hex).value(), c.bytes);
    EXPECT_EQ(base32_decode(c.base32).value(), c.bytes);
    EXPECT_EQ(base64_decode(c.base64).value(), c.bytes);
  }
  EXPECT_EQ(hex_encode(hex_decode_array<2>("aBcD").value()), "abcd");
}

TEST(Encoding, OnlyTheCanonicalFormDecodes) {
  // The messages give the byte in decimal: 61 is "=", 57 is "9". In "Zm9=" the "9" stands for 61,
  // or 111101, whose last two bits fit in no byte and are not zero. With two unknown symbols, the
  // first is named.
  const std::pair<const char*, const char*> cases[] = {
      {"Zm8", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm-\xff", "Invalid symbol 45, offset 2."},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(base64_decode(text).error().text, error);
  // In turn: lower case, unused bits that are set, a length that no bytes produce, and padding.
  for (const char* text : {"my", "MZ", "MZX", "MY======"}) EXPECT_FALSE(base32_decode(text));
  // The last text is sound hex but gives two bytes where one is wanted.
  for (const char* text : {"6", "+6", "6g", "6666"}) EXPECT_FALSE(hex_decode_array<1>(text));
}

}  // namespace
}  // namespace kiv::text
