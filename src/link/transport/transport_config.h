// How long a connection may be silent.
#pragma once

#include "base/os/clock.h"

namespace kiv::transport {

struct TransportConfig {
  os::Duration keep_alive;
  os::Duration idle_timeout;
};

constexpr TransportConfig kiv_transport_config() {
  return {.keep_alive = std::chrono::seconds(15), .idle_timeout = std::chrono::seconds(60)};
}

}  // namespace kiv::transport
