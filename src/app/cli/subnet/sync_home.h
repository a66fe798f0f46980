#pragma once

#include <vector>

#include "base/os/output.h"
#include "base/text/split.h"
#include "core/protocol/ids.h"

namespace kiv::cli::subnet {

// Names the endpoints for which the node's first subnet has become the home.
inline void announce_sync_home(const std::vector<PerchName>& adopted) {
  if (!adopted.empty()) os::eprintln("NOW THE SYNC HOME FOR: {}", text::join(adopted, ", "));
}

}  // namespace kiv::cli::subnet
