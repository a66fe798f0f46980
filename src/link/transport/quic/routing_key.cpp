/*
 * Copies a routing key into the first 8 bytes of a 16-byte connection id, and reads it back from a
 * packet's destination id.
 */
#include "link/transport/quic/routing_key.h"

#include <bit>
#include <cstring>

#include "base/crypto/random.h"

namespace kiv::transport {
namespace {

constexpr std::size_t id_size = 2 * sizeof(RoutingKey);

}  // namespace

RoutingKey random_routing_key() {
  return std::bit_cast<RoutingKey>(crypto::random_bytes<sizeof(RoutingKey)>());
}

ngtcp2_cid new_connection_id(RoutingKey key) {
  ngtcp2_cid id{.datalen = id_size};
  crypto::fill_random(id.data, id_size);
  std::memcpy(id.data, &key, sizeof key);
  return id;
}

std::optional<RoutingKey> routing_key_of(std::string_view packet) {
  if (packet.empty()) return std::nullopt;
  const ByteView bytes(packet);
  ngtcp2_version_cid header;
  // A short header does not state its id's length, so `id_size` must match what
  // `new_connection_id` makes.
  const int status = ngtcp2_pkt_decode_version_cid(&header, bytes.data(), bytes.size(), id_size);
  RoutingKey key = 0;
  // A long header may state an id under 8 bytes, too short for a key.
  if (status != 0 || header.dcidlen < sizeof key) return std::nullopt;
  std::memcpy(&key, header.dcid, sizeof key);
  return key;
}

}  // namespace kiv::transport
