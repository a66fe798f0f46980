/*
 * Decides whether a context branch may pass between this node and a peer, from a snapshot of the
 * held subnets, the roster and the visibility records. The snapshot does not follow later changes
 * to the stores, so a caller that wants the present state loads a new one.
 */
#include "service/replication/sync_policy.h"

#include <algorithm>

#include "core/context/layout.h"

namespace kiv::replication {

SyncPolicy SyncPolicy::from(const trust::SubnetStore& subnets, trust::RosterStore roster,
                            trust::VisibilityStore visibility) {
  SyncPolicy policy{.roster = std::move(roster), .visibility = std::move(visibility)};
  for (const trust::SubnetRecord& subnet : subnets.subnets) {
    policy.subnets.push_back({subnet.name, subnet.hide_new_endpoints});
  }
  return policy;
}

SyncPolicy SyncPolicy::load(const Home& home) {
  return from(trust::SubnetStore::load(home), trust::RosterStore::load(home),
              trust::VisibilityStore::load(home));
}

bool SyncPolicy::allows(std::string_view branch, std::string_view peer_node) const {
  if (!context::is_context_branch(branch)) return false;
  const auto shares = [&](const Subnet& subnet) {
    return roster.is_member(subnet.name.str(), peer_node);
  };
  if (branch.starts_with(context::project_branch_prefix))
    return std::ranges::any_of(subnets, shares);
  // Whatever is not a project's branch is taken for an agent's, and the prefix is cut by length
  // alone. A further kind of context branch would need its own case above.
  const std::string_view endpoint = branch.substr(context::agent_branch_prefix.size());
  return std::ranges::any_of(subnets, [&](const Subnet& subnet) {
    // Both must hold for the same subnet: membership in one and syncing to another do not add up.
    return shares(subnet) &&
           visibility.synced(endpoint, subnet.name.str(), subnet.hide_new_endpoints);
  });
}

}  // namespace kiv::replication
