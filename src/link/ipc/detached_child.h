// Long-lived helpers, such as services and shells, each the leader of a session of its own.
#pragma once

#include <optional>

#include "base/os/child.h"
#include "base/os/program.h"

namespace kiv::ipc {

// Its input is the null device. Both of its outputs are appended to `log`, or else discarded.
// Wait for it with Child::wait_for, or drop the Child to let it run on.
Result<os::Child> spawn_detached_child(const os::Program& program,
                                       const std::optional<Path>& log = std::nullopt);

// Kills the child with its whole process group, and logs it if the group could not be reached.
void kill_tree(const os::Child& child);

}  // namespace kiv::ipc
