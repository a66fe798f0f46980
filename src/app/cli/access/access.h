// `kiv endpoint access` and `kiv node access`: who may reach this node's endpoints, and how.
#pragma once

#include "app/cli/family.h"

namespace kiv::cli {

Command endpoint_access_command();
Command node_access_command();

// Held by a caller that is no hosted endpoint: a human at a terminal. It may write the node tier
// and admit a whole machine without confirming it.
bool mutation_authority(const Home& home);

}  // namespace kiv::cli
