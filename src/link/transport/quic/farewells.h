// The packet that closes a connection may be lost. It is kept for a while, and sent again to a peer
// that goes on talking.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "link/transport/path/datagram_path.h"
#include "link/transport/quic/routing_key.h"

namespace kiv::transport {

class Farewells {
 public:
  // Only the most recent are kept.
  void remember(RoutingKey key, const Route& route, std::string packet);
  // For a packet that came with this key. False if the key is not known here.
  bool answer(RoutingKey key);

 private:
  struct Farewell {
    RoutingKey key;
    Route route;
    std::string packet;
    std::uint64_t heard = 0;
  };

  std::deque<Farewell> farewells_;
};

}  // namespace kiv::transport
