#pragma once

#include <map>
#include <string>
#include <vector>

#include "service/replication/worker.h"

namespace kiv::replication {

// Peer key → the subnets that it shares with this node, in store order. Those are the subnets
// that the node serves; a removed member is no target, nor is this node.
using RoundTargets = std::map<std::string, std::vector<SubnetName>>;

RoundTargets round_targets(const RoundCtx& round, const NodeId& self);

}  // namespace kiv::replication
