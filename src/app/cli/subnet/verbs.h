// The verbs of `kiv subnet`. Each grammar stands beside its handler.
#pragma once

#include "app/cli/family.h"  // IWYU pragma: export

namespace kiv::cli::subnet {

// status.cpp
Command status_command();
int cmd_subnet_bare(const Invocation& call);

// create.cpp, show_code.cpp, join.cpp
Command create_command();
Command show_code_command();
Command join_command();

// serving.cpp
Command leave_command();
Command detach_command();
Command attach_command();

// removal.cpp
Command prune_command();
Command revoke_command();

// notify.cpp
Command notify_command();

}  // namespace kiv::cli::subnet
