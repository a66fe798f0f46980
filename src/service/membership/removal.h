// Taking other nodes out of this node's roster and registries. Nodes are named by their keys as the
// roster has them.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/trust/roster.h"

namespace kiv::membership {

// The nodes whose key begins with the query or whose label it is, each once. Case does not matter,
// and the empty query names nobody.
std::vector<std::string> prune_candidates(std::span<const trust::RosterEntry> members,
                                          std::string_view query);

// Those in which the node has a row, tombstoned or not, in the roster's order.
std::vector<SubnetName> subnets_listing(const trust::RosterStore& roster, std::string_view node);

// The nodes that are to go from each subnet.
using RemovalPlan = std::map<SubnetName, std::vector<std::string>>;
RemovalPlan plan_removal(const trust::RosterStore& roster, std::span<const std::string> nodes);

// Tombstones them, and evicts them from every registry, the running brain's too. Gives the number
// of rows and labels evicted. Fails only when the roster does, and has then changed nothing.
Result<std::size_t> remove_nodes(const Home& home, const RemovalPlan& plan);

}  // namespace kiv::membership
