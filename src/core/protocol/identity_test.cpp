/*
 * Checks key derivation against a published vector, and the error for each way in which a key can
 * be refused.
 */
#include "core/protocol/identity.h"

#include <gtest/gtest.h>

#include "base/text/ascii.h"
#include "base/text/encoding.h"

namespace kiv::protocol {
namespace {

// The first test vector of RFC 8032.
constexpr auto seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr auto key_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(Identity, TheSeedDecidesTheKey) {
  const Identity identity = Identity::from_seed(text::hex_decode_array<32>(seed_hex).value());
  EXPECT_EQ(identity.node_id().str(), key_hex);
  // Upper-case hex reads as the same key, though to_hex writes lower case.
  EXPECT_EQ(PublicKey::from_hex(text::ascii_upper(key_hex)).value(), identity.public_key());
  EXPECT_NE(Identity::generate().public_key(), Identity::generate().public_key());
}

TEST(PublicKey, SaysWhyATextIsNoKey) {
  // 63 digits are an odd number. The "g" makes the count an even 66, so only the bad digit can
  // fail there, while 66 good ones decode to 33 bytes. The last has the right length and fails on
  // the curve.
  const std::pair<std::string, const char*> cases[] = {
      {"", "bad length: expected 32 bytes, got 0"},
      {std::string(63, 'a'), "invalid hex"},
      {std::string(65, 'a') + "g", "invalid hex"},
      {std::string(66, 'a'), "bad length: expected 32 bytes, got 33"},
      {"02" + std::string(62, '0'), "invalid ed25519 public key"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(PublicKey::from_hex(text).error().text, error);
}

}  // namespace
}  // namespace kiv::protocol
