#include "link/transport/path/turn_path.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "base/os/poll.h"
#include "base/os/socket.h"
#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "link/transport/path/host_port.h"
#include "link/transport/path/stun.h"
#include "link/transport/path/udp_path.h"
#include "link/transport/path/udp_socket.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using os::SocketAddr;

constexpr std::uint32_t udp_transport = 17u << 24;
constexpr std::uint32_t ipv6_family = 2u << 24;
constexpr std::uint32_t lifetime_secs = 600;
// Well inside the server's five minutes for a permission, and its lifetime for the allocation, and
// within the half minute for which routers commonly keep a mapping that nothing uses: a router that
// forgot it would drop what the server relays to this node.
constexpr os::Duration refresh_every = 25s;
constexpr os::Duration retransmit_after = 500ms;
constexpr int most_reads_at_once = 16;
// The system cuts it down to its own limit.
constexpr int socket_buffer_bytes = 4 << 20;

// Permissions are per address, whatever the port.
SocketAddr without_port(const SocketAddr& addr) { return addr.with_port(0); }

class TurnPath final : public DatagramPath {
 public:
  TurnPath(UdpSocket socket, TurnServer server)
      : socket_(std::move(socket)), server_(std::move(server)) {}

  ~TurnPath() override {
    stop_.stop();
    refresher_.join();
    // The server frees the address at once instead of when its lifetime ends.
    std::ignore =
        send_to_server(authed(request(stun::Method::refresh).add_u32(stun::attr::lifetime, 0)));
  }

  Result<> allocate(os::Deadline deadline) {
    auto challenge = KIV_TRY(exchange(
        request(stun::Method::allocate).add_u32(stun::attr::requested_transport, udp_transport),
        deadline));
    if (challenge.kind == stun::Kind::failure && challenge.error_code() == 401) {
      const auto realm = challenge.find(stun::attr::realm);
      const auto nonce = challenge.find(stun::attr::nonce);
      if (!realm || !nonce) return fail(ErrorKind::invalid_data, "relay server sent no realm");
      realm_ = std::string(*realm);
      nonce_ = std::string(*nonce);
      key_ = stun::long_term_key(server_.username, realm_, server_.password);
      challenge = KIV_TRY(exchange(authed(allocation()), deadline));
    }
    // A server that lends only IPv6 addresses refuses the IPv4 one that a request asks for unless
    // it names a family. Asking for IPv4 first keeps the peers that reach a server over either
    // family on addresses of one.
    if (challenge.kind == stun::Kind::failure && challenge.error_code() == 440) {
      stun::Message ipv6 = allocation().add_u32(stun::attr::requested_address_family, ipv6_family);
      challenge = KIV_TRY(exchange(realm_.empty() ? ipv6 : authed(ipv6), deadline));
    }
    if (challenge.kind != stun::Kind::success) return fail(refusal("allocation", challenge));
    // A server may put an unspecified address of the other family before the one that it lends.
    const auto lent = challenge.find_addresses(stun::attr::xor_relayed_address);
    const auto relayed =
        std::ranges::find_if(lent, [](const SocketAddr& addr) { return !addr.is_any(); });
    if (relayed == lent.end()) {
      return fail(ErrorKind::invalid_data, "relay server sent no relayed address");
    }
    relayed_ = *relayed;

    // Peers on the same server send from its own address.
    permitted_.insert(without_port(relayed_));
    const auto permitted = KIV_TRY(exchange(permission_request(), deadline));
    if (permitted.kind != stun::Kind::success) return fail(refusal("permission", permitted));

    refresher_ = KIV_TRY(os::Thread::start("kiv-turn", [this] { refresh_until_stopped(); }));
    return {};
  }

  std::vector<TransportAddr> addrs() const override { return {relay_url_of(relayed_)}; }

  std::optional<Route> route_to(const TransportAddr& addr) override {
    const auto* url = std::get_if<RelayUrl>(&addr);
    if (url == nullptr) return std::nullopt;
    const auto peer = relayed_addr_of(*url);
    if (!peer || peer->family() != relayed_.family() || *peer == relayed_) return std::nullopt;
    // The server sends from its own host, so a peer that names that host's loopback, or the
    // server's own port, would have it reach services that only the host itself may: a server on
    // a network allocates no such address. One on this machine's loopback allocates only those.
    if (*peer == server_.addr || (peer->is_loopback() && !relayed_.is_loopback())) {
      return std::nullopt;
    }
    bool is_new = false;
    {
      const std::lock_guard lock(mutex_);
      is_new = permitted_.insert(without_port(*peer)).second;
    }
    if (is_new) std::ignore = send_to_server(permission_request());
    return Route{this, relayed_, *peer};
  }

  TransportAddr addr_of(const Route& route) const override { return relay_url_of(route.remote); }

  os::FdRef fd() const override { return socket_.fd(); }

  void receive(const Deliver& deliver) override {
    std::array<char, 65'536> buffer;
    for (int reads = 0; reads < most_reads_at_once; ++reads) {
      const auto arrived = socket_.receive(buffer);
      if (!arrived) return;
      if (arrived->remote != server_.addr) continue;
      const auto message = stun::decode(arrived->bytes);
      if (!message) continue;
      if (message->method == stun::Method::data && message->kind == stun::Kind::indication) {
        const auto peer = message->find_address(stun::attr::xor_peer_address);
        const auto data = message->find(stun::attr::data);
        if (peer && data) deliver(Route{this, relayed_, *peer}, *data);
      } else if (message->kind == stun::Kind::failure && message->error_code() == 438) {
        // A stale nonce: the refresher tries again with the new one.
        if (const auto nonce = message->find(stun::attr::nonce)) {
          const std::lock_guard lock(mutex_);
          nonce_ = std::string(*nonce);
          retry_soon_ = true;
        }
      }
    }
  }

  void send(const Route& route, std::string_view datagrams, std::size_t size) override {
    for (std::size_t at = 0; at < datagrams.size(); at += size) {
      stun::Message indication{.method = stun::Method::send,
                               .kind = stun::Kind::indication,
                               .transaction = next_transaction()};
      indication.add_address(stun::attr::xor_peer_address, route.remote)
          .add(stun::attr::data, std::string(datagrams.substr(at, size)));
      std::ignore = send_bytes(stun::encode(indication));
    }
  }

 private:
  stun::Message request(stun::Method method) const {
    return {.method = method, .kind = stun::Kind::request, .transaction = stun::new_transaction()};
  }

  stun::Message allocation() const {
    return request(stun::Method::allocate)
        .add_u32(stun::attr::requested_transport, udp_transport)
        .add_u32(stun::attr::lifetime, lifetime_secs);
  }

  // Indications need no secrecy of their transaction: a counter saves a random draw per packet.
  stun::TransactionId next_transaction() {
    stun::TransactionId id{};
    const std::uint64_t count = ++sent_;
    for (int i = 0; i < 8; ++i) id[4 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    return id;
  }

  stun::Message& authed(stun::Message& message) const {
    const std::lock_guard lock(mutex_);
    message.add(stun::attr::username, server_.username)
        .add(stun::attr::realm, realm_)
        .add(stun::attr::nonce, nonce_);
    return message;
  }
  stun::Message authed(stun::Message&& message) const { return authed(message); }

  stun::Message permission_request() const {
    stun::Message message = request(stun::Method::create_permission);
    {
      const std::lock_guard lock(mutex_);
      for (const SocketAddr& addr : permitted_) {
        message.add_address(stun::attr::xor_peer_address, addr);
      }
    }
    return authed(std::move(message));
  }

  Result<> send_bytes(const std::string& bytes) const {
    return socket_.send(
        {SocketAddr::any(server_.addr.family()), server_.addr, 0, bytes, bytes.size()});
  }

  Result<> send_to_server(const stun::Message& message) const {
    if (realm_.empty()) return send_bytes(stun::encode(message));
    return send_bytes(stun::encode(message, ByteView(key_)));
  }

  // Before the loop runs, while nobody else reads the socket.
  Result<stun::Message> exchange(const stun::Message& message, os::Deadline deadline) {
    std::array<char, 4096> buffer;
    while (!deadline.passed()) {
      KIV_TRY(send_to_server(message));
      const os::Deadline retry = std::min(deadline, os::Deadline(retransmit_after));
      while (os::wait_readable(socket_.fd(), retry)) {
        const auto arrived = socket_.receive(buffer);
        if (!arrived || arrived->remote != server_.addr) continue;
        auto answer = stun::decode(arrived->bytes);
        if (answer && answer->transaction == message.transaction) return *std::move(answer);
      }
    }
    return fail(ErrorKind::timed_out, "the server did not answer");
  }

  static Error refusal(std::string_view what, const stun::Message& answer) {
    return {ErrorKind::permission_denied,
            fmt::format("refused the {} ({})", what, answer.error_code().value_or(0))};
  }

  void refresh_until_stopped() {
    while (true) {
      const os::Deadline next = os::Deadline(refresh_every);
      while (!next.passed()) {
        if (!stop_.sleep(os::Deadline(1s))) return;
        const std::lock_guard lock(mutex_);
        if (std::exchange(retry_soon_, false)) break;
      }
      std::ignore = send_to_server(
          authed(request(stun::Method::refresh).add_u32(stun::attr::lifetime, lifetime_secs)));
      std::ignore = send_to_server(permission_request());
    }
  }

  UdpSocket socket_;
  const TurnServer server_;
  ByteArray<16> key_{};
  std::string realm_;
  SocketAddr relayed_;
  std::atomic<std::uint64_t> sent_ = 0;

  mutable std::mutex mutex_;
  std::string nonce_;
  std::set<SocketAddr> permitted_;
  bool retry_soon_ = false;

  os::StopFlag stop_;
  os::Thread refresher_;
};

}  // namespace

Result<TurnServer> turn_server_at(std::string_view url, std::string username,
                                  std::string password) {
  const auto invalid = [&] {
    return fail(ErrorKind::invalid_input, "relay server {:?} is not turn:HOST:PORT", url);
  };
  if (!url.starts_with(turn_scheme)) return invalid();
  auto addr = find_udp_server(url.substr(turn_scheme.size()));
  if (!addr && addr.error().kind == ErrorKind::invalid_input) return invalid();
  if (!addr) return fail(ErrorKind::not_found, "relay server {:?} cannot be found", url);
  return TurnServer{*addr, std::move(username), std::move(password)};
}

std::optional<SocketAddr> relayed_addr_of(const RelayUrl& url) {
  if (!url.text.starts_with(turn_scheme)) return std::nullopt;
  auto addr = SocketAddr::parse(std::string_view(url.text).substr(turn_scheme.size()));
  // A peer names it, in its record or over a connection: a server allocates no such address, nor
  // one that means something only on one link.
  if (!addr || !names_one_host(*addr) || addr->is_link_local()) return std::nullopt;
  if (addr->family() == os::IpFamily::v4 && (ntohl(addr->ipv4().s_addr) >> 16) == 0xa9fe) {
    return std::nullopt;
  }
  return *addr;
}

RelayUrl relay_url_of(const SocketAddr& relayed) {
  return {std::string(turn_scheme) + relayed.text()};
}

Result<std::shared_ptr<DatagramPath>> allocate_turn(const TurnServer& server,
                                                    os::Deadline deadline) {
  auto socket =
      KIV_TRY(UdpSocket::bind(SocketAddr::any(server.addr.family()), UdpSocket::Port::exclusive));
  // All the peers' traffic comes through this one socket.
  std::ignore = os::set_option(socket.fd(), SOL_SOCKET, SO_RCVBUF, socket_buffer_bytes);
  std::ignore = os::set_option(socket.fd(), SOL_SOCKET, SO_SNDBUF, socket_buffer_bytes);
  auto path = std::make_shared<TurnPath>(std::move(socket), server);
  const auto allocated = path->allocate(deadline);
  if (!allocated) {
    return fail(with_context("relay server " + server.addr.text(), allocated.error()));
  }
  return std::shared_ptr<DatagramPath>(std::move(path));
}

}  // namespace kiv::transport
