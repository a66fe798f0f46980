// Takes a subnet or a node out of the registry. Change the trust stores first: these edit the
// snapshots and wake the brain, which then drops from its memory all that the stores disown. They
// need no running daemon, and pass over a file that fails.
#pragma once

#include <cstddef>

#include "core/home/home.h"

namespace kiv::peer {

// For a subnet that this node has left.
void forget_subnet(const Home& home, const SubnetName& subnet);

// For a node that has been tombstoned. Gives the number of its rows and labels in all snapshots.
std::size_t forget_node(const Home& home, const NodeId& node);

}  // namespace kiv::peer
