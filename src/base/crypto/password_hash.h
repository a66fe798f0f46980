// Deriving a key from a short secret, at a cost in time and memory that makes trying every value
// of the secret slow.
#pragma once

#include <cstdint>

#include "base/crypto/secret.h"
#include "base/text/result.h"

namespace kiv::crypto {

struct PasswordHashCost {
  std::uint64_t passes = 2;
  std::uint64_t memory_bytes = 64ULL << 20;
};

// Argon2id, version 1.3. Equal inputs and costs give equal keys on every machine. Fails only when
// the memory cannot be had.
Result<Secret<32>> argon2id(ByteView password, const ByteArray<16>& salt,
                            PasswordHashCost cost = {});

}  // namespace kiv::crypto
