// Taking an endpoint down. Its perch, spool and history stay.
#pragma once

#include <optional>
#include <string_view>

#include "core/home/home.h"
#include "service/hosting/teardown.h"

namespace kiv::endpoint {

// Whether the broker lists a session for it, be that bound or not.
bool is_hosted(const Home& home, const PerchName& id);

// Hosted, or alive by its record. Such an endpoint must keep its perch, or nothing could reach it.
bool is_running(const Home& home, const PerchName& id);

// For when its session is gone: drops its address, makes it offline and suspended, and has that
// advertised. Given a session id, it leaves a record that has passed to another session as it is.
// Says whether there was an address to drop.
bool stamp_down(const Home& home, const PerchName& id, std::optional<std::string_view> session_id);

struct StopOutcome {
  enum class Kind {
    no_such_endpoint,
    survived,  // The session outlived the teardown, so nothing was stamped.
    stopped,
  };

  Kind kind = Kind::stopped;
  // The root process of the session that survived, or of a stale row that the broker still listed.
  std::optional<os::Pid> root_pid;
  bool ready_removed = false;
  bool address_unregistered = false;
};

// Ends the session outright, without a rest edge or a last save of its context.
StopOutcome stop_endpoint_core(const Home& home, const PerchName& id);

}  // namespace kiv::endpoint
