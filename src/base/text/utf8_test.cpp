/*
 * Takes every scalar value through encoding and decoding, then checks how ill-formed bytes are
 * counted and replaced, and where cuts fall.
 */
#include "base/text/utf8.h"

#include <gtest/gtest.h>

#include "base/text/split.h"

namespace kiv::text {
namespace {

TEST(Utf8, EveryScalarValueSurvivesTheRoundTrip) {
  // The range includes the surrogates and one number past the last scalar value, so the
  // replacement in append_utf8 is tried too.
  for (char32_t c = 0; c <= 0x110000; ++c) {
    const bool scalar = c < 0xd800 || (c > 0xdfff && c < 0x110000);
    const std::string bytes = to_utf8(c);
    ASSERT_TRUE(is_valid_utf8(bytes));
    // The added "x" shows that decoding stops at the end of the sequence, not at the end of the
    // text.
    ASSERT_EQ(decode_first(bytes + "x").value, scalar ? c : replacement_character);
    ASSERT_EQ(decode_last("x" + bytes).size, bytes.size());
  }
}

TEST(Utf8, EachIllFormedSequenceBecomesOneReplacement) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"\x80", 1},              // A stray continuation.
      {"\xc0\xaf", 2},          // Overlong.
      {"\xe0\x9f\xbf", 3},      // Overlong.
      {"\xed\xa0\x80", 3},      // A surrogate.
      {"\xf4\x90\x80\x80", 4},  // Above U+10FFFF.
      {"\xf0\x9f\x98", 1},      // Cut short.
  };
  for (const auto& [bytes, replacements] : cases) {
    const std::string text = "more than a word é" + bytes + "z";
    // The 17 ASCII bytes and the two of "é" make 19; the text is long enough for the scan by words
    // to take part.
    EXPECT_EQ(valid_utf8_prefix(text), 19);
    EXPECT_EQ(utf8_lossy(text), "more than a word é" + repeat("\ufffd", replacements) + "z");
    EXPECT_EQ(count_scalars(bytes), replacements);
    EXPECT_EQ(last_scalars(text, replacements + 1), bytes + "z");
  }
  EXPECT_EQ(decode_first("\xf0\x9f\x98").status, Decoded::Status::incomplete);
}

TEST(Utf8, CutsFallBetweenScalarValues) {
  constexpr std::string_view text = "aé😀";
  EXPECT_EQ(first_scalars(text, 2), "aé");
  EXPECT_EQ(last_scalars(text, 9), text);
  EXPECT_EQ(first_bytes(text, 6), "aé");
  EXPECT_EQ(first_bytes(text, 7), text);
  EXPECT_EQ(last_bytes(text, 5), "😀");
  // The last three bytes of the emoji are all continuations, so none is kept.
  EXPECT_EQ(last_bytes(text, 3), "");
}

}  // namespace
}  // namespace kiv::text
