/*
 * Turns address records into JSON and back, makes a record without addresses from a hex key, and
 * sums up a record's IP families. Each address passes through a plain struct with two optional
 * members: writing fills one of them, and reading checks that just one is filled before it
 * rebuilds the variant.
 */
#include "link/transport/node_addr.h"

#include "base/json/shape.h"
#include "core/protocol/identity.h"

namespace kiv::transport {
namespace {

// One of the two is there.
struct WrittenAddr {
  std::optional<std::string> relay;
  std::optional<std::string> ip;
};

const json::Shape<WrittenAddr>& shape_of(json::For<WrittenAddr>) {
  static const json::Shape<WrittenAddr> shape{
      json::optional("Relay", &WrittenAddr::relay),
      json::optional("Ip", &WrittenAddr::ip),
  };
  return shape;
}

WrittenAddr write_addr(const TransportAddr& addr) {
  if (const auto* relay = std::get_if<RelayUrl>(&addr)) return {.relay = relay->text};
  return {.ip = std::get<os::SocketAddr>(addr).text()};
}

Result<TransportAddr> read_addr(WrittenAddr written) {
  // Equal means both or neither, so `{}` and an object with both keys are refused here. Past this
  // check, a missing `relay` guarantees that `ip` can be dereferenced.
  if (written.relay.has_value() == written.ip.has_value()) {
    return fail(ErrorKind::invalid_data, "expected either `Relay` or `Ip`");
  }
  if (written.relay) return RelayUrl{std::move(*written.relay)};
  return KIV_TRY(os::SocketAddr::parse(*written.ip));
}

}  // namespace

static const json::Form<TransportAddr>& shape_of(json::For<TransportAddr>) {
  static const json::Via<TransportAddr, WrittenAddr> shape{write_addr, read_addr};
  return shape;
}

const json::Form<NodeAddr>& shape_of(json::For<NodeAddr>) {
  static const json::Shape<NodeAddr> shape{
      json::required("id", &NodeAddr::id),
      json::required("addrs", &NodeAddr::addrs),
  };
  return shape;
}

std::optional<NodeAddr> addr_for_node_hex(std::string_view text) {
  const auto key = protocol::PublicKey::from_hex(text);
  if (!key) return std::nullopt;
  return NodeAddr{.id = key->node_id()};
}

std::string_view families_of(const NodeAddr& addr) {
  std::set<os::IpFamily> families;
  for (const TransportAddr& each : addr.addrs) {
    // Relays add nothing, and the set folds repeats: two IPv4 addresses leave a size of 1, one of
    // each family gives 2.
    if (const auto* ip = std::get_if<os::SocketAddr>(&each)) families.insert(ip->family());
  }
  if (families.empty()) return "none";
  if (families.size() == 2) return "IPv4+IPv6";
  return families.contains(os::IpFamily::v4) ? "IPv4-only" : "IPv6-only";
}

}  // namespace kiv::transport
