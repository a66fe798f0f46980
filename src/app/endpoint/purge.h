// Removing an endpoint for good, with everything that this node keeps under its id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/os/this_process.h"
#include "core/home/home.h"

namespace kiv::endpoint {

enum class PurgeVerdict {
  purged,
  reset,  // The engine room was purged, and its binding dropped.

  // With these nothing has changed.
  needs_elevation,  // For the engine room.
  own_session,
  online,
  no_such_endpoint,

  stop_survived,        // Only its ready marker is gone.
  perch_remove_failed,  // Only its perch is left.
};

struct PurgeOutcome {
  PurgeVerdict verdict = PurgeVerdict::purged;
  std::vector<std::string> notes;   // Lines to show before the verdict.
  std::optional<os::Pid> root_pid;  // Of the session that survived.
  std::string error;                // Why the perch could not be removed.
};

// Why a purge would change nothing: for a caller to ask before it has the user confirm.
std::optional<PurgeVerdict> purge_refusal(const Home& home, const EndpointId& id, bool force);

// With `force` a running endpoint is stopped first.
PurgeOutcome purge_endpoint_core(const Home& home, const EndpointId& id, bool force);

// Less than a purge, for the source of a fork: its context, address, auto-start entry and perch.
// The first failure ends it.
Result<> delete_fork_source(const Home& home, const EndpointId& id);

}  // namespace kiv::endpoint
