/*
 * Pins the proof tags to known values and the frames to bytes written out by hand. The tag test
 * starts from one valid tag and changes role, length or key, one at a time. The frame test takes
 * each form through encode and decode, then through damaged versions that must be refused.
 */
#include "link/pairing/seed_proof.h"

#include <gtest/gtest.h>

#include "base/text/binary.h"
#include "base/text/encoding.h"

namespace kiv::pairing {
namespace {

using protocol::Identity;
using text::ByteWriter;

// Other versions must compute the same tags. These were worked out apart from this code.
TEST(SeedProof, ATagServesOneRoleOfOneGeneration) {
  // The first byte is 7 and the other 19 are zero. The identities and nonces below are filled in
  // the same way.
  const ByteArray<20> seed{7};
  const auto key = MembershipKey::derive(seed, "home", 3);
  const SeedProofTranscript transcript{
      "home", 3,  Identity::from_seed({1}).public_key(), Identity::from_seed({2}).public_key(),
      {3},    {4}};

  const ProofTag tag = transcript.tag(key, ProofRole::dialer);
  EXPECT_EQ(text::hex_encode(tag),
            "192080b754a23c05dcae0475645a168808190a2c1410430b43bbea9b8f250c2b");
  EXPECT_EQ(text::hex_encode(transcript.tag(key, ProofRole::acceptor)),
            "5c304d5d990e990e2cf5b335d2d9d9a8cddbe3b09f503b1e79882c52f5f7f692");

  EXPECT_TRUE(transcript.verify(key, ProofRole::dialer, tag));
  EXPECT_FALSE(transcript.verify(key, ProofRole::acceptor, tag));
  EXPECT_FALSE(transcript.verify(key, ProofRole::dialer, ByteView(tag).first(31)));
  // Only the key moves to epoch 4 while the transcript stays at 3, so this shows that the epoch
  // counts in the derivation too.
  EXPECT_FALSE(transcript.verify(MembershipKey::derive(seed, "home", 4), ProofRole::dialer, tag));
}

TEST(SeedProof, AFrameHasExactlyOneForm) {
  const ByteArray<32> block{9};
  // The kind bytes are plain numbers here, not the constants of the code under test, so
  // renumbering a kind fails.
  const std::pair<SeedProofFrame, std::string> cases[] = {
      {{SeedProofFrame::Reserved{1, block}}, ByteWriter().u8(1).raw(block).take()},
      {{SeedProofFrame::Offer{block}}, ByteWriter().u8(2).raw(block).u32(0).take()},
      {{SeedProofFrame::Offer{block, {"home", "é"}}},
       ByteWriter().u8(2).raw(block).u32(2).field("home").field("é").take()},
      {{SeedProofFrame::Proofs{}}, ByteWriter().u8(3).u32(0).take()},
      {{SeedProofFrame::Proofs{{{5, block}, {4, block}}}},
       ByteWriter().u8(3).u32(2).u64(5).raw(block).u64(4).raw(block).take()},
  };
  for (const auto& [frame, wire] : cases) {
    EXPECT_EQ(frame.encode(), wire);
    EXPECT_TRUE(SeedProofFrame::decode(wire) == frame);
    // One byte too many is refused, and below it so is each proper prefix, from the empty string
    // up to one byte short.
    EXPECT_FALSE(SeedProofFrame::decode(wire + '\0'));
    for (std::size_t size = 0; size < wire.size(); ++size) {
      EXPECT_FALSE(SeedProofFrame::decode(wire.substr(0, size))) << size;
    }
  }

  // In turn: an unknown kind, a name that is not UTF-8, a count with no names behind it, and three
  // proofs. The last has all the 120 bytes that three entries need, 3 * (8 + 32), so it is the
  // limit of two that refuses it and not a lack of input.
  for (const std::string& wire : {
           ByteWriter().u8(4).raw(block).take(),
           ByteWriter().u8(2).raw(block).u32(1).field("\xff").take(),
           ByteWriter().u8(2).raw(block).u32(UINT32_MAX).take(),
           ByteWriter().u8(3).u32(3).raw(ByteArray<120>{}).take(),
       }) {
    EXPECT_FALSE(SeedProofFrame::decode(wire)) << text::hex_encode(wire);
  }
}

}  // namespace
}  // namespace kiv::pairing
