// The subnets that were last chosen as an endpoint's home, so that the next choice can offer them
// first. Only a convenience: nothing here fails, and of two choices made at once one may be lost.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/home.h"

namespace kiv::home {

// Puts the subnet at the front of the node's list, and of the project's.
void record_home(const Home& home, std::optional<std::string_view> project,
                 std::string_view subnet);

// The project's choices and then the node's, each newest first, with no name twice.
std::vector<std::string> mru_preference(const Home& home, std::optional<std::string_view> project);

}  // namespace kiv::home
