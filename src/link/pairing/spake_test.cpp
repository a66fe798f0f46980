/*
 * Plays both sides of the ceremony in one process, passing messages and tags by hand. It pins the
 * transcript's bytes, then shows that one initiator can try several answers, and that a different
 * code, a different transcript or a malformed message each end in the expected error.
 */
#include "link/pairing/spake.h"

#include "base/crypto/hash.h"
#include "base/os/testing/results.h"
#include "base/text/encoding.h"

namespace kiv::pairing {
namespace {

using os::testing::FailsWith;
using os::testing::must;

protocol::PublicKey key(std::uint8_t seed) {
  return protocol::Identity::from_seed({seed}).public_key();
}

// The values are subnet, epoch, step, initiator key and responder key. Tests that need a mismatch
// change them one by one.
PairingTranscript transcript() { return {"home", 3, 99, key(1), key(2)}; }

// Other versions must compute the same bytes. These were worked out apart from this code.
TEST(PairingTranscript, KeepsItsWireForm) {
  // A fixed key and fixed messages stand in for a SPAKE2 run, whose random secret would make the
  // tags differ each time.
  const KeyExchange exchange{ByteArray<32>{7}, "one", "two"};
  const struct {
    PairRole role;
    std::string_view identity_digest, tag;
  } sides[] = {
      {PairRole::initiator, "7f11d437bdeaacb8a13c18e7fb2e33431e204d9ed4cd766931baea67627df91a",
       "56e531a3425e95124ff2acfd3dcaf80f8c56131798301eec3da201f93a941980"},
      {PairRole::responder, "a03a29d0ecac9b685744450376e6d8beee4e082c1aa4f86277afe2260a4ac1eb",
       "d0183e4b1a13083ef407fc62bdb73aaa93f484449bf168e41dab92b835ac3492"},
  };
  for (const auto& [role, identity_digest, tag] : sides) {
    EXPECT_EQ(crypto::sha256_hex(transcript().pake_identity(role)), identity_digest);
    EXPECT_EQ(text::hex_encode(transcript().confirm_tag(exchange, role)), tag);
  }
}

TEST(Spake, OneSecretIsTriedAgainstTwoAnswers) {
  const Initiator initiator(transcript(), "222222");
  // The same code and transcript must still give a different message, as each Initiator draws its
  // own secret.
  EXPECT_NE(initiator.message(), Initiator(transcript(), "222222").message());
  // Responding with the wrong code succeeds, and the mismatch appears only when finish checks the
  // tag.
  const auto other = must(Responder::respond(transcript(), "111111", initiator.message()));
  const auto right = must(Responder::respond(transcript(), "222222", initiator.message()));

  EXPECT_EQ(initiator.finish(other.answer()).error().text,
            "key confirmation failed — pairing aborted");
  // This runs on the initiator that has just refused the other answer, so a failed try must not
  // use up its secret.
  const auto finished = must(initiator.finish(right.answer()));
  const Paired confirmed = must(right.confirm(finished.tag));
  EXPECT_EQ(confirmed.key, finished.paired.key);
  EXPECT_EQ(confirmed.peer, key(1));
  EXPECT_EQ(finished.paired.peer, key(2));

  // The tag belongs to the exchange with the right responder, so the other one refuses it. The
  // right one in turn refuses its own tag, which was made for the responder's role, and a tag that
  // is cut short or empty.
  EXPECT_FALSE(other.confirm(finished.tag));
  EXPECT_FALSE(right.confirm(right.answer().tag));
  EXPECT_FALSE(right.confirm(ByteView(finished.tag).first(31)));
  EXPECT_FALSE(right.confirm(""));
}

TEST(Spake, FailsWhenTheSidesSawDifferentCeremonies) {
  const Initiator initiator(transcript(), "123456");
  // The first five differ from the initiator's transcript in one value each. The last has the same
  // two keys with their roles swapped.
  const PairingTranscript others[] = {
      {"lab", 3, 99, key(1), key(2)},  {"home", 4, 99, key(1), key(2)},
      {"home", 3, 98, key(1), key(2)}, {"home", 3, 99, key(3), key(2)},
      {"home", 3, 99, key(1), key(3)}, {"home", 3, 99, key(2), key(1)},
  };
  for (const PairingTranscript& other : others) {
    const auto responder = must(Responder::respond(other, "123456", initiator.message()));
    // The code is right and the messages are well formed, so the failure must come from key
    // confirmation and not from the handshake.
    EXPECT_THAT(initiator.finish(responder.answer()), FailsWith(PairErrorKind::key_confirmation));
  }
}

TEST(Spake, RefusesMalformedAndReflectedMessages) {
  const Initiator initiator(transcript(), "123456");
  EXPECT_EQ(Responder::respond(transcript(), "123456", "junk").error().text,
            "SPAKE2 handshake failed: invalid length");
  // The initiator gets its own message back, and SPAKE2 refuses it as coming from the wrong side.
  // The tag left at zero is not reached.
  EXPECT_THAT(initiator.finish({initiator.message()}), FailsWith(PairErrorKind::handshake));
}

}  // namespace
}  // namespace kiv::pairing
