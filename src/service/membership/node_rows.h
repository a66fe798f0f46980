// The nodes of a subnet, as far as this node can tell without asking them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/peer/snapshots.h"
#include "core/trust/roster.h"

namespace kiv::membership {

enum class NodeStatus { online, offline, unknown };

struct NodeRow {
  std::string node;
  std::optional<std::string> label;  // The peer's own text.
  std::uint64_t active = 0;          // Its endpoints that are active,
  std::uint64_t live = 0;            // and all that are not offline.
  NodeStatus status = NodeStatus::unknown;

  bool operator==(const NodeRow&) const = default;
};

struct KnownNodes {
  static KnownNodes load(const Home& home);

  std::optional<NodeId> own_node;
  std::optional<std::string> own_label;
  trust::RosterStore roster;
  peer::Registries registries;
  peer::HeardTimes heard;
  std::uint64_t pump_period_ms = 0;

  // This node, the subnet's members and any node with endpoints in it, by key.
  std::vector<NodeRow> rows_of(const SubnetName& subnet, std::uint64_t now_ms) const;
};

}  // namespace kiv::membership
