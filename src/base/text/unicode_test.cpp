#include "base/text/unicode.h"

#include <gtest/gtest.h>

namespace kiv::text {
namespace {

TEST(Unicode, LowerCasingUsesTheFullMapping) {
  EXPECT_EQ(to_lower("ÀB İ ẞ"), "àb i\u0307 ß");
  EXPECT_EQ(to_lower("ΣΑΣ Σ ΑΣ'Α"), "σας σ ασ'α");
  EXPECT_TRUE(contains_ignoring_case("Déjà VU", "ÉJÀ v"));
}

TEST(Unicode, WidthCountsColumns) { EXPECT_EQ(width("a\te\u0301漢😀"), 6); }

}  // namespace
}  // namespace kiv::text
