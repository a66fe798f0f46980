#include "base/crypto/ed25519.h"

#include <sodium.h>

#include "base/crypto/libraries.h"
#include "base/crypto/secret.h"

namespace kiv::crypto {
namespace {

struct KeyPair {
  explicit KeyPair(const ByteArray<32>& seed) {
    start_sodium();
    crypto_sign_ed25519_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }

  ByteArray<32> public_key;
  Secret<64> secret_key;
};

}  // namespace

ByteArray<32> ed25519_public_key(const ByteArray<32>& seed) { return KeyPair(seed).public_key; }

bool ed25519_is_point(const ByteArray<32>& bytes) {
  // Addition checks just this; libsodium's own test also asks for the prime-order subgroup.
  start_sodium();
  ByteArray<32> sum;
  return crypto_core_ed25519_add(sum.data(), bytes.data(), bytes.data()) == 0;
}

ByteArray<64> ed25519_sign(const ByteArray<32>& seed, ByteView message) {
  ByteArray<64> signature;
  crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(),
                               KeyPair(seed).secret_key.data());
  return signature;
}

bool ed25519_verify(const ByteArray<32>& public_key, ByteView message, ByteView signature) {
  start_sodium();
  return signature.size() == crypto_sign_ed25519_BYTES &&
         crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

}  // namespace kiv::crypto
