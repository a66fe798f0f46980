#include "core/peer/superseded.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/os/clock.h"
#include "base/os/output.h"
#include "core/peer/node_names.h"
#include "core/peer/snapshots.h"

namespace kiv::peer {

std::vector<NodeId> superseded_identities(const SubnetRegistry& registry,
                                          const PairedMachine& machine, const NodeId& own_node) {
  std::vector<NodeId> old;
  for (const auto& [id, rows] : registry.by_id) {
    for (const Instance& row : rows) {
      if (row.node == machine.node || row.node == own_node) continue;
      if (row.node_label != machine.label || row.machine_id != machine.machine_id) continue;
      if (std::ranges::find(old, row.node) == old.end()) old.push_back(row.node);
    }
  }
  return old;
}

void repair_evict_superseded(const Home& home, trust::RosterStore& roster, const SubnetName& subnet,
                             const PairedMachine& machine, const NodeId& own_node) {
  auto registry = load_registry_snapshot(home, subnet);
  if (!registry) return;
  const std::vector<NodeId> old = superseded_identities(*registry, machine, own_node);
  if (old.empty()) return;

  for (const NodeId& node : old) {
    roster.tombstone(subnet, node, std::to_string(os::now_ms()));
    os::report(
        "MACHINE_REKEYED:{} machine '{}' (id {}…): last seen as {}…, now presents {}… (roster "
        "tombstoned — awareness only, not a block)",
        subnet, machine.label, key_prefix(machine.machine_id), key_prefix(node),
        key_prefix(machine.node));
  }
  const std::set<NodeId> evicted(old.begin(), old.end());
  registry->evict_nodes([&](const NodeId& node) { return evicted.contains(node); });
  std::ignore = save_registry_snapshot(home, subnet, *registry);
  std::ignore = add_repair_evictions(home, evicted);
}

}  // namespace kiv::peer
