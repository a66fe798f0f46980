// A session that still holds its endpoint although its agent is gone.
#pragma once

#include <cstdint>
#include <optional>

#include "base/os/this_process.h"

namespace kiv::hosting {

// True when the session's program has ended. Also true when an adapter's program has no live
// descendant, once it has had $KIV_SPAWN_CLIENT_GRACE_MS (30 seconds) to start one: it is taken for
// a wrapper whose agent has died.
bool session_is_zombie(std::optional<os::Pid> pid, bool has_adapter, std::uint64_t age_ms);

}  // namespace kiv::hosting
