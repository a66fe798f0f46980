// Whether a command runs inside an agent's session, for the commands that only a person may run.
#pragma once

#include <optional>
#include <string>

#include "core/home/home.h"

namespace kiv::cli {

struct GroundReason {
  enum class Kind { env_set, hosted_session };

  Kind kind;
  std::string name;  // Of the variable, or of the endpoint whose process is our ancestor.

  // "$FEN_SESSION_ID is set", or "this process runs inside hosted session 'bob'".
  std::string text() const;
};

std::optional<GroundReason> ceremony_agent_ground(const Home& home);

}  // namespace kiv::cli
