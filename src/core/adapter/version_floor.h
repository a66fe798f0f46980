#pragma once

#include <string_view>

namespace kiv::adapter {

// Whether a dotted version is at or above the floor. Parts compare as numbers; one that is missing
// or is no number ("v1", "0-rc1") counts as 0.
bool version_meets_floor(std::string_view version, std::string_view floor);

}  // namespace kiv::adapter
