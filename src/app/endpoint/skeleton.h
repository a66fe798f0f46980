// The first record of a new endpoint, which fixes its anchor subnet for good.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/home/home.h"
#include "core/trust/home_subnet.h"

namespace kiv::endpoint {

// The node's subnets, led by those last chosen for the project in that folder.
std::vector<std::string> anchor_candidates(const Home& home, const std::optional<std::string>& cwd);

// Makes the perch, unbound, and remembers the choice of anchor. A record that exists is left alone.
Result<> write_skeleton(const Home& home, const trust::AnchoredSkeleton& skeleton);

}  // namespace kiv::endpoint
