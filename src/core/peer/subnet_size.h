// How large this node knows a subnet to be, for the status views.
#pragma once

#include <cstdint>
#include <optional>

#include "core/peer/registry.h"
#include "core/trust/roster.h"

namespace kiv::peer {

struct SubnetSize {
  std::uint64_t nodes = 0;      // Ourselves, its members, and any with a row in its registry.
  std::uint64_t endpoints = 0;  // Ids, whatever their status.

  bool operator==(const SubnetSize&) const = default;
};

SubnetSize size_of_subnet(const SubnetName& subnet, const std::optional<NodeId>& own_node,
                          const trust::RosterStore& roster, const Registries& registries);

}  // namespace kiv::peer
