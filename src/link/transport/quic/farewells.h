// The packet that closes a connection may be lost. It is kept for a while, and sent again to a peer
// that goes on talking.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/transport/path/datagram_path.h"
#include "link/transport/quic/routing_key.h"

namespace kiv::transport {

class Farewells {
 public:
  // Only the most recent are kept.
  void remember(RoutingKey key, const Route& route, std::string_view packet);
  // For a packet that came with this key. False if the key is not known here.
  bool answer(RoutingKey key);

 private:
  // Room for the packet of a close with a short reason; a longer one has a buffer of its own.
  static constexpr std::size_t usual_size = 96;

  struct Farewell {
    RoutingKey key;
    Route route;
    std::uint64_t heard;
    std::size_t size;
    std::array<char, usual_size> bytes;
    std::string longer;

    std::string_view packet() const;
  };

  // One block, allocated with the first: when a burst of connections closes, what is kept of them
  // does not lie scattered between the pages of the state that they have freed, and pin those.
  // Once full, a ring in which `oldest_` is the next to go.
  std::vector<Farewell> farewells_;
  std::size_t oldest_ = 0;
};

}  // namespace kiv::transport
