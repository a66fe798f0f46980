// Attaching, for the verbs that end in it. Each gives the exit status, and has said why if it is 1.
#pragma once

#include "app/attach/client.h"

namespace kiv::cli {

int attach_terminal(const Home& home, const attach::AttachRequest& request);

// Says why an attach to `target` failed, as `attach_terminal` does, and gives the exit status.
int report_attach_failure(std::string_view target, const ErrorOf<attach::AttachFail>& failure);

// All that `kiv rc` does: it first asks for the engine room's code, if that is needed and missing.
int run_rc(const Home& home, attach::AttachRequest request);

}  // namespace kiv::cli
