// Which relay servers an endpoint knows.
#pragma once

#include <utility>
#include <vector>

#include "link/transport/node_addr.h"

namespace kiv::transport {

// No path runs through a relay yet: all that a known server does is turn on the family probes.
struct RelayChoice {
  // The built-in servers, of which there are none.
  static RelayChoice preset() { return {}; }
  static RelayChoice custom(std::vector<RelayUrl> servers) { return {std::move(servers)}; }
  static RelayChoice disabled() { return {}; }

  std::vector<RelayUrl> servers;
};

}  // namespace kiv::transport
