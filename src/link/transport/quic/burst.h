// Packets that are written one behind the other, to leave in as few system calls as they can.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/transport/path/datagram_path.h"

namespace kiv::transport {

class Burst {
 public:
  // The largest packet that we send: what fits into an Ethernet frame under IPv6.
  static constexpr std::size_t max_packet = 1452;

  bool has_room() const { return end_ + max_packet <= buffer_.size(); }
  // All that has been added.
  std::size_t size() const { return end_; }

  // Where to write the next packet, before adding it.
  std::span<std::uint8_t> room() { return std::span(buffer_).subspan(end_, max_packet); }
  void add(const Route& route, std::size_t size);
  // Sends what is still held.
  void send();

 private:
  // The system takes at most 64 packets, and 64 KB, at a time.
  std::array<std::uint8_t, 44 * max_packet> buffer_;
  // The packets that are held all have the same route and size.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t packet_size_ = 0;
  Route route_;
};

}  // namespace kiv::transport
