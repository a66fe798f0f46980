// A QUIC endpoint, known by an Ed25519 key. Both sides of every connection prove theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "core/protocol/identity.h"
#include "link/transport/connection.h"
#include "link/transport/node_addr.h"
#include "link/transport/relay_choice.h"
#include "link/transport/transport_config.h"

namespace kiv::transport {

inline constexpr std::string_view net_alpn = "kiv-core/net/0";
inline constexpr std::string_view pair_alpn = "kiv-core/pair/0";
inline constexpr std::string_view meet_alpn = "kiv-core/pair-meet/0";

enum class BindScope {
  any,         // All interfaces, in the families that the gate allows (family_gate.h).
  loopback,    // 127.0.0.1 and ::1.
  fixed_port,  // All interfaces and both families, on BindOptions::port.
};

struct BindOptions {
  // The protocols that it accepts. It can dial with any.
  std::vector<std::string_view> alpns;
  RelayChoice relay = RelayChoice::preset();
  BindScope scope = BindScope::any;
  std::uint16_t port = 0;
  // It then neither answers for its id on the local network nor looks for others there.
  bool disable_mdns = false;
  // Its relayed connections then stay relayed, and it learns no reflexive address.
  bool disable_punching = false;
  // Nodes of the wide-area lookup (lookup/wide_area.h). With any, the endpoint publishes its
  // record there and looks there for nodes that it cannot find otherwise.
  std::vector<os::SocketAddr> lookup_servers;
  TransportConfig config = kiv_transport_config();
  // Told, on a relay path's own thread, each time that a relay server lends this end an address
  // or takes one back. It must not wait.
  std::function<void()> relay_changed;
};

// It has one thread of its own, which runs no code of its users. Any threads may call it at once.
class NetEndpoint {
 public:
  // Fails with "endpoint bind failed: …".
  static Result<NetEndpoint> bind_scoped(const protocol::Identity& identity,
                                         const BindOptions& options);

  NetEndpoint(NetEndpoint&&) noexcept;
  NetEndpoint& operator=(NetEndpoint&&) noexcept;
  ~NetEndpoint();

  // The next connection whose handshake has succeeded; one that fails is never seen here. Fails
  // with timed_out at the deadline, and with not_connected once the endpoint is closed.
  Result<Connection> accept(os::Deadline deadline = os::Deadline::never()) const;

  // Tries the record's addresses and all that a lookup of its id finds, at once, and keeps the
  // first where the id is proved. Fails with "connect failed: …", of kind timed_out at the
  // deadline, interrupted on a stop and unsupported if the peer lacks the protocol.
  Result<Connection> connect_with_alpn(const NodeAddr& addr, std::string_view alpn,
                                       os::Deadline deadline, const std::stop_token& stop = {},
                                       Lookup lookup = Lookup::when_stale) const;
  Result<Connection> connect(const NodeAddr& addr, os::Deadline deadline) const {
    return connect_with_alpn(addr, net_alpn, deadline);
  }

  // Ends every connection, dial and accept at once. Dropping the endpoint does the same.
  void close() const;

  const protocol::PublicKey& node_id() const;
  std::string node_id_hex() const { return node_id().to_hex(); }
  // With the interfaces' addresses as they are now; loopback ones only if there are no others.
  NodeAddr addr() const;
  // Of the first socket. The second has the same unless that was taken.
  std::optional<std::uint16_t> bound_port() const;
  std::string_view bound_families() const { return families_of(addr()); }
  // Of each relay server that it was given, as it stands now.
  std::vector<RelayState> relay_states() const;
  // The same once each server that lends an address has been asked whether it holds it still, in
  // two halves so that other questions can be asked meanwhile: `check_relays` asks, and
  // `checked_relay_states` waits, until the deadline, for the answers. An allocation that its
  // server has not confirmed by then is in doubt.
  os::Instant check_relays() const;
  std::vector<RelayState> checked_relay_states(os::Instant asked, os::Deadline deadline) const;

 private:
  struct State;
  explicit NetEndpoint(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace kiv::transport
