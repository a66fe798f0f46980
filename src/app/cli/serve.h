// What the serving verbs share.
#pragma once

#include <string_view>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::cli {

// Absolute against the working directory, with "." and ".." taken out by their text alone.
Result<Path> absolute_normal(std::string_view typed);

}  // namespace kiv::cli
