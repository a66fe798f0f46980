// The ids that no endpoint may be made, forked or renamed into.
#pragma once

#include <optional>
#include <string>

#include "core/protocol/ids.h"

namespace kiv::trust {

// Why not: it is the engine room's, or has the shape of a worker's or a psyche's and so would lie
// hidden under another perch.
std::optional<std::string> new_id_refusal(const EndpointId& id);

}  // namespace kiv::trust
