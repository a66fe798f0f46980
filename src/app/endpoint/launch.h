// Launching a session on an endpoint that has a record, and keeping that record true.
#pragma once

#include <chrono>
#include <optional>

#include "app/attach/client.h"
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
// was launched for it, `pid`, has ended. A program that has ended is found so even while its
// session is still listed: the broker takes the row out only once the program has ended.
SessionWait await_endpoint_session(const Home& home, const PerchName& id,
                                   std::optional<os::Pid> pid);

enum class LaunchedAttach { attached, program_ended, attach_failed };

// What an attach to a session that was just launched comes to. The program may end between the
// listing that let the attach go ahead and the attach's own look at the session, and a session
// leaves the table only once its program has ended: so an attach that found nothing to attach,
// while the program is gone, is told as the program's end.
LaunchedAttach judge_launched_attach(const Result<void, ErrorOf<attach::AttachFail>>& attached,
                                     std::optional<os::Pid> pid);

}  // namespace kiv::endpoint
