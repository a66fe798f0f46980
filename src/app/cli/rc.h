// Attaching, for the verbs that end in it. Each gives the exit status, and has said why if it is 1.
#pragma once

#include "app/attach/client.h"

namespace kiv::cli {

int attach_terminal(const Home& home, const attach::AttachRequest& request);

// All that `kiv rc` does: it first asks for the engine room's code, if that is needed and missing.
int run_rc(const Home& home, attach::AttachRequest request);

}  // namespace kiv::cli
