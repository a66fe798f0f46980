#include "service/nethost/net_host.h"

#include <tuple>
#include <utility>

#include <fmt/ranges.h>

#include "base/json/json.h"
#include "base/os/output.h"
#include "link/pairing/ceremony_clock.h"

namespace kiv::nethost {
namespace {

// Anybody can complete a handshake, and each who has is given a thread.
constexpr std::size_t most_admissions = 256;

}  // namespace

Result<std::shared_ptr<NetHost>> NetHost::start(const Home& home, protocol::Identity identity,
                                                const HostLimits& limits) {
  std::shared_ptr<NetHost> host(new NetHost(home, std::move(identity), limits));
  host->streams_ = KIV_TRY(StreamTable::start(limits.ring_chunks, limits.op_bound));
  host->connections_ = KIV_TRY(
      ConnectionTable::start(home, host->node_id_, *host->streams_, host->presence_, limits));
  return host;
}

NetHost::NetHost(Home home, protocol::Identity identity, const HostLimits& limits)
    : home_(std::move(home)),
      identity_(std::move(identity)),
      node_id_(identity_.node_id()),
      limits_(limits) {}

NetHost::~NetHost() { close(); }

Result<> NetHost::bind(const NetStartArgs& args) {
  Result<> bound = bind_endpoint(args);
  const std::lock_guard lock(bind_failure_mutex_);
  bind_failure_ = bound ? std::nullopt : std::optional(bound.error().text);
  return bound;
}

std::optional<std::string> NetHost::bind_failure() const {
  const std::lock_guard lock(bind_failure_mutex_);
  return bind_failure_;
}

Result<> NetHost::bind_endpoint(const NetStartArgs& args) {
  pairing::ceremony_clock().set_enabled(args.scope != transport::BindScope::loopback);
  const transport::BindOptions options{.alpns = {transport::net_alpn, transport::pair_alpn},
                                       .relay = args.relay,
                                       .scope = args.scope,
                                       .port = args.port,
                                       .disable_mdns = args.no_mdns,
                                       .lookup_servers = args.lookup_servers};
  meet_rotation_.reset();  // That of an attempt which failed later on still uses its endpoint.
  transport::BindOptions own = options;
  own.relay_changed = [weak = weak_from_this()] {
    if (const auto host = weak.lock()) host->follow_own_relays();
  };
  endpoint_ = KIV_TRY(transport::NetEndpoint::bind_scoped(identity_, own));
  wide_area_ = !args.lookup_servers.empty();
  KIV_TRY(meet_rotation_.emplace(home_, *endpoint_, options).spawn());
  acceptor_ = KIV_TRY(os::Thread::start("net-accept", [this] { accept_until_closed(); }));
  bound_ = true;
  follow_own_relays();  // What was lent before the endpoint was there.
  return {};
}

// A peer that reaches this node through its relay server sends to the address that the server
// lent it. Once the server lends another, because it restarted or this node's router took another
// address, nothing that the peer sends arrives, and a pair that sends nothing would stay cut off
// until its connection timed out. Nor can this node tell the peer on a connection that leads to
// the old address: so it dials each peer anew. One whose own address held is reached at once, and
// one whose address changed as well is looked up by its id; the new connection takes the place of
// the old.
//
// A server that is heard again after an outage may lend the address that it lent before. A peer
// whose connection the outage outlasted would be dialed only once the pump's back-off allows,
// minutes later after a long outage: it is dialed then too.
void NetHost::follow_own_relays() {
  if (!bound_) return;
  std::set<std::string> lent;
  for (const transport::RelayState& relay : endpoint_->relay_states()) {
    if (relay.allocation) lent.insert(relay.allocation->text);
  }
  bool moved = false;
  {
    const std::lock_guard lock(lent_mutex_);
    // While a server lends nothing, there is nothing new to reach this node at.
    if (lent.empty()) {
      lent_lost_ = true;
      return;
    }
    moved = !lent_.empty() && lent != lent_;
    const bool regained = std::exchange(lent_lost_, false);
    lent_ = lent;
    if (!moved && !regained) return;
  }
  const auto peers = moved ? connections_->peer_addrs() : connections_->lost_peer_addrs();
  for (const transport::NodeAddr& peer : peers) {
    os::report("NET_RELAY_{}: this node is reached at {} {} — dialing {} anew",
               moved ? "MOVED" : "BACK", fmt::join(lent, ", "), moved ? "now" : "again", peer.id);
    // The peer's address may have moved with this node's, as when their server restarted.
    submit_dial(peer, transport::Lookup::at_once);
  }
}

json::Value NetHost::addr_json() const {
  return bound_ ? json::to_value(endpoint_->addr()) : json::Value();
}

// The accept loop ends with the endpoint, so that nothing of the host runs on after its end.
void NetHost::close() {
  if (!bound_) return;
  endpoint_->close();
  acceptor_.join();
}

// A connection that gets no thread is dropped, which closes it. This thread never owns the host,
// whose end joins it.
void NetHost::accept_until_closed() {
  while (auto connection = endpoint_->accept()) {
    if (admitting_ >= most_admissions) continue;
    ++admitting_;
    auto body = [weak = weak_from_this(), connection = *std::move(connection)] {
      const auto host = weak.lock();
      if (!host) return;
      host->admit(connection);
      --host->admitting_;
    };
    if (!os::start_detached("net-admit", std::move(body))) --admitting_;
  }
}

// A stranger is dropped without a word, here or in the log.
void NetHost::admit(const transport::Connection& connection) {
  if (connection.alpn() == transport::pair_alpn) return pairing_host_.respond(connection);
  std::ignore = prove_and_register(connection, pairing::ProofRole::acceptor, limits_.op_bound);
}

Result<ConnId, DialError> NetHost::prove_and_register(const transport::Connection& connection,
                                                      pairing::ProofRole role,
                                                      os::Deadline deadline) {
  const Prover self{home_, identity_.public_key(), addr_json()};
  const Graded peer = KIV_TRY(prove_membership(self, connection, role, deadline));
  return connections_->register_conn(connection, peer.either_generation());
}

}  // namespace kiv::nethost
