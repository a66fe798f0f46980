/*
 * Keeps closing packets in a ring that `remember` fills and then overwrites from `oldest_`, and
 * that `answer` searches backwards for a key, so that the later of two entries with one key wins.
 */
#include "link/transport/quic/farewells.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace kiv::transport {
namespace {

constexpr std::size_t most_kept = 256;

}  // namespace

std::string_view Farewells::Farewell::packet() const {
  return size <= bytes.size() ? std::string_view(bytes.data(), size) : std::string_view(longer);
}

void Farewells::remember(RoutingKey key, const Route& route, std::string_view packet) {
  if (farewells_.empty()) farewells_.reserve(most_kept);
  Farewell& farewell = farewells_.size() < most_kept
                           ? farewells_.emplace_back()
                           : farewells_[std::exchange(oldest_, (oldest_ + 1) % most_kept)];
  farewell.key = key;
  farewell.route = route;
  farewell.heard = 0;
  farewell.size = packet.size();
  if (packet.size() <= farewell.bytes.size()) {
    std::ranges::copy(packet, farewell.bytes.begin());
    farewell.longer.clear();
    // A reused slot may still own a long packet's buffer, which `clear` alone would keep.
    farewell.longer.shrink_to_fit();
  } else {
    farewell.longer.assign(packet);
  }
}

bool Farewells::answer(RoutingKey key) {
  // The most recent first.
  const std::size_t count = farewells_.size();
  for (std::size_t back = 1; back <= count; ++back) {
    // With 300 remembered, `oldest_` is 44: the search starts at slot 43, the newest, and ends at
    // 44. Until the ring is full `oldest_` is 0, and it starts at the last slot.
    Farewell& farewell = farewells_[(oldest_ + count - back) % count];
    if (farewell.key != key) continue;
    // Ever more seldom, so that two closed ends do not answer each other for ever.
    if (std::has_single_bit(++farewell.heard)) {
      const std::string_view packet = farewell.packet();
      farewell.route.path->send(farewell.route, packet, packet.size());
    }
    return true;
  }
  return false;
}

}  // namespace kiv::transport
