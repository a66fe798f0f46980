// The read side of the access rules: each scope as a roster of the entities that its rules and
// modes name, rather than the raw rules.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/fwd.h"
#include "core/trust/access_store.h"

namespace kiv::cli {

struct SubnetItem {
  std::string subnet;
  std::optional<std::string> mode;
  std::size_t rules = 0;
};
struct HomeNodeItem {
  std::string node;
  std::string mode;
};
struct ExternalNodeItem {
  std::string node;
  std::size_t rules = 0;
};
struct EndpointItem {
  std::string id;
  std::optional<std::string> node;
  std::vector<std::string> shared_subnets;
  std::size_t rules = 0;
};
using RosterItem = std::variant<SubnetItem, HomeNodeItem, ExternalNodeItem, EndpointItem>;

// Where the snapshots and this node's own perches place a sender endpoint.
struct Placement {
  std::string node;
  std::vector<std::string> subnets;
};
using Placements = std::map<std::string, Placement, std::less<>>;

std::vector<RosterItem> roster_for_target(const trust::EndpointAcl& entry,
                                          const trust::Modes& node_modes,
                                          const std::vector<trust::CapturedSubnetModes>& captured,
                                          const std::string& node_label,
                                          const Placements& placements);
std::vector<RosterItem> roster_for_node(const trust::NodeAcl& node,
                                        const std::vector<trust::CapturedSubnetModes>& captured,
                                        const std::string& node_label);
std::string render_roster(std::string_view title, const std::vector<RosterItem>& items,
                          bool colour);

const json::Tagged<RosterItem>& shape_of(json::For<RosterItem>);

}  // namespace kiv::cli
