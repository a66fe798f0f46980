// A small HTTP/1 server. It hands each request's target over as it came, adds no range, caching
// or compression of its own, and streams a body with back-pressure: a slow reader slows the source
// down instead of filling memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/os/fd.h"
#include "base/os/thread.h"
#include "base/os/when_readable.h"
#include "base/text/result.h"

namespace kiv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;     // As received: still percent-encoded, with its query.
  unsigned version = 11;  // 10 or 11.
  Headers headers;        // In the order received.

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Gives the body piece by piece: a piece, nothing once the body is complete, or an error that
// abandons the response. A body that ends before its content-length also abandons it: the client
// sees the connection end, never a short body taken for a whole one.
using BodySource = std::function<Result<std::optional<std::string>>()>;

struct Response {
  std::uint16_t status = 200;
  // Written as given. Without a content-length a streamed body is sent in chunks.
  Headers headers;
  std::variant<std::string, BodySource> body;

  // For HEAD: the headers of the answer that GET would get, its content-length kept, and no body.
  bool head = false;
};

// A bound TCP socket that accepts. The server takes its listeners ready-made, so that each user
// binds what it needs: loopback only, or every interface.
class Listener {
 public:
  // `address` is an IPv4 or IPv6 literal; port 0 takes any free one.
  static Result<Listener> bind(std::string_view address, std::uint16_t port);

  std::uint16_t port() const { return port_; }
  os::FdRef fd() const { return fd_; }
  os::Fd release() && { return std::move(fd_); }

 private:
  Listener(os::Fd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

  os::Fd fd_;
  std::uint16_t port_ = 0;
};

struct ServerOptions {
  std::string name = "http";  // Of its threads.
  // Refuse a request whose Host names neither a loopback name nor a loopback address, so that a
  // web page whose name was rebound to 127.0.0.1 cannot read what the server holds. A request
  // without a Host (HTTP/1.0) passes.
  bool loopback_hosts_only = false;
  // Answer a connection only when its other end is held by a process of this account or of root,
  // as the kernel tells: any account of the machine can reach the loopback. Any other connection
  // gets 403 and one line as soon as it is accepted, before anything of it is read, and is closed;
  // it never takes one of the places that `max_connections` counts.
  bool own_account_only = false;
  // For a server that any host can reach. A connection whose peer neither sends nor takes
  // anything for this long is closed; none when zero.
  std::chrono::milliseconds idle_timeout{0};
  // A request whose head and body have not all come this long after the server began to wait for
  // it ends its connection, however steadily its bytes trickle in; none when zero.
  std::chrono::milliseconds request_timeout{0};
  // At most this many open connections; none when zero. A connection beyond them takes the place
  // of the one whose request or answer has taken longest while it waits for its peer (to send the
  // request, or to take more of the answer), and is closed at once when none waits so.
  std::size_t max_connections = 0;
  // A connection beyond this many open ones from the same peer address is closed as soon as it is
  // accepted; none when zero.
  std::size_t max_per_address = 0;
};

using Handler = std::function<Response(const Request&)>;

// Serves every listener until stop(). Each connection gets a thread of its own, so a handler may
// block; one that waits on a slow client holds up nobody else.
class Server {
 public:
  static Result<std::unique_ptr<Server>> start(std::vector<Listener> listeners, Handler handler,
                                               const ServerOptions& options = {});
  ~Server();  // Stops.

  // The port of the first listener.
  std::uint16_t port() const { return port_; }

  // Closes the listeners and every open connection, and returns once no thread of the server
  // holds a listener any more, so that its port can be bound again at once.
  void stop();

  class Shared;

 private:
  Server() = default;

  std::shared_ptr<Shared> shared_;
  std::vector<os::Fd> listeners_;
  std::vector<os::ReadableWatch> accepting_;  // One for each listener.
  std::uint16_t port_ = 0;
};

// Whether a Host value ("localhost:5474", "127.0.0.1", "[::1]:80") names this machine's loopback.
bool is_loopback_host(std::string_view host);

// The text answer of the web server's own refusals.
Response text_response(std::uint16_t status, std::string text, bool head);

}  // namespace kiv::http
