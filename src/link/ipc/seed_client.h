// Requests to the seed socket, which is the daemon's control socket: the daemon is up exactly while
// it answers there. Each call makes its own connection, and none waits for ever.
#pragma once

#include <optional>
#include <string_view>

#include "base/os/clock.h"
#include "core/home/seed.h"
#include "link/ipc/frame.h"

namespace kiv::ipc {

inline constexpr std::chrono::seconds ping_bound{2};

// One request and its reply, of whatever kind. An unknown kind gets none.
Result<Envelope> seed_exchange(std::string_view socket_name, const Frame& request,
                               os::Deadline deadline);

// Fails with timed_out when somebody holds the socket but does not answer.
Result<> ping(std::string_view socket_name, os::Deadline deadline = ping_bound);

// Takes the place of any seed with the same parent pid.
Result<> put_seed(std::string_view socket_name, const home::Seed& seed);
// A seed can be taken once.
Result<std::optional<home::Seed>> take_seed(std::string_view socket_name, os::Pid parent_pid);

// Succeeds once the daemon has agreed to stop and, within `barrier`, has let go of the socket.
Result<> request_stop(std::string_view socket_name, os::Duration barrier = std::chrono::seconds(5));

}  // namespace kiv::ipc
