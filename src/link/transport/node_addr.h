// The address record: who a node is, and where it may be reached.
#pragma once

#include <compare>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/fwd.h"
#include "base/os/socket_addr.h"
#include "core/protocol/ids.h"

namespace kiv::transport {

struct RelayUrl {
  std::string text;

  std::strong_ordering operator<=>(const RelayUrl&) const = default;
};

using TransportAddr = std::variant<RelayUrl, os::SocketAddr>;

// The addresses are hints: a dial proves the id, and needs nothing else.
struct NodeAddr {
  NodeId id;
  std::set<TransportAddr> addrs;

  bool operator==(const NodeAddr&) const = default;
};

// {"id":"<hex>","addrs":[{"Relay":"<url>"},{"Ip":"192.0.2.1:4000"}]}. Equal records give equal
// texts.
const json::Form<NodeAddr>& shape_of(json::For<NodeAddr>);

// A record with no addresses; none unless the text is an Ed25519 public key.
std::optional<NodeAddr> addr_for_node_hex(std::string_view text);

// "IPv4+IPv6", "IPv4-only", "IPv6-only" or "none".
std::string_view families_of(const NodeAddr& addr);

// When a dial asks the wide-area lookup for the node: once the addresses that it was given have not
// answered for a moment, or at once, beside them, where they may well be gone.
enum class Lookup { when_stale, at_once };

}  // namespace kiv::transport
