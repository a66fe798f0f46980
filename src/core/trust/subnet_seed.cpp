/*
 * Draws fresh subnet seeds at random and decodes stored ones from hex, with an absent text giving
 * no seed.
 */
#include "core/trust/subnet_seed.h"

#include "base/crypto/random.h"
#include "base/text/encoding.h"

namespace kiv::trust {

SubnetSeed mint_seed() { return crypto::random_bytes<subnet_seed_size>(); }

std::optional<SubnetSeed> decode_seed(const std::optional<std::string>& hex) {
  return hex ? text::hex_decode_array<subnet_seed_size>(*hex) : std::nullopt;
}

}  // namespace kiv::trust
