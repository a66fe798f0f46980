// The shared secrets of a subnet. Members prove themselves with one and admins with another.
#pragma once

#include <optional>
#include <string>

#include "base/text/bytes.h"

namespace kiv::trust {

inline constexpr std::size_t subnet_seed_size = 20;
using SubnetSeed = ByteArray<subnet_seed_size>;

SubnetSeed mint_seed();

// None unless the text is there and is 40 hexadecimal digits.
std::optional<SubnetSeed> decode_seed(const std::optional<std::string>& hex);

}  // namespace kiv::trust
