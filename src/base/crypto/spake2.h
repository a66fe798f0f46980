// SPAKE2 over the Ed25519 group (after RFC 9382): two sides that know the same short password
// agree on a strong key, and anyone else gets one guess for each exchange that they take part in.
#pragma once

#include <string>

#include "base/crypto/random.h"
#include "base/crypto/secret.h"
#include "base/text/result.h"

namespace kiv::crypto {

class Spake2 {
 public:
  enum class Side : char { a = 'A', b = 'B' };

  // What both sides must agree on.
  struct Terms {
    ByteView password;
    ByteView identity_a;
    ByteView identity_b;
  };

  // The secret scalar comes from `entropy`, so equal arguments give interchangeable states.
  Spake2(Side side, const Terms& terms, const Secret<64>& entropy = random_bytes<64>());

  // What to send to the other side: a side byte and a group element.
  const std::string& message() const { return message_; }

  // The shared key. Only a malformed or wrong-sided message fails. Different terms give different
  // keys without an error, so confirm the key before trusting it.
  Result<Secret<32>> finish(ByteView peer_message) const;

 private:
  Side side_;
  ByteArray<32> identities_;  // A digest of both.
  Secret<32> password_scalar_;
  Secret<32> secret_scalar_;
  std::string message_;
};

}  // namespace kiv::crypto
