// An adapter's web root, <adapters>/<name>/web. Whatever lies in it is served, so no level of it
// may be a link to somewhere else: a redirect is refused with invalid_input, never followed.
#pragma once

#include <string_view>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::home {

// The path alone. Fails for a name that is not one safe path segment.
Result<Path> adapter_web_dir_in(const Path& adapters_dir, std::string_view adapter);

// The canonical path of a web root that exists and is the adapter's own.
Result<Path> validate_adapter_web_dir_in(const Path& adapters_dir, std::string_view adapter);

// Creates the root level by level, nothing beyond a redirect, and gives its absolute path.
Result<Path> create_adapter_web_dir_at(const Path& adapters_dir, std::string_view adapter);

}  // namespace kiv::home
