/*
 * Pins the sealed text of a fixed code and two keys, then checks who can open it and what is
 * refused. A fixed text can be expected because sealing takes no random input.
 */
#include "link/pairing/code_seal.h"

#include <gmock/gmock.h>

#include "base/text/ascii.h"

namespace kiv::pairing {
namespace {

constexpr SealedCode code{{0x1a, 0x2b, 0x3c, 0x4d}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
constexpr trust::SubnetSeed keys[] = {{1}, {2}};
// Other versions must read the same text. It was worked out apart from this code.
constexpr std::string_view sealed =
    "kivkc_qg762dewgajxao7x654xd7amtusyu2dn4fihj467c33yv2ez77smax3spxks27u5mhwi6ty";

TEST(CodeSeal, OpensForEachHolderOfAKey) {
  EXPECT_EQ(seal_to_all(keys, code), sealed);
  EXPECT_EQ(code.node_short_hex(), "1a2b3c4d");
  EXPECT_EQ(code.secret_hex(), "00010203040506070809");

  // Results follow this order, not that of the envelopes, so "lab" with the second key comes
  // first. Key 3 opens nothing.
  const SealCandidate held[] = {{"lab", {2}}, {"other", {3}}, {"home", {1}}};
  for (const std::string& text :
       {std::string(sealed), "kivkc_" + text::ascii_upper(sealed.substr(6)),
        seal_to_all(std::array{keys[0], keys[0], keys[1]}, code)}) {
    EXPECT_THAT(open_all_among(held, text),
                testing::ElementsAre(OpenedCode{"lab", code}, OpenedCode{"home", code}));
  }
  EXPECT_TRUE(open_all_among(held, "kivkc_1").empty());
}

TEST(CodeSeal, AnAlteredEnvelopeStaysShut) {
  const CodeEnvelope envelope = envelopes(sealed).value().front();
  ASSERT_EQ(open_envelope(keys[0], envelope), code);
  // Covers all 176 bits, those of the tag as well as those of the encrypted bytes.
  for (std::size_t bit = 0; bit < envelope.size() * 8; ++bit) {
    CodeEnvelope altered = envelope;
    altered[bit / 8] ^= 1U << (bit % 8);
    EXPECT_FALSE(open_envelope(keys[0], altered)) << bit;
  }
}

TEST(CodeSeal, ParsesOnlyWholeEnvelopes) {
  const std::string whole(sealed);
  // The cut to 40 base32 digits leaves 25 bytes, which is one envelope and 3 bytes over.
  for (const std::string& text : {seal_to_all({}, code), text::ascii_upper(whole), whole + " ",
                                  whole + "=", whole.substr(0, 6 + 40), whole.substr(0, 5)}) {
    EXPECT_FALSE(envelopes(text)) << text;
  }
}

}  // namespace
}  // namespace kiv::pairing
