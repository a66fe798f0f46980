/*
 * Makes node keys and checks those that are read in. from_hex decodes and hands on to from_bytes,
 * which tests the length and then the curve. An Identity derives its key from the seed and goes
 * through neither test.
 */
#include "core/protocol/identity.h"

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/text/encoding.h"

namespace kiv::protocol {

Result<PublicKey> PublicKey::from_bytes(ByteView bytes) {
  const auto key = to_byte_array<32>(bytes);
  if (!key) {
    return fail(ErrorKind::invalid_data, "bad length: expected 32 bytes, got {}", bytes.size());
  }
  if (!crypto::ed25519_is_point(*key)) {
    return fail(ErrorKind::invalid_data, "invalid ed25519 public key");
  }
  return PublicKey(*key);
}

Result<PublicKey> PublicKey::from_hex(std::string_view text) {
  const auto bytes = text::hex_decode(text);
  if (!bytes) return fail(ErrorKind::invalid_data, "invalid hex");
  return from_bytes(*bytes);
}

std::string PublicKey::to_hex() const { return text::hex_encode(bytes_); }

// to_hex gives 64 digits for the 32 bytes; value() counts on NodeId accepting them.
NodeId PublicKey::node_id() const { return NodeId::parse(to_hex()).value(); }

Identity::Identity(const ByteArray<32>& seed)
    : seed_(seed), public_key_(crypto::ed25519_public_key(seed)) {}

Identity Identity::generate() {
  // A Secret rather than a plain array, as in the member it is copied to.
  crypto::Secret<32> seed;
  crypto::fill_random(seed.data(), seed.size());
  return Identity(seed);
}

}  // namespace kiv::protocol
