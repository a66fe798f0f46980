#include "core/peer/forget.h"

#include <tuple>

#include "base/os/file.h"
#include "core/peer/advertise_now.h"
#include "core/peer/snapshots.h"

namespace kiv::peer {

void forget_subnet(const Home& home, const SubnetName& subnet) {
  std::ignore = os::remove_file(registry_snapshot_file(home, subnet));
  std::ignore = request_advertise_now(home);
}

std::size_t forget_node(const Home& home, const NodeId& node) {
  const auto is_it = [&](const NodeId& other) { return other == node; };
  std::size_t total = 0;
  for (auto& [subnet, registry] : load_registry_snapshots(home)) {
    const std::size_t removed = registry.evict_nodes(is_it) + registry.evict_node_labels(is_it);
    if (removed > 0) std::ignore = save_registry_snapshot(home, subnet, registry);
    total += removed;
  }
  std::ignore = request_advertise_now(home);
  return total;
}

}  // namespace kiv::peer
