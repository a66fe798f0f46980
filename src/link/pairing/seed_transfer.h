// The message in which a member hands the current seeds to one that missed a rotation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/bytes.h"

namespace kiv::pairing {

inline constexpr std::string_view admin_seed_prefix = "admin:";

struct SeedPush {
  std::string name;  // The subnet's, behind admin_seed_prefix for its admin seed.
  std::string seed;  // From a peer it can have any length.
  std::uint64_t epoch = 0;

  bool operator==(const SeedPush&) const = default;
};

std::string enc_seedxfer(std::span<const SeedPush> pushes);
// None for anything malformed, a byte too many included.
std::optional<std::vector<SeedPush>> dec_seedxfer(ByteView bytes);

}  // namespace kiv::pairing
