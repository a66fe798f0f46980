// The symbolic links that a path passes through, as the kernel follows them.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::os {

struct LinkOnTheWay {
  Path link;  // As it is reached: within the targets of the links before it.
  uid_t owner = 0;
};

// In the order they are met, those within each link's target included. The walk stops at the first
// part that does not exist yet, and fails where the kernel would find too many links.
Result<std::vector<LinkOnTheWay>> links_on_the_way(const Path& path);

}  // namespace kiv::os
