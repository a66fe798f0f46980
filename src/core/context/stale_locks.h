// Clearing away the index locks of git processes that were killed.
#pragma once

#include <vector>

#include "base/os/clock.h"
#include "base/os/path.h"

namespace kiv::context {

// Removes each index.lock of the repository and its worktrees that is empty and at least `max_age`
// old, and gives the paths that it removed.
std::vector<Path> sweep_stale_index_locks(const Path& repository, os::Duration max_age,
                                          const os::Clock& clock);

}  // namespace kiv::context
