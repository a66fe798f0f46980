// What is left of an endpoint when its agent's session ends.
#pragma once

#include <vector>

#include "core/home/home.h"

namespace kiv::harness {

// It is no longer ready, and keeps its perch for a later session. A live listener keeps its
// address.
void end_session_softly(const Home& home, const PerchName& id);

// Deletes the perch with all it holds, and gives nothing. While perches under it are live, it only
// stops being ready, and gives those.
Result<std::vector<Path>> erase_endpoint(const Home& home, const PerchName& id);

}  // namespace kiv::harness
