/*
 * Walks the subnets this node is attached to and groups their other members by key, so that a peer
 * met in several subnets is reached once.
 */
#include "service/replication/round_targets.h"

#include <algorithm>

namespace kiv::replication {

RoundTargets round_targets(const RoundCtx& round, const NodeId& self) {
  RoundTargets targets;
  for (const trust::SubnetRecord& subnet : round.subnets.subnets) {
    if (round.attachment.is_detached(subnet.name)) continue;
    for (const trust::RosterEntry& row : round.roster.members) {
      if (row.subnet != subnet.name.str() || row.pubkey_hex == self.str()) continue;
      if (round.roster.is_tombstoned(subnet.name, row.pubkey_hex)) continue;
      auto& shared = targets[row.pubkey_hex];
      // Two roster rows for one member in a subnet must not have it stepped twice there.
      if (std::ranges::find(shared, subnet.name) == shared.end()) shared.push_back(subnet.name);
    }
  }
  return targets;
}

}  // namespace kiv::replication
