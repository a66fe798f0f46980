// Creating the store's bare repository, which any number of processes may set about at once.
#pragma once

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::context {

// A repository that is there already is left as it is, and no git is run.
Result<> ensure_repository(const Path& directory);

}  // namespace kiv::context
