// A machine that pairs again under a new node key leaves its old key behind, in the roster and in
// the registry.
#pragma once

#include <string>
#include <vector>

#include "core/peer/registry.h"
#include "core/trust/roster.h"

namespace kiv::peer {

struct PairedMachine {
  NodeId node;
  std::string label;
  std::string machine_id;
};

// The other nodes whose rows have the machine's label and id, each once. Never `own_node`: a clone
// of this machine, or a second home on it, has both too.
std::vector<NodeId> superseded_identities(const SubnetRegistry& registry,
                                          const PairedMachine& machine, const NodeId& own_node);

// Tombstones those nodes in the roster, which the caller saves, takes their rows out of the
// subnet's snapshot and leaves word for the brain to drop them too. A file that fails is passed
// over.
void repair_evict_superseded(const Home& home, trust::RosterStore& roster, const SubnetName& subnet,
                             const PairedMachine& machine, const NodeId& own_node);

}  // namespace kiv::peer
