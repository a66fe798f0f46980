// How a packet finds its session: all connection ids that lead to one begin with the same key. A
// dialer picks its key at random, and an acceptor keeps that of the id it was first sent to.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <ngtcp2/ngtcp2.h>

namespace kiv::transport {

using RoutingKey = std::uint64_t;

RoutingKey random_routing_key();
// The key, and as many random bytes again.
ngtcp2_cid new_connection_id(RoutingKey key);
// None if it is no QUIC packet.
std::optional<RoutingKey> routing_key_of(std::string_view packet);

}  // namespace kiv::transport
