// Hole punching. A node behind an address-translating router learns from its relay servers the
// address at which the world sees its direct paths, its reflexive address. Two peers whose
// connection a relay carries offer each other these addresses over that connection, then probe
// them at the same moment: each router lets in the other's probes once it has seen its own go
// out. A dialer that receives a probe moves the connection to the path that it came by. Behind a
// router that gives each destination a port of its own, no probe gets through, and the connection
// stays relayed.
//
// Only the packet loop calls it, but for `reflexive_addrs`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "base/os/socket_addr.h"
#include "base/text/bytes.h"
#include "link/transport/path/datagram_path.h"
#include "link/transport/path/stun.h"
#include "link/transport/quic/routing_key.h"

namespace kiv::transport {

// Known only to the two ends of a connection, which exchange them encrypted: a probe that carries
// it comes from the peer, or from where the peer's probes were seen.
using PunchSecret = ByteArray<16>;

// What one end tells the other over the relayed connection.
struct PunchOffer {
  PunchSecret secret{};
  std::vector<os::SocketAddr> candidates;

  bool operator==(const PunchOffer&) const = default;
};

std::string encode_offer(const PunchOffer& offer);
// None for anything else; candidates that do not parse are left out.
std::optional<PunchOffer> decode_offer(std::string_view bytes);

// What an end that was reached directly tells the other: the relay addresses at which it can be
// reached should that path die.
std::string encode_relay_notice(const std::vector<RelayUrl>& relays);
// None for anything else; at most a few addresses, and only relay URLs.
std::optional<std::vector<RelayUrl>> decode_relay_notice(std::string_view bytes);

class Traversal {
 public:
  // `direct` are the paths to punch from, and `servers` those that tell each its address.
  Traversal(Paths direct, const std::vector<os::SocketAddr>& servers);

  // A server found later, which the next `advance` starts asking. Safe from any thread.
  void add_server(const os::SocketAddr& server);

  // Where the servers see this node's direct paths. Safe from any thread.
  std::vector<os::SocketAddr> reflexive_addrs() const;
  // The reflexive addresses, then those of the direct paths themselves.
  std::vector<os::SocketAddr> candidates() const;

  // A session's probes will carry `own`.
  void expect(RoutingKey key, const PunchSecret& own);
  // The peer's offer, for a session that expects probes: its candidates are probed for a while.
  void punch(RoutingKey key, const PunchOffer& peer);
  void forget(RoutingKey key);

  struct Taken {
    bool consumed = false;
    // The session that a probe came for.
    std::optional<RoutingKey> punched;
  };
  // Whether the datagram was a server's answer or a probe, which QUIC is not to see.
  Taken take(const Route& route, std::string_view datagram);

  // When to call `advance` at the latest.
  os::Instant due() const;
  void advance(os::Instant now);

 private:
  struct Binding {
    DatagramPath* path;
    os::SocketAddr server;
    stun::TransactionId transaction{};
    int tries = 0;
    os::Instant next{};
  };
  struct Punch {
    PunchSecret own{};
    std::optional<PunchOffer> peer;
    os::Instant probe_until{};
    os::Instant next_probe{};
    os::Instant expires{};
  };

  // Adds a binding for each server that a direct path reaches.
  void bind_to(const std::vector<os::SocketAddr>& servers);
  bool is_direct(const DatagramPath* path) const;
  void send_probe(const Route& route, const PunchSecret& secret, char kind) const;

  const Paths direct_;
  std::vector<Binding> bindings_;
  std::map<RoutingKey, Punch> punches_;

  mutable std::mutex mutex_;
  // What each binding has learned.
  std::vector<std::optional<os::SocketAddr>> learned_;
  std::vector<os::SocketAddr> added_;  // Servers that no binding asks yet.
};

}  // namespace kiv::transport
