// An agent's sub-agents, each with an endpoint of its own under the agent's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/home/home.h"

namespace kiv::harness {

struct NewWorker {
  // The adapter's own names for it, which are only kept.
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  // Its session, should the parent's record have none.
  std::optional<std::string> caller_session_id;
};

// Gives the id that was minted for it. The error's text is a verdict line.
Result<EndpointId> start_worker(const Home& home, const EndpointId& parent,
                                const NewWorker& worker);

// Its perch stays until it is reaped. False when it was not live.
bool stop_worker(const Home& home, const PerchName& worker);

// The nested perches that have a record and a ready marker.
std::vector<Path> live_child_paths(const Home& home, const PerchName& id);

}  // namespace kiv::harness
