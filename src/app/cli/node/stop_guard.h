// What keeps a command that stops the broker from killing sessions by accident.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/cli/agent_ground.h"

namespace kiv::cli {

// The endpoints whose sessions the daemon hosts. None when it cannot be asked.
std::vector<std::string> live_hosted_session_ids(const Home& home);

// The refusal for a command that runs inside an endpoint, which no flag overrides.
std::optional<std::string> broker_stop_endpoint_denial(const std::optional<GroundReason>& ground,
                                                       std::span<const std::string> live_ids);

}  // namespace kiv::cli
