// Launching a session on an endpoint that has a record, and keeping that record true.
#pragma once

#include <chrono>
#include <optional>

#include "base/os/this_process.h"
#include "core/home/home.h"
#include "service/hosting/harness_launch.h"

namespace kiv::endpoint {

// The daemon must be running. None when a fresh launch meets a live session. A launch that succeeds
// leaves the endpoint active, and any other leaves the record as it was.
Result<std::optional<ipc::Spawned>> launch_session(const Home& home,
                                                   const hosting::HarnessLaunch& launch);

inline constexpr std::chrono::seconds session_wait{25};

enum class SessionWait { attachable, ended, timed_out };

// Whether the broker lists a session of the endpoint within `session_wait`, or the program that
// was launched for it, `pid`, has ended before it was listed.
SessionWait await_endpoint_session(const Home& home, const PerchName& id,
                                   std::optional<os::Pid> pid);

}  // namespace kiv::endpoint
