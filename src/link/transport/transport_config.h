// How long a connection may be silent, and what else its ends tell each other.
#pragma once

#include <cstdint>

#include "base/os/clock.h"

namespace kiv::transport {

struct TransportConfig {
  os::Duration keep_alive;
  os::Duration idle_timeout;
  // The longest DATAGRAM frame that it takes, for what the two ends say about the paths between
  // them.
  std::uint64_t longest_datagram = 1200;
};

constexpr TransportConfig kiv_transport_config() {
  return {.keep_alive = std::chrono::seconds(15), .idle_timeout = std::chrono::seconds(60)};
}

}  // namespace kiv::transport
