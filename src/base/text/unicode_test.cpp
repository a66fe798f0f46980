#include "base/text/unicode.h"

#include <cstdint>

#include <gtest/gtest.h>
#include <utf8proc.h>

namespace kiv::text {
namespace {

TEST(Unicode, LowerCasingUsesTheFullMapping) {
  EXPECT_EQ(to_lower("ÀB İ ẞ"), "àb i\u0307 ß");
  EXPECT_EQ(to_lower("ΣΑΣ Σ ΑΣ'Α"), "σας σ ασ'α");
  EXPECT_TRUE(contains_ignoring_case("Déjà VU", "ÉJÀ v"));
}

TEST(Unicode, WidthCountsColumns) { EXPECT_EQ(width("a\te\u0301漢😀"), 6); }

// Some blocks are answered without the tables: every scalar value must get what they say.
TEST(Unicode, WidthAgreesWithTheTablesEverywhere) {
  for (char32_t c = 0x80; c <= 0x10ffff; ++c) {
    ASSERT_EQ(width(c), utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)))
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace kiv::text
