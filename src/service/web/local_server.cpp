/*
 * Answers HTTP requests on the loopback addresses, either from this node's own pages or through a
 * proxy function for other nodes. LocalServer::start binds the listeners, shares the setup as a
 * const object with the request handler and, if asked, publishes the port it got. Each request
 * goes through answer_request, which splits the target, resolves the path, and then either
 * materializes the local result or calls the proxy and rewrites its redirects. The destructor
 * stops the server before it clears the published port.
 */
#include "service/web/local_server.h"

#include <vector>

#include "base/text/ascii.h"
#include "service/web/file_answers.h"
#include "service/web/routing.h"
#include "service/web/serve_control.h"
#include "service/web/served_names.h"

namespace kiv::web {
namespace {

// A value with control bytes or bytes beyond ASCII counts as no Range at all, so the request gets
// the whole file rather than an error. A tab is kept.
std::optional<std::string> kept_range(const http::Request& request) {
  const auto range = request.header("range");
  if (!range) return std::nullopt;
  for (const char c : *range) {
    if ((c < 32 || c > 126) && c != '\t') return std::nullopt;
  }
  return std::string(*range);
}

// The content-length is written by hand and must stay equal to the body: "GET only" and its
// newline are 9 bytes.
http::Response method_not_allowed() {
  return http::Response{.status = 405,
                        .headers = {{"allow", "GET, HEAD"}, {"content-length", "9"}},
                        .body = std::string("GET only\n")};
}

// The port on both loopbacks, or on 127.0.0.1 alone where this machine has no IPv6. Where another
// process holds it on ::1 the start fails, as where one holds it on 127.0.0.1: a browser or a
// tool that asks for localhost tries ::1 first, and would ask whoever holds it, of any account,
// for the owner's pages and take its answers for them. Any free port (0) is chosen again.
Result<std::vector<http::Listener>> bind_loopbacks(std::uint16_t port) {
  constexpr int tries_of_any_port = 8;
  for (int tried = 1;; ++tried) {
    std::vector<http::Listener> listeners;
    listeners.push_back(KIV_TRY(http::Listener::bind("127.0.0.1", port)));
    // Binds the port that the first listener really got, not `port`, which may be 0 and would give
    // the two loopbacks different ports.
    auto v6 = http::Listener::bind("::1", listeners.front().port());
    if (v6) {
      listeners.push_back(*std::move(v6));
      return listeners;
    }
    // Any failure but a held port is taken as a machine without a usable ::1, and the IPv4
    // listener serves alone.
    if (v6.error().kind != ErrorKind::address_in_use) return listeners;
    // A fixed port fails at once. With port 0 the loop goes round, which closes this turn's
    // listener and lets the system pick another, up to eight times.
    if (port != 0 || tried == tries_of_any_port) {
      return fail(with_context(fmt::format("[::1]:{}", listeners.front().port()), v6.error()));
    }
  }
}

}  // namespace

std::string under_node_prefix(std::string_view path, std::string_view label) {
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return std::string(path);
  const std::string prefix = encode_url_segment(text::ascii_lower(label));
  const auto slash = rest.find('/');
  // A lone segment gets no trailing slash: "/Alpha" under "Beta" gives "/beta".
  if (slash == std::string_view::npos) return "/" + prefix;
  return fmt::format("/{}/{}", prefix, rest.substr(slash + 1));
}

void relabel_location(http::Response& response, std::string_view label) {
  if (response.status < 300 || response.status > 399) return;
  for (auto& [name, value] : response.headers) {
    if (!text::equals_ignoring_ascii_case(name, "location")) continue;
    // "//host/x" names another host, not a path here, so it is left alone, as are absolute URLs.
    if (value.starts_with('/') && (value == "/" || !value.starts_with("//"))) {
      value = under_node_prefix(value, label);
    }
  }
}

http::Response answer_request(const LocalServerSetup& setup, const http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return method_not_allowed();
  const bool head = request.method == "HEAD";
  const auto range = kept_range(request);
  const std::string_view target = request.target;
  const auto question = target.find('?');
  std::string path(target.substr(0, question));
  if (path.empty()) path = "/";
  std::optional<std::string> query;
  // "/x?" gives an empty query, while "/x" gives none.
  if (question != std::string_view::npos) query = std::string(target.substr(question + 1));
  Resolved resolved = resolve_path(setup.home, setup.docs_root, setup.node_label,
                                   WebRequest{.path = path, .query = query, .head = head});
  const auto* target_node = std::get_if<ProxyTarget>(&resolved);
  if (!target_node || !setup.proxy) return materialize(std::move(resolved), head, range);
  http::Response answer = setup.proxy(
      *target_node, ProxyRequest{.path = path, .query = query, .range = range, .head = head});
  relabel_location(answer, target_node->label);
  answer.head = head;
  return answer;
}

Result<std::unique_ptr<LocalServer>> LocalServer::start(LocalServerSetup setup) {
  std::vector<http::Listener> listeners = KIV_TRY(bind_loopbacks(setup.port));
  // Read before `setup` is moved from below.
  const bool publish = setup.publish_port;
  const http::ServerOptions options{.name = "kiv-docs",
                                    .loopback_hosts_only = true,
                                    .own_account_only = true,
                                    .idle_timeout = setup.idle_timeout,
                                    .request_timeout = setup.request_timeout,
                                    .max_connections = setup.max_connections};
  auto shared = std::make_shared<const LocalServerSetup>(std::move(setup));
  auto server = KIV_TRY(http::Server::start(
      std::move(listeners),
      [shared](const http::Request& request) { return answer_request(*shared, request); },
      options));
  if (publish) bound_docs_port().store(server->port());
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(server), publish));
}

LocalServer::~LocalServer() {
  server_->stop();
  if (published_) bound_docs_port().store(0);
}

}  // namespace kiv::web
