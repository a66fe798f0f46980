// A node is known to its peers by an Ed25519 public key.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/text/bytes.h"
#include "base/text/result.h"
#include "core/protocol/ids.h"

namespace kiv::protocol {

// 32 bytes that are a point of the curve. Reading one fails with invalid_data: "invalid hex",
// "bad length: …" or "invalid ed25519 public key".
class PublicKey {
 public:
  static Result<PublicKey> from_bytes(ByteView bytes);
  static Result<PublicKey> from_hex(std::string_view text);

  const ByteArray<32>& bytes() const { return bytes_; }
  std::string to_hex() const;
  NodeId node_id() const;

  std::strong_ordering operator<=>(const PublicKey&) const = default;

 private:
  friend class Identity;
  explicit PublicKey(const ByteArray<32>& bytes) : bytes_(bytes) {}

  ByteArray<32> bytes_;
};

// A key pair. Its seed is wiped when it goes.
class Identity {
 public:
  static Identity generate();
  static Identity from_seed(const ByteArray<32>& seed) { return Identity(seed); }

  const crypto::Secret<32>& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_key_; }
  NodeId node_id() const { return public_key_.node_id(); }

 private:
  explicit Identity(const ByteArray<32>& seed);

  crypto::Secret<32> seed_;
  PublicKey public_key_;
};

}  // namespace kiv::protocol
