#pragma once

#include <cstdint>
#include <optional>

#include "base/os/path.h"

namespace kiv::os {

// When the file was created, in Unix milliseconds. None also on a file system that does not say.
std::optional<std::uint64_t> birth_time_ms(const Path& path);

}  // namespace kiv::os
