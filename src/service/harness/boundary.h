// An agent that clears or compacts its context gets a new session id, and stays the same endpoint.
#pragma once

#include <string>

#include "core/home/home.h"
#include "core/home/sessions_log.h"
#include "core/trust/empowerments.h"

namespace kiv::harness {

struct Boundary {
  std::string previous_session;
  trust::CarryOutcome empowerment;  // Only the engine room has any to carry.
};

// A failure has changed nothing, and its text is a verdict line. Once the record names the new
// session, nothing that goes wrong in noting the fact undoes it.
Result<Boundary> cross_boundary(const Home& home, const PerchName& id, home::SessionTrigger trigger,
                                const std::string& to_session);

}  // namespace kiv::harness
