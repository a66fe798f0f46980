// What the roster says about this node's lease and about where its peers are.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/trust/epoch.h"
#include "core/trust/failed_addrs.h"
#include "core/trust/peer_addrs.h"
#include "core/trust/roster.h"

namespace kiv::trust {

// Moves the counter past every lease in the node's own rows, so that peers take what it says next,
// and gives the counter's value. A counter that cannot be written stays, with a report.
std::uint64_t heal_self_lease(const RosterStore& roster, std::string_view node_hex,
                              const EpochSource& counter);

// Takes from the rows the addresses of peers for which the book has no good one. A row whose
// address names another node is reported and passed over. True when the book changed.
bool reconcile_peeraddrs(PeerAddrStore& book, std::string_view self_hex,
                         std::span<const RosterEntry> rows, const FailedAddrs& failed);

}  // namespace kiv::trust
