/*
 * Keeps a subnet's rows and node labels by merging what arrives and evicting what has gone. Both
 * merges end in keep_newer, where the epoch decides, and both row evictions go through evict_rows,
 * which also drops emptied ids. Offline ages are carried from one evict_aged_offline call to the
 * next in offline_since, so they advance only as that is called.
 */
#include "core/peer/registry.h"

#include <algorithm>

#include "base/json/shape.h"
#include "base/text/split.h"

namespace kiv::peer {
namespace {

// Assigns into the held entry, so a replaced row keeps its place in the list. An epoch of 6
// against a held 6 is stale.
template <class Entry>
MergeOutcome keep_newer(Entry& held, Entry incoming) {
  if (incoming.epoch <= held.epoch) return MergeOutcome::stale;
  held = std::move(incoming);
  return MergeOutcome::replaced;
}

// `goes` is asked once about each row, with its id.
std::size_t evict_rows(SubnetRegistry& registry, const auto& goes) {
  std::size_t removed = 0;
  for (auto& [id, rows] : registry.by_id) {
    removed += std::erase_if(rows, [&](const Instance& row) { return goes(id, row); });
  }
  // This waits until the loop is done, since erasing an id inside it would invalidate the loop's
  // iterator.
  std::erase_if(registry.by_id, [](const auto& entry) { return entry.second.empty(); });
  return removed;
}

}  // namespace

std::string JoinCollision::text() const {
  return fmt::format("endpoint id '{}' already exists in this subnet on node(s): {}", endpoint_id,
                     text::join(nodes, ", "));
}

std::span<const Instance> SubnetRegistry::instances(std::string_view endpoint_id) const {
  const auto found = by_id.find(endpoint_id);
  if (found == by_id.end()) return {};
  return found->second;
}

std::map<NodeId, bool> SubnetRegistry::node_routability() const {
  std::map<NodeId, bool> routable;
  for (const auto& [id, rows] : by_id) {
    // A first mention starts as false, so a node with only offline rows is still listed.
    for (const Instance& row : rows) routable[row.node] |= row.is_live();
  }
  return routable;
}

MergeOutcome SubnetRegistry::merge_instance(const PerchName& endpoint_id, Instance instance) {
  // This may create an empty list, but then no row is found and one is pushed, so none stays
  // empty.
  std::vector<Instance>& rows = by_id[endpoint_id];
  const auto held = std::ranges::find(rows, instance.node, &Instance::node);
  if (held != rows.end()) return keep_newer(*held, std::move(instance));
  rows.push_back(std::move(instance));
  return MergeOutcome::inserted;
}

MergeOutcome SubnetRegistry::merge_node_label(const NodeId& node, std::string label,
                                              std::uint64_t epoch) {
  NodeLabel incoming{std::move(label), epoch};
  // The label is copied in here, which leaves `incoming` whole for keep_newer when the node is
  // already known.
  const auto [held, inserted] = node_labels.try_emplace(node, incoming);
  return inserted ? MergeOutcome::inserted : keep_newer(held->second, std::move(incoming));
}

JoinOutcome SubnetRegistry::join_endpoint(const PerchName& endpoint_id, Instance instance) {
  // The others are gathered before the merge, which moves `instance` away and may invalidate the
  // span being walked.
  std::vector<NodeId> others;
  for (const Instance& row : instances(endpoint_id)) {
    if (row.node != instance.node) others.push_back(row.node);
  }
  JoinOutcome joined{.merged = merge_instance(endpoint_id, std::move(instance))};
  if (!others.empty()) joined.collision = JoinCollision{endpoint_id, std::move(others)};
  return joined;
}

std::size_t SubnetRegistry::evict_nodes(const NodeTest& goes) {
  return evict_rows(*this, [&](const PerchName&, const Instance& row) { return goes(row.node); });
}

std::size_t SubnetRegistry::evict_node_labels(const NodeTest& goes) {
  return std::erase_if(node_labels, [&](const auto& entry) { return goes(entry.first); });
}

std::size_t SubnetRegistry::evict_aged_offline(std::uint64_t now_ms, std::uint64_t max_age_ms,
                                               const NodeId& local_node) {
  // The stamps are made anew, so a row that came back or went away loses its own.
  const auto stamps = std::exchange(offline_since, {});
  // With a limit of 100, a row first found at 1000 stays at 1100 and goes at 1101.
  return evict_rows(*this, [&](const PerchName& id, const Instance& row) {
    if (row.is_live() || row.node == local_node) return false;
    std::pair key(id, row.node);
    const auto stamp = stamps.find(key);
    const std::uint64_t since_ms = stamp == stamps.end() ? now_ms : stamp->second;
    // The first test keeps the unsigned subtraction from wrapping when the clock has gone back;
    // the old stamp is then kept.
    const bool aged = now_ms > since_ms && now_ms - since_ms > max_age_ms;
    if (!aged) offline_since.emplace(std::move(key), since_ms);
    return aged;
  });
}

const json::Shape<NodeLabel>& shape_of(json::For<NodeLabel>) {
  static const json::ObjectShape<NodeLabel> shape{
      json::required("label", &NodeLabel::label),
      json::required("epoch", &NodeLabel::epoch),
  };
  return shape;
}

const json::Shape<SubnetRegistry>& shape_of(json::For<SubnetRegistry>) {
  // As offline_since has no field here, a registry read back counts its offline rows from the next
  // eviction pass.
  static const json::ObjectShape<SubnetRegistry> shape{
      json::defaulted("by_id", &SubnetRegistry::by_id),
      json::defaulted("node_labels", &SubnetRegistry::node_labels),
  };
  return shape;
}

}  // namespace kiv::peer
