/*
 * Derives a 32-byte key from a password with libsodium's Argon2id, and reports a failed derivation
 * as an error.
 */
#include "base/crypto/password_hash.h"

#include <sodium.h>

#include "base/crypto/libraries.h"

namespace kiv::crypto {

Result<Secret<32>> argon2id(ByteView password, const ByteArray<16>& salt, PasswordHashCost cost) {
  start_sodium();
  // The key is written straight into a Secret, so the buffer is wiped on the failure path too.
  Secret<32> key;
  const auto* text = reinterpret_cast<const char*>(password.data());
  if (crypto_pwhash(key.data(), key.size(), text, password.size(), salt.data(), cost.passes,
                    cost.memory_bytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail("argon2id: not enough memory for {} bytes", cost.memory_bytes);
  }
  return key;
}

}  // namespace kiv::crypto
