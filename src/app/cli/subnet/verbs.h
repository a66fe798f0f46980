// The verbs of `kiv subnet`. Each grammar stands beside its handler.
#pragma once

#include "app/cli/family.h"  // IWYU pragma: export

namespace kiv::cli::subnet {

// notify.cpp
Command notify_command();

}  // namespace kiv::cli::subnet
