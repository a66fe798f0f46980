// Where a joiner looks for a subnet's members: node identities that both sides derive.
//
// Those of the name and the step, which anyone can derive, are answered on the local network alone.
// Those that the wide-area lookup holds derive from a code of the subnet too, so that a record
// there tells nobody without the code where a member is. They are slow to derive on purpose:
// whoever sees one go by cannot try all the million codes against it while the code is still good.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/protocol/identity.h"

namespace kiv::pairing {

using RendezvousToken = ByteArray<32>;

RendezvousToken rendezvous_token(std::string_view subnet, std::uint64_t step);

// Of the step before, the step and the step after.
std::array<RendezvousToken, 3> rendezvous_window(std::string_view subnet, std::uint64_t step);

// Of the name, the step and one of the subnet's codes of that step, the members' or the admins'.
// Each takes some 64 MiB and a good part of a second; it fails only without the memory.
Result<RendezvousToken> coded_rendezvous_token(std::string_view subnet, std::uint64_t step,
                                               std::string_view code);

protocol::Identity rendezvous_identity(const RendezvousToken& token);

}  // namespace kiv::pairing
