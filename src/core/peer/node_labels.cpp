#include "core/peer/node_labels.h"

#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "core/peer/snapshots.h"
#include "core/trust/host_label.h"
#include "core/trust/node_key.h"
#include "core/trust/roster.h"

namespace kiv::peer {

std::map<std::string, std::string> registry_node_label_map(const Home& home) {
  std::map<std::string, std::string> labels;
  for (const auto& [subnet, registry] : load_registry_snapshots(home)) {
    for (const auto& [node, known] : registry.node_labels) labels.emplace(node.str(), known.label);
  }
  return labels;
}

std::map<std::string, std::string> known_node_label_map(const Home& home) {
  std::map<std::string, std::string> labels = registry_node_label_map(home);
  for (const trust::RosterEntry& row : trust::RosterStore::load(home).members) {
    if (!text::is_blank(row.label)) labels.emplace(text::to_lower(row.pubkey_hex), row.label);
  }
  const auto own = trust::load_existing_node_key(home);
  const auto label = trust::node_fill_label(std::nullopt);
  if (own && label) labels.emplace(own->node_id().str(), *label);
  return labels;
}

std::optional<std::string> resolve_node_label(const Home& home, std::string_view key) {
  const auto labels = registry_node_label_map(home);
  const auto found = labels.find(text::to_lower(key));
  if (found == labels.end()) return std::nullopt;
  return found->second;
}

}  // namespace kiv::peer
