#include "core/peer/projection.h"

namespace kiv::peer {

std::vector<ResourceRow> resource_projection(const SubnetRegistry& registry,
                                             const std::function<bool(const PerchName&)>& exclude) {
  std::vector<ResourceRow> rows;
  for (const auto& [id, instances] : registry.by_id) {
    if (exclude && exclude(id)) continue;
    for (const Instance& instance : instances) {
      if (!instance.is_live()) continue;
      ResourceRow& row = rows.emplace_back(instance, id);
      const auto known = registry.node_labels.find(row.node);
      if (!row.node_label && known != registry.node_labels.end()) {
        row.node_label = known->second.label;
      }
    }
  }
  return rows;
}

}  // namespace kiv::peer
