#include "link/transport/path/turn_path.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "base/os/fd.h"
#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/socket.h"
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
// A refresh that goes unanswered this long means that the server has gone, or no longer hears this
// end where it did.
constexpr os::Duration answer_time = 5s;
// A refresh, or a connection's traffic through the path, that goes unanswered this long puts the
// allocation in doubt.
constexpr os::Duration doubt_after = 1s;
constexpr os::Duration allocate_time = 3s;
// Between tries to allocate, doubled after each that the server refuses.
constexpr os::Duration first_backoff = 1s;
constexpr os::Duration longest_backoff = 16s;
// Between tries that the server did not answer, which are not doubled: the last request of a try
// goes half a second before its end, so the server hears from this end every second while it is
// silent. A request is one small datagram, and a path that has come back is used again within
// that time, whatever the length of the outage.
constexpr os::Duration silent_backoff = 500ms;
// A server that has been told to free an allocation goes on refusing another from the same
// socket for a moment (about a second).
constexpr os::Duration freeing_pause = 200ms;
constexpr int most_reads_at_once = 16;
constexpr std::string_view unanswered_refresh = "the server did not answer a refresh";
// The system cuts it down to its own limit.
constexpr int socket_buffer_bytes = 4 << 20;

// Permissions are per address, whatever the port.
SocketAddr without_port(const SocketAddr& addr) { return addr.with_port(0); }

Result<> watch_readable(os::FdRef set, os::FdRef socket) {
  epoll_event readable{.events = EPOLLIN, .data = {.fd = socket.get()}};
  return os::checked(::epoll_ctl(set.get(), EPOLL_CTL_ADD, socket.get(), &readable));
}

// All the peers' traffic comes through one socket.
void size_buffers(const UdpSocket& socket) {
  std::ignore = os::set_option(socket.fd(), SOL_SOCKET, SO_RCVBUF, socket_buffer_bytes);
  std::ignore = os::set_option(socket.fd(), SOL_SOCKET, SO_SNDBUF, socket_buffer_bytes);
}

class TurnPath final : public TurnRelay {
 public:
  TurnPath(UdpSocket socket, os::Fd watch, TurnServer server, std::string url, ServerFound found,
           LentChanged changed)
      : socket_(std::move(socket)),
        watch_(std::move(watch)),
        server_(std::move(server)),
        url_(std::move(url)),
        found_(std::move(found)),
        changed_(std::move(changed)),
        server_addr_(server_.addr) {}

  ~TurnPath() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      if (lookup_) lookup_->give_up();
    }
    change_.notify_all();
    keeper_.join();
    // The server frees the address at once instead of when its lifetime ends.
    if (allocated()) std::ignore = send_to_server(authed(refresh(0)));
  }

  // A first try here reads the socket itself: the loop that reads it later has not begun.
  // Without one, the keeper makes it at once. Fails only when the keeper cannot be started;
  // `failure` tells how that try went.
  Result<> start(std::optional<os::Deadline> first_try) {
    if (!server_addr()) {
      note_failure({ErrorKind::not_found, "its host is being looked up"});
    } else if (!first_try) {
      note_failure({ErrorKind::timed_out, "the server is being asked for one"});
    } else {
      tried_first_ = true;
      if (const auto made = allocate(*first_try, Reading::itself); !made) {
        note_failure(made.error());
      }
    }
    keeper_ = KIV_TRY(os::Thread::start("kiv-turn", [this] { keep_until_stopped(); }));
    return {};
  }

  std::optional<Error> failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
  }

  RelayState state() const override {
    const std::lock_guard lock(mutex_);
    RelayState state{.server = url_};
    if (relayed_) state.allocation = relay_url_of(*relayed_);
    if (relayed_) state.doubt = doubt_;
    if (failure_) state.failure = failure_->text;
    return state;
  }

  std::vector<TransportAddr> addrs() const override {
    const std::lock_guard lock(mutex_);
    if (!relayed_) return {};
    return {relay_url_of(*relayed_)};
  }

  std::optional<Route> route_to(const TransportAddr& addr) override {
    const auto* url = std::get_if<RelayUrl>(&addr);
    if (url == nullptr) return std::nullopt;
    const auto peer = relayed_addr_of(*url);
    if (!peer) return std::nullopt;
    bool is_new = false;
    SocketAddr relayed;
    {
      const std::lock_guard lock(mutex_);
      if (!relayed_ || peer->family() != relayed_->family() || *peer == *relayed_) {
        return std::nullopt;
      }
      relayed = *relayed_;
      // The server sends from its own host, so a peer that names that host's loopback, or the
      // server's own port, would have it reach services that only the host itself may: a server
      // on a network allocates no such address. One on this machine's loopback allocates only
      // those.
      if (*peer == server_addr_ || (peer->is_loopback() && !relayed.is_loopback())) {
        return std::nullopt;
      }
      is_new = permitted_.insert(without_port(*peer)).second;
    }
    if (is_new) std::ignore = send_to_server(permission_request());
    return Route{this, relayed, *peer};
  }

  TransportAddr addr_of(const Route& route) const override { return relay_url_of(route.remote); }

  os::FdRef fd() const override { return watch_ ? os::FdRef(watch_) : socket_.fd(); }

  void receive(const Deliver& deliver) override {
    std::array<char, 65'536> buffer;
    const auto server = server_addr();
    for (int reads = 0; reads < most_reads_at_once; ++reads) {
      const auto arrived = socket_.receive(buffer);
      if (!arrived) return;
      if (arrived->remote != server) continue;
      auto message = stun::decode(arrived->bytes);
      if (!message) continue;
      if (message->method == stun::Method::data && message->kind == stun::Kind::indication) {
        const auto peer = message->find_address(stun::attr::xor_peer_address);
        const auto data = message->find(stun::attr::data);
        const auto relayed = relayed_addr();
        if (peer && data && relayed) deliver(Route{this, *relayed, *peer}, *data);
      } else {
        take_answer(*std::move(message));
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

  os::Instant check() override {
    const os::Instant asked = os::now();
    const std::lock_guard lock(mutex_);
    if (relayed_) ask_soon(asked);
    return asked;
  }

  RelayState checked_state(os::Instant asked, os::Deadline deadline) override {
    {
      std::unique_lock lock(mutex_);
      const bool settled = change_.wait_until(
          lock, deadline.at(), [&] { return stopping_ || !relayed_ || confirmed_at_ >= asked; });
      if (!settled && doubt_.empty()) doubt_ = std::string(unanswered_refresh);
    }
    return state();
  }

  // The server may have lost the allocation, and so what it relayed: the keeper asks it now.
  void went_unanswered(const Route& /*route*/) override {
    const std::lock_guard lock(mutex_);
    if (!relayed_) return;
    if (doubt_.empty()) doubt_ = "what was sent through it went unanswered";
    ask_soon(os::now());
  }

 private:
  // Who reads the server's answers: the path itself, before the loop runs, or the loop, which
  // hands them over in `take_answer`.
  enum class Reading { itself, by_loop };

  // Has the keeper refresh the allocation at once. With the lock held.
  void ask_soon(os::Instant asked) {
    check_soon_ = true;
    check_asked_at_ = asked;
    change_.notify_all();
  }

  stun::Message request(stun::Method method) const {
    return {.method = method, .kind = stun::Kind::request, .transaction = stun::new_transaction()};
  }

  stun::Message allocation() const {
    return request(stun::Method::allocate)
        .add_u32(stun::attr::requested_transport, udp_transport)
        .add_u32(stun::attr::lifetime, lifetime_secs);
  }

  stun::Message refresh(std::uint32_t lifetime) const {
    return request(stun::Method::refresh).add_u32(stun::attr::lifetime, lifetime);
  }

  bool allocated() const {
    const std::lock_guard lock(mutex_);
    return relayed_.has_value();
  }

  std::optional<SocketAddr> relayed_addr() const {
    const std::lock_guard lock(mutex_);
    return relayed_;
  }

  // The address that this socket was last lent, even once it is lost.
  std::optional<SocketAddr> last_relayed() const {
    const std::lock_guard lock(mutex_);
    return last_relayed_;
  }

  std::optional<SocketAddr> server_addr() const {
    const std::lock_guard lock(mutex_);
    return server_addr_;
  }

  // The server's host, found once. The socket was made for IPv4 before anything was known of the
  // server: for a server of the other family another is made, and takes over the descriptor's
  // number in the set that the loop watches. A path that stops leaves its lookup to run on by
  // itself, since the resolver may hold it long.
  Result<> look_up_server() {
    const auto lookup = KIV_TRY(HostLookup::start(server_.host_port));
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return fail(ErrorKind::interrupted, "the path is stopping");
      lookup_ = lookup;
    }
    const auto ended = lookup->wait();
    if (!ended) return fail(ErrorKind::interrupted, "the path is stopping");
    const Result<SocketAddr>& found = *ended;
    if (!found && found.error().kind == ErrorKind::timed_out) {
      return fail(ErrorKind::timed_out, "the look-up of its host got no answer in time");
    }
    if (!found) return fail(ErrorKind::not_found, "its host cannot be found");
    if (found->family() != socket_.local().family()) {
      const UdpSocket other =
          KIV_TRY(UdpSocket::bind(SocketAddr::any(found->family()), UdpSocket::Port::exclusive));
      size_buffers(other);
      KIV_TRY(os::checked(::dup3(other.fd().get(), socket_.fd().get(), O_CLOEXEC)));
      KIV_TRY(watch_readable(watch_, socket_.fd()));
    }
    {
      const std::lock_guard lock(mutex_);
      server_addr_ = *found;
    }
    if (found_) found_(*found);
    return {};
  }

  Result<> allocate(os::Deadline deadline, Reading reading) {
    // Once the server has named its realm, every request is signed; a nonce that it no longer
    // takes is answered with the next one.
    auto challenge =
        KIV_TRY(exchange(has_realm() ? authed(allocation())
                                     : request(stun::Method::allocate)
                                           .add_u32(stun::attr::requested_transport, udp_transport),
                         deadline, reading));
    if (challenge.kind == stun::Kind::failure &&
        (challenge.error_code() == 401 || challenge.error_code() == 438)) {
      KIV_TRY(learn_realm(challenge));
      challenge = KIV_TRY(exchange(authed(allocation()), deadline, reading));
    }
    // The server still holds an allocation for this socket: the one that was lost while the
    // server could not be heard, or one whose answer never came.
    if (challenge.kind == stun::Kind::failure && challenge.error_code() == 437) {
      if (KIV_TRY(take_back(deadline, reading))) return {};
      challenge = KIV_TRY(allocate_anew(deadline, reading));
    }
    // A server that lends only IPv6 addresses refuses the IPv4 one that a request asks for unless
    // it names a family. Asking for IPv4 first keeps the peers that reach a server over either
    // family on addresses of one.
    if (challenge.kind == stun::Kind::failure && challenge.error_code() == 440) {
      stun::Message ipv6 = allocation().add_u32(stun::attr::requested_address_family, ipv6_family);
      challenge = KIV_TRY(exchange(has_realm() ? authed(ipv6) : ipv6, deadline, reading));
    }
    if (challenge.kind != stun::Kind::success) return fail(refusal("allocation", challenge));
    // A server may put an unspecified address of the other family before the one that it lends.
    const auto lent = challenge.find_addresses(stun::attr::xor_relayed_address);
    const auto relayed =
        std::ranges::find_if(lent, [](const SocketAddr& addr) { return !addr.is_any(); });
    if (relayed == lent.end()) {
      return fail(ErrorKind::invalid_data, "relay server sent no relayed address");
    }
    return lend(*relayed, deadline, reading);
  }

  // Where this socket was lent an address before, the server that still holds an allocation for
  // it holds that one: a refresh takes it back, and the peers that know the address reach this
  // end there again. False where there is none to take back, or the server refuses.
  Result<bool> take_back(os::Deadline deadline, Reading reading) {
    const auto last = last_relayed();
    if (!last) return false;
    const auto answer = KIV_TRY(signed_exchange(refresh(lifetime_secs), deadline, reading));
    if (answer.kind != stun::Kind::success) return false;
    KIV_TRY(lend(*last, deadline, reading));
    return true;
  }

  // Has the server free the allocation that it holds for this socket, and asks for a new one
  // until it has.
  Result<stun::Message> allocate_anew(os::Deadline deadline, Reading reading) {
    std::ignore = signed_exchange(refresh(0), deadline, reading);
    while (true) {
      auto answer = KIV_TRY(signed_exchange(allocation(), deadline, reading));
      if (answer.kind != stun::Kind::failure || answer.error_code() != 437) return answer;
      if (!pause_within(freeing_pause, deadline)) return answer;
    }
  }

  // The address is this end's once the server lets the peers send to it. Peers on the same server
  // send from its own address.
  Result<> lend(const SocketAddr& relayed, os::Deadline deadline, Reading reading) {
    {
      const std::lock_guard lock(mutex_);
      permitted_.insert(without_port(relayed));
    }
    const auto permitted = KIV_TRY(exchange(permission_request(), deadline, reading));
    if (permitted.kind != stun::Kind::success) return fail(refusal("permission", permitted));
    const std::lock_guard lock(mutex_);
    relayed_ = relayed;
    last_relayed_ = relayed;
    failure_.reset();
    doubt_.clear();
    return {};
  }

  // A signed request, asked again with the next nonce where the server no longer takes this one, or
  // with those of a fresh challenge where it asks anew, as it does for a refresh of an allocation
  // that this socket was given before this end knew of it.
  Result<stun::Message> signed_exchange(stun::Message message, os::Deadline deadline,
                                        Reading reading) {
    auto answer = KIV_TRY(exchange(authed(stun::Message(message)), deadline, reading));
    if (answer.kind != stun::Kind::failure ||
        (answer.error_code() != 438 && answer.error_code() != 401)) {
      return answer;
    }
    KIV_TRY(learn_realm(answer));
    message.transaction = stun::new_transaction();
    return exchange(authed(message), deadline, reading);
  }

  Result<> learn_realm(const stun::Message& challenge) {
    const auto realm = challenge.find(stun::attr::realm);
    const auto nonce = challenge.find(stun::attr::nonce);
    if (!realm || !nonce) return fail(ErrorKind::invalid_data, "relay server sent no realm");
    const std::lock_guard lock(mutex_);
    realm_ = std::string(*realm);
    nonce_ = std::string(*nonce);
    key_ = stun::long_term_key(server_.username, realm_, server_.password);
    return {};
  }

  bool has_realm() const {
    const std::lock_guard lock(mutex_);
    return !realm_.empty();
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
    const auto server = server_addr();
    if (!server) return fail(ErrorKind::not_found, "its host has not been found");
    return socket_.send({SocketAddr::any(server->family()), *server, 0, bytes, bytes.size()});
  }

  Result<> send_to_server(const stun::Message& message) const {
    std::optional<ByteArray<16>> key;
    {
      const std::lock_guard lock(mutex_);
      if (!realm_.empty()) key = key_;
    }
    if (!key) return send_bytes(stun::encode(message));
    return send_bytes(stun::encode(message, ByteView(*key)));
  }

  Result<stun::Message> exchange(const stun::Message& message, os::Deadline deadline,
                                 Reading reading) {
    if (reading == Reading::itself) return exchange_itself(message, deadline);
    std::unique_lock lock(mutex_);
    awaited_ = message.transaction;
    answer_.reset();
    while (!deadline.passed() && !stopping_) {
      lock.unlock();
      KIV_TRY(send_to_server(message));
      lock.lock();
      const os::Deadline retry = std::min(deadline, os::Deadline(retransmit_after));
      if (change_.wait_until(lock, retry.at(), [&] { return answer_ || stopping_; }) && answer_) {
        awaited_.reset();
        return *std::exchange(answer_, std::nullopt);
      }
    }
    awaited_.reset();
    return fail(ErrorKind::timed_out, "the server did not answer");
  }

  Result<stun::Message> exchange_itself(const stun::Message& message, os::Deadline deadline) {
    std::array<char, 4096> buffer;
    while (!deadline.passed()) {
      KIV_TRY(send_to_server(message));
      const os::Deadline retry = std::min(deadline, os::Deadline(retransmit_after));
      while (os::wait_readable(socket_.fd(), retry)) {
        const auto arrived = socket_.receive(buffer);
        if (!arrived || arrived->remote != server_addr()) continue;
        auto answer = stun::decode(arrived->bytes);
        if (answer && answer->transaction == message.transaction) return *std::move(answer);
      }
    }
    return fail(ErrorKind::timed_out, "the server did not answer");
  }

  // On the loop's thread: an answer that the keeper waits for, or a refusal of a permission.
  void take_answer(stun::Message message) {
    const std::lock_guard lock(mutex_);
    if (awaited_ && message.transaction == *awaited_) {
      answer_ = std::move(message);
      change_.notify_all();
      return;
    }
    if (message.kind == stun::Kind::failure && message.error_code() == 438) {
      // A stale nonce: the keeper tries again with the new one.
      if (const auto nonce = message.find(stun::attr::nonce)) {
        nonce_ = std::string(*nonce);
        retry_soon_ = true;
        change_.notify_all();
      }
    }
  }

  static Error refusal(std::string_view what, const stun::Message& answer) {
    return {ErrorKind::permission_denied,
            fmt::format("refused the {} ({})", what, answer.error_code().value_or(0))};
  }

  void note_failure(const Error& error) {
    const std::lock_guard lock(mutex_);
    relayed_.reset();
    doubt_.clear();
    failure_ = error;
    change_.notify_all();
  }

  void note_doubt(std::string why) {
    const std::lock_guard lock(mutex_);
    if (relayed_) doubt_ = std::move(why);
  }

  // False once stopped, or where the pause would outlast the deadline.
  bool pause_within(os::Duration pause, os::Deadline deadline) {
    const os::Deadline until = std::min(deadline, os::Deadline(pause));
    std::unique_lock lock(mutex_);
    change_.wait_until(lock, until.at(), [&] { return stopping_; });
    return !stopping_ && !deadline.passed();
  }

  // False once stopped. A refresh that is due at once ends the pause early, if it may.
  bool pause(os::Duration pause, bool wake_on_retry) {
    std::unique_lock lock(mutex_);
    const os::Deadline until(pause);
    change_.wait_until(lock, until.at(), [&] {
      return stopping_ || (wake_on_retry && (retry_soon_ || check_soon_));
    });
    retry_soon_ = false;
    check_soon_ = false;
    return !stopping_;
  }

  void keep_until_stopped() {
    // The first try, or the lookup of a server named by its host, is made at once.
    os::Duration backoff = tried_first_ ? first_backoff : os::Duration{};
    while (true) {
      if (!allocated()) {
        if (!pause(backoff, false)) return;
        const auto made = find_and_allocate();
        if (!pause({}, false)) return;
        if (!made) {
          // Once for each cause, not for each try.
          if (failure() != made.error()) {
            os::report("NET_RELAY_FAIL: relay server {}: {} — trying again", url_, made.error());
          }
          note_failure(made.error());
          // A server that refuses at once is not asked again as fast as it answers.
          backoff = went_unheard(made.error())
                        ? silent_backoff
                        : std::clamp(2 * backoff, first_backoff, longest_backoff);
          continue;
        }
        backoff = first_backoff;
        os::report("NET_RELAY_ALLOCATED: relay server {} lent {}", url_,
                   relay_url_of(*relayed_addr()).text);
        if (changed_) changed_();
        continue;
      }
      if (!pause(refresh_every, true)) return;
      if (const auto kept = keep_allocation(); !kept) {
        if (!pause({}, false)) return;
        note_failure(kept.error());
        os::report("NET_RELAY_LOST: relay server {}: {} — allocating again", url_, kept.error());
        if (changed_) changed_();
        // At once: the server that answered the refresh is there.
        backoff = kept.error().kind == ErrorKind::timed_out ? first_backoff : os::Duration{};
      }
    }
  }

  // The server was asked, and did not answer: it may have gone, or the path to it.
  bool went_unheard(const Error& error) const {
    return error.kind == ErrorKind::timed_out && server_addr().has_value();
  }

  Result<> find_and_allocate() {
    if (!server_addr()) KIV_TRY(look_up_server());
    return allocate(os::Deadline(allocate_time), Reading::by_loop);
  }

  // The server's answer to a refresh. One that is slow to come puts the allocation in doubt.
  Result<stun::Message> refresh_answer(const stun::Message& message) {
    const os::Deadline deadline(answer_time);
    auto answer = exchange(message, os::Deadline(doubt_after), Reading::by_loop);
    if (answer || answer.error().kind != ErrorKind::timed_out) return answer;
    note_doubt(std::string(unanswered_refresh));
    return exchange(message, deadline, Reading::by_loop);
  }

  // A refresh and the permissions, which fails when the allocation is gone.
  Result<> keep_allocation() {
    const os::Instant asked = os::now();
    auto answer = KIV_TRY(refresh_answer(authed(refresh(lifetime_secs))));
    // A nonce that has gone stale, or a server that no longer knows this end, asks again.
    if (answer.kind == stun::Kind::failure &&
        (answer.error_code() == 438 || answer.error_code() == 401)) {
      if (const auto nonce = answer.find(stun::attr::nonce)) {
        const std::lock_guard lock(mutex_);
        nonce_ = std::string(*nonce);
      }
      answer = KIV_TRY(refresh_answer(authed(refresh(lifetime_secs))));
    }
    if (answer.kind != stun::Kind::success) return fail(refusal("refresh", answer));
    std::ignore = send_to_server(permission_request());
    const std::lock_guard lock(mutex_);
    doubt_.clear();
    // This was the check, unless another was asked for while it went.
    if (check_asked_at_ <= asked) check_soon_ = false;
    confirmed_at_ = asked;
    change_.notify_all();
    return {};
  }

  UdpSocket socket_;  // Its local address is only of the family that it was first made for.
  // For a server named by its host, the set that holds the socket, which the loop watches instead.
  const os::Fd watch_;
  const TurnServer server_;
  const std::string url_;
  const ServerFound found_;
  const LentChanged changed_;
  std::atomic<std::uint64_t> sent_ = 0;

  mutable std::mutex mutex_;
  std::optional<SocketAddr> server_addr_;
  std::shared_ptr<HostLookup> lookup_;  // The last lookup of the server's host, if any.
  std::condition_variable change_;
  ByteArray<16> key_{};
  std::string realm_;
  std::string nonce_;
  std::optional<SocketAddr> relayed_;
  std::optional<SocketAddr> last_relayed_;
  std::optional<Error> failure_;
  std::string doubt_;             // Only while there is an allocation.
  os::Instant confirmed_at_{};    // When the last refresh that the server answered was asked for.
  os::Instant check_asked_at_{};  // When the last check was asked for.
  std::set<SocketAddr> permitted_;
  std::optional<stun::TransactionId> awaited_;
  std::optional<stun::Message> answer_;
  bool retry_soon_ = false;
  bool check_soon_ = false;  // A connection's traffic went unanswered: a refresh now.
  bool stopping_ = false;
  bool tried_first_ = false;  // Before the keeper began.

  os::Thread keeper_;
};

}  // namespace

namespace {

Result<std::shared_ptr<TurnPath>> open_turn(const TurnServer& server, std::string url,
                                            std::optional<os::Deadline> first_try,
                                            ServerFound found = {}, LentChanged changed = {}) {
  const os::IpFamily family = server.addr ? server.addr->family() : os::IpFamily::v4;
  auto socket = KIV_TRY(UdpSocket::bind(SocketAddr::any(family), UdpSocket::Port::exclusive));
  size_buffers(socket);
  os::Fd watch;
  if (!server.addr) {
    watch = KIV_TRY(os::owned(::epoll_create1(EPOLL_CLOEXEC)));
    KIV_TRY(watch_readable(watch, socket.fd()));
  }
  auto path = std::make_shared<TurnPath>(std::move(socket), std::move(watch), server,
                                         std::move(url), std::move(found), std::move(changed));
  KIV_TRY(path->start(first_try));
  return path;
}

}  // namespace

Result<std::shared_ptr<TurnRelay>> keep_turn(const TurnServer& server, std::string url,
                                             ServerFound found, LentChanged changed) {
  return std::shared_ptr<TurnRelay>(KIV_TRY(
      open_turn(server, std::move(url), std::nullopt, std::move(found), std::move(changed))));
}

Result<std::shared_ptr<DatagramPath>> allocate_turn(TurnServer server, os::Deadline deadline) {
  if (!server.addr) server.addr = KIV_TRY(find_udp_server(server.host_port));
  const std::string text = server.addr->text();
  auto path = KIV_TRY(open_turn(server, std::string(turn_scheme) + text, deadline));
  if (auto failed = path->failure()) return fail(with_context("relay server " + text, *failed));
  return std::shared_ptr<DatagramPath>(std::move(path));
}

}  // namespace kiv::transport
