#include "core/peer/subnet_size.h"

#include <algorithm>
#include <set>

namespace kiv::peer {

SubnetSize size_of_subnet(const SubnetName& subnet, const std::optional<NodeId>& own_node,
                          const trust::RosterStore& roster, const Registries& registries) {
  std::set<std::string_view> nodes;
  if (own_node) nodes.insert(*own_node);
  for (const trust::RosterEntry& member : roster.members) {
    if (member.subnet == subnet.str() && !roster.is_tombstoned(subnet, member.pubkey_hex)) {
      nodes.insert(member.pubkey_hex);
    }
  }
  std::uint64_t endpoints = 0;
  if (const auto registry = registries.find(subnet); registry != registries.end()) {
    endpoints = registry->second.by_id.size();
    for (const auto& [id, instances] : registry->second.by_id) {
      for (const Instance& instance : instances) nodes.insert(instance.node);
    }
  }
  return {.nodes = std::max<std::uint64_t>(nodes.size(), 1), .endpoints = endpoints};
}

}  // namespace kiv::peer
