#include "base/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/os/socket_owner.h"
#include "base/os/this_process.h"
#include "base/os/thread.h"
#include "base/text/ascii.h"

namespace kiv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

constexpr std::size_t request_body_limit = 64 * 1024;
// An accept that fails (out of descriptors, say) is tried again only after this, so that a
// lasting failure does not spin a core.
constexpr auto accept_pause = 100ms;

std::optional<std::uint64_t> declared_length(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!text::equals_ignoring_ascii_case(name, "content-length")) continue;
    std::uint64_t length = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<unsigned>(c - '0');
    }
    return length;
  }
  return std::nullopt;
}

using Clock = std::chrono::steady_clock;

// A connected socket as the HTTP reader and writer see it. A read or write that waits longer than
// the idle bound for the peer fails with a time-out, which ends the connection; without a bound
// it waits until the peer acts or the socket is shut down. A read also fails once the deadline
// has passed, however often the peer has sent something meanwhile. `stalled` hears when a write
// begins and ends waiting for the peer to take more.
class Connection {
 public:
  Connection(int fd, std::chrono::milliseconds idle, std::function<void(bool)> stalled)
      : fd_(fd), idle_(idle), stalled_(std::move(stalled)) {}

  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& failed) {
    failed = {};
    iovec parts[max_parts];
    const int count = fill(parts, buffers);
    if (count == 0) return 0;
    while (true) {
      if (deadline_ && Clock::now() >= *deadline_) {
        failed = asio::error::timed_out;
        return 0;
      }
      const ssize_t got = ::readv(fd_, parts, count);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) {
        failed = asio::error::eof;
        return 0;
      }
      if (!retry(POLLIN, failed, deadline_)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code failed;
    const std::size_t got = read_some(buffers, failed);
    if (failed) throw beast::system_error(failed);
    return got;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& failed) {
    failed = {};
    iovec parts[max_parts];
    const int count = fill(parts, buffers);
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    while (true) {
      const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      const bool waits = errno == EAGAIN || errno == EWOULDBLOCK;
      if (waits) stalled_(true);
      const bool again = retry(POLLOUT, failed, std::nullopt);
      if (waits) stalled_(false);
      if (!again) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code failed;
    const std::size_t sent = write_some(buffers, failed);
    if (failed) throw beast::system_error(failed);
    return sent;
  }

 private:
  static constexpr int max_parts = 16;

  template <class Buffers>
  static int fill(iovec (&parts)[max_parts], const Buffers& buffers) {
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < max_parts; ++it) {
      auto piece = *it;
      if (piece.size() == 0) continue;
      parts[count++] = {const_cast<void*>(static_cast<const void*>(piece.data())), piece.size()};
    }
    return count;
  }

  // Whether to try again: after an interruption, or once the socket is ready.
  bool retry(short events, beast::error_code& failed,
             std::optional<Clock::time_point> deadline) const {
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failed = beast::error_code(errno, beast::system_category());
      return false;
    }
    pollfd watched{.fd = fd_, .events = events, .revents = 0};
    const int ready = ::poll(&watched, 1, poll_timeout(deadline));
    if (ready > 0 || (ready < 0 && errno == EINTR)) return true;
    failed = ready == 0 ? beast::error_code(asio::error::timed_out)
                        : beast::error_code(errno, beast::system_category());
    return false;
  }

  // In milliseconds, -1 for none: the idle bound, or less where the deadline comes first.
  int poll_timeout(std::optional<Clock::time_point> deadline) const {
    std::optional<std::chrono::milliseconds> wait;
    if (idle_.count() > 0) wait = idle_;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      wait = std::max(std::min(wait.value_or(left), left), std::chrono::milliseconds(0));
    }
    return wait ? static_cast<int>(wait->count()) : -1;
  }

  int fd_;
  std::chrono::milliseconds idle_;
  std::function<void(bool)> stalled_;
  std::optional<Clock::time_point> deadline_;
};

// The peer's address without its port, so that connections from one host count together.
std::string peer_address(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text,
                sizeof text);
  }
  return text;
}

template <class Message>
bool fill_head(Message& message, const Response& response, unsigned version, bool keep_alive) {
  message.version(version);
  message.result(response.status);
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  message.keep_alive(keep_alive);
  return true;
}

bool write_complete(Connection& socket, const Response& response, const std::string& body,
                    unsigned version, bool keep_alive) {
  beast::error_code failed;
  if (response.head) {
    bhttp::response<bhttp::empty_body> message;
    fill_head(message, response, version, keep_alive);
    bhttp::response_serializer<bhttp::empty_body> writer{message};
    writer.split(true);
    bhttp::write_header(socket, writer, failed);
    return !failed;
  }
  bhttp::response<bhttp::string_body> message;
  fill_head(message, response, version, keep_alive);
  message.body() = body;
  if (!declared_length(response.headers)) message.content_length(body.size());
  bhttp::write(socket, message, failed);
  return !failed;
}

// False when the connection must end: the client went away, or the source broke off.
bool write_streamed(Connection& socket, const Response& response, const BodySource& source,
                    unsigned version, bool keep_alive) {
  const auto length = declared_length(response.headers);
  bhttp::response<bhttp::buffer_body> message;
  fill_head(message, response, version, keep_alive);
  if (!length) message.chunked(true);
  message.body().data = nullptr;
  message.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> writer{message};
  beast::error_code failed;
  bhttp::write_header(socket, writer, failed);
  if (failed) return false;
  std::uint64_t sent = 0;
  while (true) {
    auto piece = source();
    if (!piece) return false;
    if (!*piece) break;
    if ((*piece)->empty()) continue;
    sent += (*piece)->size();
    if (length && sent > *length) return false;
    message.body().data = (*piece)->data();
    message.body().size = (*piece)->size();
    message.body().more = true;
    bhttp::write(socket, writer, failed);
    if (failed == bhttp::error::need_buffer) failed = {};
    if (failed) return false;
  }
  if (length && sent != *length) return false;
  message.body().data = nullptr;
  message.body().size = 0;
  message.body().more = false;
  bhttp::write(socket, writer, failed);
  return !failed;
}

bool write_response(Connection& socket, const Response& response, unsigned version,
                    bool keep_alive) {
  if (const auto* body = std::get_if<std::string>(&response.body)) {
    return write_complete(socket, response, *body, version, keep_alive);
  }
  if (response.head) return write_complete(socket, response, {}, version, keep_alive);
  return write_streamed(socket, response, std::get<BodySource>(response.body), version, keep_alive);
}

// Why the connection is not to be answered: its other end is another account's, or nobody's
// that can be told. None when it is this account's or root's.
std::optional<std::string> refusal_of_account(int connection) {
  const auto owner = os::peer_socket_owner(connection);
  if (!owner) {
    return fmt::format("ACCOUNT_REFUSED: cannot tell which account holds this connection: {}\n",
                       owner.error());
  }
  if (!*owner) return "ACCOUNT_REFUSED: no process holds the other end of this connection\n";
  if (!os::is_own_or_root(**owner)) {
    return "ACCOUNT_REFUSED: this server answers only the account that runs it, and root\n";
  }
  return std::nullopt;
}

// Answers a connection that is refused before anything of it is read, and closes it: the answer
// is small enough for the fresh socket's buffer, so writing it never waits. It is the whole of
// what the server says to a connection of another account, whatever it asks.
void refuse_unread(os::Fd connection, const std::string& reason) {
  const std::string answer = fmt::format(
      "HTTP/1.1 403 Forbidden\r\ncontent-type: text/plain; charset=utf-8\r\n"
      "content-length: {}\r\nconnection: close\r\n\r\n{}",
      reason.size(), reason);
  std::ignore = ::send(connection.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(connection.get(), SHUT_WR);
}

Request request_of(const bhttp::request<bhttp::string_body>& message) {
  Request request{.method = std::string(message.method_string()),
                  .target = std::string(message.target()),
                  .version = message.version()};
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

}  // namespace

class Server::Shared : public std::enable_shared_from_this<Server::Shared> {
 public:
  Shared(Handler handler, ServerOptions options)
      : handler_(std::move(handler)), options_(std::move(options)) {}

  // Takes one connection on the process's waiting thread, which calls again while more wait. The
  // listener does not block.
  os::Duration accept_one(int listener) {
    if (stopped_) return accept_pause;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int accepted =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (accepted >= 0) {
      os::Fd connection(accepted);
      // Asked at once, while the client surely holds its end, and before the connection takes a
      // place: another account's, however many and however idle, never keeps out the owner's.
      if (options_.own_account_only) {
        if (const auto refusal = refusal_of_account(accepted)) {
          refuse_unread(std::move(connection), *refusal);
          return {};
        }
      }
      hand_over(std::move(connection), peer_address(peer));
      return {};
    }
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return {};
    return accept_pause;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const int listener : listeners_) ::shutdown(listener, SHUT_RDWR);
    for (const auto& [connection, open] : connections_) ::shutdown(connection, SHUT_RDWR);
  }

  void add_listener(int fd) { listeners_.insert(fd); }

 private:
  struct Open {
    std::string peer;
    // Since when it has waited for its request, or since its answer began.
    Clock::time_point since = Clock::now();
    // Whether it waits for its peer: to send the request, or to take more of the answer.
    bool on_peer = true;
  };

  void hand_over(os::Fd connection, std::string peer) {
    const int fd = connection.get();
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || !admits(peer)) return;
      connections_.emplace(fd, Open{.peer = std::move(peer)});
    }
    // Each connection keeps the server's state alive until it has ended, also after stop().
    auto started = os::start_detached(
        options_.name + "-conn",
        [self = shared_from_this(), connection = std::move(connection)]() mutable {
          self->serve(std::move(connection));
        });
    if (!started) forget(fd);
  }

  // Under the lock. A client turned away may try again later. Room is made by cutting, of the
  // connections that wait for their peers, the one whose request or answer has taken longest, so
  // that clients that dawdle, sending or reading, cannot keep out those that ask at once.
  bool admits(const std::string& peer) {
    if (options_.max_per_address > 0) {
      const auto same = std::ranges::count_if(
          connections_, [&](const auto& entry) { return entry.second.peer == peer; });
      if (static_cast<std::size_t>(same) >= options_.max_per_address) return false;
    }
    if (options_.max_connections == 0 || connections_.size() < options_.max_connections) {
      return true;
    }
    auto longest = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (!it->second.on_peer) continue;
      if (longest == connections_.end() || it->second.since < longest->second.since) longest = it;
    }
    if (longest == connections_.end()) return false;
    // Its thread sees the end of its stream and closes it; the number stays its own until then.
    ::shutdown(longest->first, SHUT_RDWR);
    connections_.erase(longest);
    return true;
  }

  // A new phase, the request's or the answer's, starts its clock; a stall in writing does not.
  void set_phase(int fd, bool on_peer, bool starts) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    found->second.on_peer = on_peer;
    if (starts) found->second.since = Clock::now();
  }

  void forget(int fd) {
    std::lock_guard lock(mutex_);
    connections_.erase(fd);
  }

  void serve(os::Fd connection) {
    const int fd = connection.get();
    // Non-blocking, so that a bound can end every wait.
    if (options_.idle_timeout.count() > 0 || options_.request_timeout.count() > 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    Connection socket(fd, options_.idle_timeout,
                      [this, fd](bool stalled) { set_phase(fd, stalled, false); });
    exchange(fd, socket);
    // Forgotten before it is closed, so that stop() never touches a number that has been reused.
    forget(fd);
    ::shutdown(fd, SHUT_RDWR);
  }

  void exchange(int fd, Connection& socket) {
    beast::flat_buffer buffer;
    for (bool first = true; !stopped_; first = false) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(request_body_limit);
      if (!first) set_phase(fd, true, true);
      if (options_.request_timeout.count() > 0) {
        socket.set_deadline(Clock::now() + options_.request_timeout);
      }
      beast::error_code failed;
      bhttp::read(socket, buffer, parser, failed);
      if (failed) return;
      socket.set_deadline(std::nullopt);
      set_phase(fd, false, true);
      const auto& message = parser.get();
      const Request request = request_of(message);
      const bool keep_alive = message.keep_alive() && !stopped_;
      const Response response = answer(request);
      if (!write_response(socket, response, request.version, keep_alive)) return;
      if (!keep_alive) return;
    }
  }

  Response answer(const Request& request) const {
    if (options_.loopback_hosts_only) {
      for (const auto& [name, host] : request.headers) {
        if (!text::equals_ignoring_ascii_case(name, "host") || is_loopback_host(host)) continue;
        return text_response(403, fmt::format("HOST_REFUSED: {} is not a loopback name\n", host),
                             request.method == "HEAD");
      }
    }
    return handler_(request);
  }

  const Handler handler_;
  const ServerOptions options_;
  std::atomic<bool> stopped_ = false;
  std::mutex mutex_;
  std::set<int> listeners_;
  std::map<int, Open> connections_;
};

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

Result<Listener> Listener::bind(std::string_view address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  const std::string literal(address);
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      ::inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  } else {
    return fail(ErrorKind::invalid_input, "not an IP address: {}", address);
  }
  os::Fd fd = KIV_TRY(os::owned(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  const int on = 1;
  KIV_TRY(os::checked(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on)));
  if (family == AF_INET6) {
    KIV_TRY(os::checked(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on)));
  }
  KIV_TRY(os::checked(::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), size)));
  KIV_TRY(os::checked(::listen(fd.get(), SOMAXCONN)));
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  KIV_TRY(os::checked(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size)));
  const std::uint16_t bound_port = family == AF_INET
                                       ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return Listener(std::move(fd), bound_port);
}

Result<std::unique_ptr<Server>> Server::start(std::vector<Listener> listeners, Handler handler,
                                              const ServerOptions& options) {
  if (listeners.empty()) return fail(ErrorKind::invalid_input, "a server needs a listener");
  std::unique_ptr<Server> server(new Server);
  server->port_ = listeners.front().port();
  server->shared_ = std::make_shared<Shared>(std::move(handler), options);
  for (Listener& listener : listeners) {
    os::Fd& fd = server->listeners_.emplace_back(std::move(listener).release());
    KIV_TRY(os::set_nonblocking(fd));
    server->shared_->add_listener(fd.get());
    server->accepting_.push_back(KIV_TRY(os::ReadableWatch::start(
        fd, [shared = server->shared_, fd = fd.get()] { return shared->accept_one(fd); })));
  }
  return server;
}

Server::~Server() { stop(); }

void Server::stop() {
  if (!shared_) return;
  accepting_.clear();
  shared_->stop();
  listeners_.clear();
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    name = name.substr(1, close - 1);
    return name == "::1" || text::equals_ignoring_ascii_case(name, "::ffff:127.0.0.1");
  }
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  const std::string lower = text::ascii_lower(name);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(name).c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

Response text_response(std::uint16_t status, std::string text, bool head) {
  Response response{.status = status,
                    .headers = {{"content-type", "text/plain; charset=utf-8"},
                                {"content-length", fmt::to_string(text.size())}},
                    .head = head};
  response.body = std::move(text);
  return response;
}

}  // namespace kiv::http
