#pragma once

#include <chrono>

#include "link/pairing/rate_limiter.h"

namespace kiv::nethost {

struct PairingLimits {
  // A joiner begins no further attempt to find a member once it has looked this long.
  std::chrono::seconds search{75};
  // For one ceremony, on either side.
  std::chrono::seconds ceremony{pairing::ceremony_limit_secs};
};

}  // namespace kiv::nethost
