// Giving a stopped endpoint a new id: its perches, its settings and its context.
#pragma once

#include <vector>

#include "core/home/home.h"

namespace kiv::endpoint {

// Gives the new ids of the perches; none when the old id had no perch but something else. After a
// failure halfway, whose text says so on a second line, the same call finishes the work.
Result<std::vector<PerchName>> rename_endpoint(const Home& home, const EndpointId& old_id,
                                               const EndpointId& new_id);

}  // namespace kiv::endpoint
