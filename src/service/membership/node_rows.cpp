/*
 * Gathers what is stored locally about nodes and settles one row for each node of a subnet. Rows
 * come first from this node itself, then from the roster, then from the registry, and only after
 * that do the times at which nodes were heard decide who is online. The order matters, as the
 * first label stays and later steps read the status that earlier ones left.
 */
#include "service/membership/node_rows.h"

#include <map>

#include "base/os/clock.h"
#include "core/home/daemon_config.h"
#include "core/trust/host_label.h"
#include "core/trust/node_key.h"
#include "link/ipc/daemon_files.h"

namespace kiv::membership {
namespace {

using Rows = std::map<std::string, NodeRow, std::less<>>;

// The first label that a node is seen with stays.
NodeRow& note_node(Rows& rows, const std::string& node, const std::optional<std::string>& label) {
  NodeRow& row = rows.try_emplace(node, NodeRow{.node = node}).first->second;
  // A missing label leaves the place open for a later source. The calls in rows_of rank them: own
  // host name, roster, instances, then the registry's separate labels.
  if (!row.label) row.label = label;
  return row;
}

void note_registry(Rows& rows, const peer::SubnetRegistry& registry) {
  for (const auto& [id, instances] : registry.by_id) {
    for (const peer::Instance& instance : instances) {
      NodeRow& row = note_node(rows, instance.node.str(), instance.node_label);
      row.active += instance.status == peer::Status::active ? 1 : 0;
      row.live += instance.is_live() ? 1 : 0;
      // Worked out again from the running total, so one live instance outweighs any number of
      // offline ones, whatever their order. Unknown means that the heard times may still settle
      // it.
      row.status = row.live == 0 ? NodeStatus::offline : NodeStatus::unknown;
    }
  }
  for (const auto& [node, named] : registry.node_labels) {
    // A label alone does not make a node part of the subnet, so it adds no row.
    if (rows.contains(node.str())) note_node(rows, node.str(), named.label);
  }
}

}  // namespace

KnownNodes KnownNodes::load(const Home& home) {
  return {.own_node = trust::own_node_hex(home),
          .own_label = trust::os_hostname(),
          .roster = trust::RosterStore::load(home),
          .registries = peer::load_registry_snapshots(home),
          .heard = peer::load_heard(home),
          .pump_period_ms = home::DaemonConfig::load(home).registry_pump_period_ms};
}

std::vector<NodeRow> KnownNodes::rows_of(const SubnetName& subnet, std::uint64_t now_ms) const {
  Rows rows;
  if (own_node) note_node(rows, own_node->str(), own_label);
  for (const trust::RosterEntry& entry : roster.members) {
    if (entry.subnet != subnet.str() || roster.is_tombstoned(subnet, entry.pubkey_hex)) continue;
    note_node(rows, entry.pubkey_hex,
              entry.label.empty() ? std::nullopt : std::optional(entry.label));
  }
  if (const auto found = registries.find(subnet); found != registries.end()) {
    note_registry(rows, found->second);
  }

  // A node is heard once in each round of its pump.
  for (const auto& [node, heard_ms] : heard) {
    const auto found = rows.find(node.str());
    // A node whose endpoints are all offline stays offline, however lately it was heard.
    if (found == rows.end() || found->second.status != NodeStatus::unknown) continue;
    if (!ipc::is_pump_stalled(os::age_ms(heard_ms, now_ms), pump_period_ms)) {
      found->second.status = NodeStatus::online;
    }
  }
  // Comes last, to override what the registry says of this node. The row exists, as it was the
  // first one made.
  if (own_node) rows.at(own_node->str()).status = NodeStatus::online;

  std::vector<NodeRow> listed;
  listed.reserve(rows.size());
  for (auto& [node, row] : rows) listed.push_back(std::move(row));
  return listed;
}

}  // namespace kiv::membership
