// The daemon's web server on the loopback interface: this node's documentation, served entries,
// message and adapter pages, and, through the peer network, those of the other members of its
// subnets. It answers only the daemon's own account and root, and refuses a Host that is no
// loopback name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http/server.h"
#include "core/home/home.h"
#include "service/web/answers.h"

namespace kiv::web {

// What the browser asked of another node.
struct ProxyRequest {
  std::string path;  // The whole request path, as received.
  std::optional<std::string> query;
  std::optional<std::string> range;
  bool head = false;
};

// Fetches from another node. Without one, such a request answers 502.
using ProxyFetch = std::function<http::Response(const ProxyTarget&, const ProxyRequest&)>;

// Any local account can reach the loopback: a connection that neither asks nor reads for this
// long is closed, so is one whose request has not all come within the request bound, and one
// beyond this many open ones takes the place of the one that has waited longest for its request.
inline constexpr std::chrono::seconds local_idle_timeout{60};
inline constexpr std::chrono::seconds local_request_timeout{10};
inline constexpr std::size_t local_max_connections = 64;

struct LocalServerSetup {
  Home home;
  Path docs_root;
  std::string node_label;
  std::uint16_t port = 0;  // 0 takes any free one, the same on both loopbacks.
  ProxyFetch proxy;
  bool publish_port = false;  // In bound_docs_port(), for the docs_status request.
  std::chrono::milliseconds idle_timeout = local_idle_timeout;
  std::chrono::milliseconds request_timeout = local_request_timeout;
  std::size_t max_connections = local_max_connections;
};

class LocalServer {
 public:
  static Result<std::unique_ptr<LocalServer>> start(LocalServerSetup setup);
  ~LocalServer();

  std::uint16_t port() const { return server_->port(); }

 private:
  LocalServer(std::unique_ptr<http::Server> server, bool published)
      : server_(std::move(server)), published_(published) {}

  std::unique_ptr<http::Server> server_;
  bool published_ = false;
};

// Answers one request; what the server runs for each.
http::Response answer_request(const LocalServerSetup& setup, const http::Request& request);

// A redirect of another node names a place under that node's prefix here.
void relabel_location(http::Response& response, std::string_view label);

// The path's first segment replaced by the label, lowered and encoded: "/Alpha/f/x" under "Beta"
// gives "/beta/f/x". A path of slashes alone stays as it is.
std::string under_node_prefix(std::string_view path, std::string_view label);

}  // namespace kiv::web
