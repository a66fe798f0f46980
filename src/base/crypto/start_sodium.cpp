/*
 * Runs sodium_init once; a failed start makes every call throw.
 */
#include <stdexcept>

#include <sodium.h>

#include "base/crypto/libraries.h"

namespace kiv::crypto {

// A status of 1 means already initialised, so only negative values are failures.
void start_sodium() {
  static const int status = sodium_init();
  if (status < 0) throw std::runtime_error("libsodium did not start");
}

}  // namespace kiv::crypto
