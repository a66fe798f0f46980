// Hashes, message authentication and key derivation.
#pragma once

#include <memory>
#include <string>

#include "base/crypto/secret.h"

struct sha256_ctx;

namespace kiv::crypto {

ByteArray<32> sha256(ByteView bytes);

// The same as 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteView bytes);

// SHA-256 of input that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Sha256& update(ByteView bytes);

  // The digest of all that was given. The next update starts a new one.
  ByteArray<32> finish();
  // The same, but the next update goes on from here.
  ByteArray<32> digest_so_far() const;

 private:
  std::unique_ptr<sha256_ctx> state_;
};

ByteArray<32> hmac_sha256(ByteView key, ByteView message);

// For time-based codes, which authenticator apps fix to SHA-1, and for the integrity of relay
// server messages, which that protocol fixes to it too. Use it for nothing else.
ByteArray<20> hmac_sha1(ByteView key, ByteView message);

// Only for the keys of the wide-area lookup's items, which its protocol defines so.
ByteArray<20> sha1(ByteView bytes);

// Only for the key of a relay server's long-term credentials, which its protocol defines so.
ByteArray<16> md5(ByteView bytes);

// 32 bytes of HKDF-SHA-256 (RFC 5869), without salt.
Secret<32> hkdf_sha256(ByteView key_material, ByteView info);

}  // namespace kiv::crypto
