#include "link/transport/quic/farewells.h"

#include <bit>

namespace kiv::transport {
namespace {

constexpr std::size_t most_kept = 256;

}  // namespace

void Farewells::remember(RoutingKey key, const Route& route, std::string packet) {
  if (farewells_.size() == most_kept) farewells_.pop_back();
  farewells_.push_front({key, route, std::move(packet)});
}

bool Farewells::answer(RoutingKey key) {
  for (auto& [known, route, packet, heard] : farewells_) {
    if (known != key) continue;
    // Ever more seldom, so that two closed ends do not answer each other for ever.
    if (std::has_single_bit(++heard)) route.path->send(route, packet, packet.size());
    return true;
  }
  return false;
}

}  // namespace kiv::transport
