// Which endpoints of a subnet live on which node. Each member holds a copy and pushes its own rows
// to the others; as the greater epoch always wins, the copies agree whatever the order of arrival.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/fwd.h"
#include "core/peer/instance.h"
#include "core/protocol/ids.h"

namespace kiv::peer {

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;

  bool operator==(const NodeLabel&) const = default;
};

enum class MergeOutcome {
  inserted,
  replaced,
  stale,  // What was held stays, as it does when the epochs are equal.
};

// The id is in use on other nodes too.
struct JoinCollision {
  PerchName endpoint_id;
  std::vector<NodeId> nodes;

  std::string text() const;
};

struct JoinOutcome {
  MergeOutcome merged;
  // Set when other nodes hold a row of the id, whatever its status.
  std::optional<JoinCollision> collision;
};

// A plain value, with no lock of its own.
struct SubnetRegistry {
  using NodeTest = std::function<bool(const NodeId&)>;

  // At most one row for each node, in the order in which the nodes first came.
  std::map<PerchName, std::vector<Instance>, std::less<>> by_id;
  std::map<NodeId, NodeLabel, std::less<>> node_labels;
  // When evict_aged_offline first found each row offline. It is never saved.
  std::map<std::pair<PerchName, NodeId>, std::uint64_t> offline_since;

  // Empty for an unknown id. Valid until the registry changes.
  std::span<const Instance> instances(std::string_view endpoint_id) const;
  // For each node that has rows, whether any of them is live.
  std::map<NodeId, bool> node_routability() const;

  MergeOutcome merge_instance(const PerchName& endpoint_id, Instance instance);
  MergeOutcome merge_node_label(const NodeId& node, std::string label, std::uint64_t epoch);
  // Merges a row of this node, and names the other nodes that have a row of that id. Each node
  // keeps its own row whoever came first: a node that held back would leave an endpoint unlisted
  // or frozen, and the copies would differ by the order of arrival.
  JoinOutcome join_endpoint(const PerchName& endpoint_id, Instance instance);

  // Each gives the number removed. An id that is left without rows goes too.
  std::size_t evict_nodes(const NodeTest& goes);
  std::size_t evict_node_labels(const NodeTest& goes);
  // Removes the rows of other nodes that this call and those before it have found offline for
  // longer than `max_age_ms`.
  std::size_t evict_aged_offline(std::uint64_t now_ms, std::uint64_t max_age_ms,
                                 const NodeId& local_node);
};

// The registry of each subnet that a node knows.
using Registries = std::map<SubnetName, SubnetRegistry, std::less<>>;

const json::Shape<NodeLabel>& shape_of(json::For<NodeLabel>);
const json::Shape<SubnetRegistry>& shape_of(json::For<SubnetRegistry>);

}  // namespace kiv::peer
