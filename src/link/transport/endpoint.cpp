#include "link/transport/endpoint.h"

#include <mutex>

#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/thread.h"
#include "link/transport/family_gate.h"
#include "link/transport/lookup/mdns.h"
#include "link/transport/lookup/wide_area.h"
#include "link/transport/path/turn_path.h"
#include "link/transport/path/udp_path.h"
#include "link/transport/quic/packet_loop.h"

namespace kiv::transport {
namespace {

using os::IpFamily;
using os::SocketAddr;

Error endpoint_closed() { return {ErrorKind::not_connected, "the endpoint is closed"}; }

Result<std::vector<SocketAddr>> sockets_for(const BindOptions& options) {
  const SocketAddr v4 = SocketAddr::any(IpFamily::v4);
  const SocketAddr v6 = SocketAddr::any(IpFamily::v6);
  if (options.scope == BindScope::loopback) {
    return std::vector{SocketAddr::loopback(IpFamily::v4), SocketAddr::loopback(IpFamily::v6)};
  }
  if (options.scope == BindScope::fixed_port) {
    return std::vector{v4.with_port(options.port), v6.with_port(options.port)};
  }
  const FamilyChoice families = KIV_TRY(decide_bind_families(options.relay));
  if (families == FamilyChoice::ipv4_only) {
    os::report("NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)");
    return std::vector{v4};
  }
  if (families == FamilyChoice::ipv6_only) {
    os::report("NET_FAMILY_GATE: binding IPv6-only (IPv4 unreachable or disabled)");
    return std::vector{v6};
  }
  return std::vector{v4, v6};
}

// With the addresses at which the relay servers see it, once they have said.
NodeAddr addr_of(const protocol::PublicKey& key, const Paths& paths, const Traversal* traversal) {
  NodeAddr record{.id = key.node_id()};
  for (const auto& path : paths) {
    for (TransportAddr& addr : path->addrs()) record.addrs.insert(std::move(addr));
  }
  if (traversal != nullptr) {
    for (const SocketAddr& addr : traversal->reflexive_addrs()) record.addrs.insert(addr);
  }
  return record;
}

Result<Connection> dial(FrontDesk& desk, const NodeAddr& addr, std::string_view alpn,
                        os::Deadline deadline, const std::stop_token& stop, Lookup lookup) {
  Peer expected{KIV_TRY(protocol::PublicKey::from_hex(addr.id)), std::string(alpn)};
  const auto request = std::make_shared<DialRequest>(addr, std::move(expected), lookup);
  const os::Sent sent = desk.dials.send(request, deadline);
  if (sent == os::Sent::closed) return fail(endpoint_closed());
  desk.ring();

  const std::stop_callback on_stop(stop, [&] { request->outcome.close(); });
  auto outcome = request->outcome.receive(deadline);
  if (outcome) return *std::move(outcome);
  request->outcome.close();
  desk.ring();
  if (stop.stop_requested()) return fail(ErrorKind::interrupted, "cancelled");
  if (outcome.error() == os::NotReceived::closed) return fail(endpoint_closed());
  return fail(ErrorKind::timed_out, "timed out");
}

}  // namespace

struct NetEndpoint::State {
  explicit State(const protocol::PublicKey& own_key) : key(own_key) {}

  Result<> start(const protocol::Identity& identity, const BindOptions& options) {
    udp = KIV_TRY(bind_udp(KIV_TRY(sockets_for(options))));
    desk.requests = KIV_TRY(ReadyQueue::create());
    SessionContext context{.key = KIV_TRY(TlsKey::create(identity)),
                           .alpns = {options.alpns.begin(), options.alpns.end()},
                           .config = options.config,
                           .requests = desk.requests};
    HintSources sources;
    if (!options.disable_mdns) {
      auto mdns = start_mdns(key.node_id(), udp.bound);
      if (!mdns) return fail(with_context("multicast DNS", mdns.error()));
      sources.push_back(*std::move(mdns));
    }
    // Each also tells the node where it sees it, once it answers; one named by its host, once it
    // has been found.
    const std::vector<TurnServer>& turn_servers = options.relay.turn_servers;
    // The wide-area lookup publishes the address that a server lends as soon as it is lent.
    std::shared_ptr<const os::Waker> lent_changed;
    if (!turn_servers.empty() && !options.lookup_servers.empty()) {
      lent_changed = std::make_shared<const os::Waker>(KIV_TRY(os::Waker::create()));
    }
    if (!turn_servers.empty() && !options.disable_punching) {
      std::vector<SocketAddr> servers;
      for (const TurnServer& server : turn_servers) {
        if (server.addr) servers.push_back(*server.addr);
      }
      traversal = std::make_shared<Traversal>(udp.paths, servers);
      context.traversal = traversal;
    }
    for (std::size_t i = 0; i < turn_servers.size(); ++i) {
      const TurnServer& server = turn_servers[i];
      const std::string url = i < options.relay.turn_urls.size() ? options.relay.turn_urls[i]
                              : server.addr ? std::string(turn_scheme) + server.addr->text()
                                            : std::string(turn_scheme) + server.host_port;
      ServerFound found;
      if (traversal) {
        found = [punching = std::weak_ptr(traversal)](const SocketAddr& addr) {
          if (const auto held = punching.lock()) held->add_server(addr);
        };
      }
      // It asks the server on its own thread, and says itself how that went: a server that does
      // not answer holds up no start.
      LentChanged changed;
      if (lent_changed || options.relay_changed) {
        changed = [lent_changed, told = options.relay_changed] {
          if (lent_changed) lent_changed->wake();
          if (told) told();
        };
      }
      auto relay = KIV_TRY(keep_turn(server, url, std::move(found), std::move(changed)));
      turn_relays.push_back(relay);
      relays.push_back(std::move(relay));
    }
    unusable_relays = options.relay.unusable;
    Paths paths = udp.paths;
    paths.insert(paths.end(), relays.begin(), relays.end());
    context.relays = relays;
    if (!options.lookup_servers.empty()) {
      auto wide_area = start_wide_area(identity, {.servers = options.lookup_servers,
                                                  .own_addr =
                                                      [key = key, paths, traversal = traversal] {
                                                        return addr_of(key, paths, traversal.get());
                                                      },
                                                  .addr_changed = lent_changed});
      if (wide_area) {
        sources.push_back(*std::move(wide_area));
      } else {
        os::report("NET_LOOKUP_FAIL: {} — going on without the wide-area lookup",
                   wide_area.error());
      }
    }
    auto loop = std::make_unique<PacketLoop>(desk, std::move(context), std::move(paths),
                                             std::move(sources));
    thread = KIV_TRY(os::Thread::start("kiv-quic", [loop = std::move(loop)] { loop->run(); }));
    return {};
  }

  void stop() {
    const std::lock_guard lock(stopping);
    desk.dials.close();
    if (desk.requests) desk.ring();
    thread.join();
  }

  ~State() { stop(); }

  const protocol::PublicKey key;
  UdpPaths udp;
  Paths relays;
  std::vector<std::shared_ptr<TurnRelay>> turn_relays;
  std::vector<RelayState> unusable_relays;
  std::shared_ptr<Traversal> traversal;
  FrontDesk desk;
  std::mutex stopping;
  os::Thread thread;
};

Result<NetEndpoint> NetEndpoint::bind_scoped(const protocol::Identity& identity,
                                             const BindOptions& options) {
  auto state = std::make_unique<State>(identity.public_key());
  const auto started = state->start(identity, options);
  if (!started) return fail(with_context("endpoint bind failed", started.error()));
  return NetEndpoint(std::move(state));
}

NetEndpoint::NetEndpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}
NetEndpoint::NetEndpoint(NetEndpoint&&) noexcept = default;
NetEndpoint& NetEndpoint::operator=(NetEndpoint&&) noexcept = default;
NetEndpoint::~NetEndpoint() = default;

Result<Connection> NetEndpoint::accept(os::Deadline deadline) const {
  auto accepted = state_->desk.accepted.receive(deadline);
  if (state_->desk.accepted.closed()) return fail(endpoint_closed());
  if (!accepted) return fail(ErrorKind::timed_out, "timed out");
  return *std::move(accepted);
}

Result<Connection> NetEndpoint::connect_with_alpn(const NodeAddr& addr, std::string_view alpn,
                                                  os::Deadline deadline,
                                                  const std::stop_token& stop,
                                                  Lookup lookup) const {
  auto connection = dial(state_->desk, addr, alpn, deadline, stop, lookup);
  if (!connection) return fail(with_context("connect failed", connection.error()));
  return connection;
}

void NetEndpoint::close() const { state_->stop(); }

const protocol::PublicKey& NetEndpoint::node_id() const { return state_->key; }

NodeAddr NetEndpoint::addr() const {
  Paths paths = state_->udp.paths;
  paths.insert(paths.end(), state_->relays.begin(), state_->relays.end());
  return addr_of(node_id(), paths, state_->traversal.get());
}

std::vector<RelayState> NetEndpoint::relay_states() const {
  std::vector<RelayState> states;
  for (const auto& relay : state_->turn_relays) states.push_back(relay->state());
  states.insert(states.end(), state_->unusable_relays.begin(), state_->unusable_relays.end());
  return states;
}

os::Instant NetEndpoint::check_relays() const {
  const os::Instant asked = os::now();
  for (const auto& relay : state_->turn_relays) relay->check();
  return asked;
}

std::vector<RelayState> NetEndpoint::checked_relay_states(os::Instant asked,
                                                          os::Deadline deadline) const {
  std::vector<RelayState> states;
  for (const auto& relay : state_->turn_relays) {
    states.push_back(relay->checked_state(asked, deadline));
  }
  states.insert(states.end(), state_->unusable_relays.begin(), state_->unusable_relays.end());
  return states;
}

std::optional<std::uint16_t> NetEndpoint::bound_port() const {
  if (state_->desk.dials.closed()) return std::nullopt;
  return state_->udp.bound.front().port();
}

}  // namespace kiv::transport
