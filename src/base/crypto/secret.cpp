/*
 * Wraps libsodium's wiping and constant-time comparison; lengths are compared first, because
 * sodium_memcmp takes a single length.
 */
#include "base/crypto/secret.h"

#include <sodium.h>

namespace kiv::crypto {

void wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

bool constant_time_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace kiv::crypto
