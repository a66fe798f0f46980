// Where a joiner that knows only a subnet's name looks for its members: node identities that both
// derive from the name and the step. Anyone can derive them, so they prove nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/protocol/identity.h"

namespace kiv::pairing {

using RendezvousToken = ByteArray<32>;

RendezvousToken rendezvous_token(std::string_view subnet, std::uint64_t step);

// Of the step before, the step and the step after.
std::array<RendezvousToken, 3> rendezvous_window(std::string_view subnet, std::uint64_t step);

protocol::Identity rendezvous_identity(const RendezvousToken& token);

}  // namespace kiv::pairing
