/*
 * Looks for signs of an agent's session, cheapest first: a non-empty environment variable, then a
 * hosted session among the process's ancestors. The first sign found becomes the reason, and no
 * value means that neither was found.
 */
#include "app/cli/agent_ground.h"

#include "base/os/environment.h"
#include "core/home/caller.h"

namespace kiv::cli {

std::string GroundReason::text() const {
  if (kind == Kind::env_set) return fmt::format("${} is set", name);
  return fmt::format("this process runs inside hosted session '{}'", name);
}

std::optional<GroundReason> ceremony_agent_ground(const Home& home) {
  // The order fixes which variable is named when several are set.
  for (const char* variable : {"FEN_SESSION_ID", "KIV_AGENT_ID", "KIV_ENDPOINT_ID"}) {
    if (os::env_nonempty(variable)) return GroundReason{GroundReason::Kind::env_set, variable};
  }
  const auto ancestor = home::detect_self_by_ancestry(home);
  if (!ancestor) return std::nullopt;
  return GroundReason{GroundReason::Kind::hosted_session, std::string(*ancestor)};
}

}  // namespace kiv::cli
