#include "core/peer/node_labels.h"

#include "base/text/unicode.h"
#include "core/peer/snapshots.h"

namespace kiv::peer {

std::map<std::string, std::string> registry_node_label_map(const Home& home) {
  std::map<std::string, std::string> labels;
  for (const auto& [subnet, registry] : load_registry_snapshots(home)) {
    for (const auto& [node, known] : registry.node_labels) labels.emplace(node.str(), known.label);
  }
  return labels;
}

std::optional<std::string> resolve_node_label(const Home& home, std::string_view key) {
  const auto labels = registry_node_label_map(home);
  const auto found = labels.find(text::to_lower(key));
  if (found == labels.end()) return std::nullopt;
  return found->second;
}

}  // namespace kiv::peer
