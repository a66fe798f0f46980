#include "base/crypto/ed25519.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <sodium.h>

#include "base/crypto/hash.h"
#include "base/crypto/libraries.h"
#include "base/crypto/secret.h"

namespace kiv::crypto {
namespace {

// A process names itself by, and signs with, the same few keys again and again, and each public
// key costs a scalar multiplication to derive: the latest few are kept, by their seeds' digests,
// so that no seed outlives its use.
class Derived {
 public:
  ByteArray<32> public_key(const ByteArray<32>& seed) {
    const ByteArray<32> digest = sha256(seed);
    {
      const std::lock_guard lock(mutex_);
      for (const Entry& entry : entries_) {
        if (entry.used && constant_time_equal(entry.digest, digest)) return entry.public_key;
      }
    }
    Secret<64> secret_key;
    ByteArray<32> derived;
    start_sodium();
    crypto_sign_ed25519_seed_keypair(derived.data(), secret_key.data(), seed.data());
    const std::lock_guard lock(mutex_);
    entries_[next_] = {.digest = digest, .public_key = derived, .used = true};
    next_ = (next_ + 1) % entries_.size();
    return derived;
  }

 private:
  struct Entry {
    ByteArray<32> digest{};
    ByteArray<32> public_key{};
    bool used = false;
  };

  std::mutex mutex_;
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

ByteArray<32> derived_public_key(const ByteArray<32>& seed) {
  static auto* const derived = new Derived;
  return derived->public_key(seed);
}

// As libsodium keeps a secret key: the seed, then the public key.
struct KeyPair {
  explicit KeyPair(const ByteArray<32>& seed) : public_key(derived_public_key(seed)) {
    std::ranges::copy(seed, secret_key.begin());
    std::ranges::copy(public_key, secret_key.begin() + seed.size());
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
