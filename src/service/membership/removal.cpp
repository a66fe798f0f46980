/*
 * Finds nodes in the roster, sorts them by the subnets that list them, and carries the resulting
 * plan out. The roster is written before any registry is touched, so a failed write evicts
 * nothing.
 */
#include "service/membership/removal.h"

#include <algorithm>

#include "base/os/clock.h"
#include "core/peer/forget.h"
#include "core/peer/node_names.h"

namespace kiv::membership {

using trust::RosterEntry;
using trust::RosterStore;

std::vector<std::string> prune_candidates(std::span<const RosterEntry> members,
                                          std::string_view query) {
  std::vector<std::string> nodes;
  for (const RosterEntry& row : members) {
    if (!peer::node_qualifier_names(row.pubkey_hex, row.label, query)) continue;
    // A node has a row for each subnet that it is in, so the same key can match repeatedly. The
    // first match sets its place.
    if (std::ranges::count(nodes, row.pubkey_hex) == 0) nodes.push_back(row.pubkey_hex);
  }
  return nodes;
}

std::vector<SubnetName> subnets_listing(const RosterStore& roster, std::string_view node) {
  std::vector<SubnetName> subnets;
  for (const RosterEntry& row : roster.members) {
    if (row.pubkey_hex != node) continue;
    // A row whose subnet name does not parse is passed over, and so never gets into a plan.
    if (const auto subnet = SubnetName::parse(row.subnet)) subnets.push_back(*subnet);
  }
  return subnets;
}

RemovalPlan plan_removal(const RosterStore& roster, std::span<const std::string> nodes) {
  RemovalPlan plan;
  for (const std::string& node : nodes) {
    // A node listed in two subnets goes under both, and one without rows adds nothing.
    for (const SubnetName& subnet : subnets_listing(roster, node)) plan[subnet].push_back(node);
  }
  return plan;
}

Result<std::size_t> remove_nodes(const Home& home, const RemovalPlan& plan) {
  const std::string stamp = std::to_string(os::now_secs());
  KIV_TRY(RosterStore::update(home, [&](RosterStore& roster) {
    for (const auto& [subnet, nodes] : plan) {
      for (const std::string& node : nodes) roster.tombstone(subnet, node, stamp);
    }
  }));
  std::size_t evicted = 0;
  for (const auto& [subnet, nodes] : plan) {
    for (const std::string& node : nodes) {
      // A key that does not parse is tombstoned above all the same, but has no registry rows to
      // look up.
      if (const auto id = NodeId::parse(node)) evicted += peer::forget_node(home, *id);
    }
  }
  return evicted;
}

}  // namespace kiv::membership
