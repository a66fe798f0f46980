// The peer web proxy. The asking side fetches a path of another member through the broker and
// hands it on as an HTTP answer; the owning side answers such a stream with the same routing that
// serves local browsers, after its access rules and the entry's audience admit the asking node.
//
// On the stream: one `web` record, answered by `web_reply`, `web_chunk`s of at most 64 KiB and
// `web_done`, or by a `web_err`. A `serve_for` record asks the owner to serve one of its files to
// an endpoint of the asking node, and is answered by `serve_for_reply` or `web_err`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/home/home.h"
#include "service/dispatch/family_table.h"
#include "service/web/answers.h"
#include "service/web/local_server.h"

namespace kiv::web {

// The whole answer: a head built here for a failure, or the owner's head with a body that streams
// from the stream as the client reads it.
http::Response fetch_via_peer(const std::string& broker_socket, const Home& home,
                              const ProxyTarget& target, const ProxyRequest& request);

// The owner's side, for the dispatcher's `web` family.
Result<std::string> serve_web(dispatch::InboundStream& stream, const Home& home);
dispatch::Server web_server(const Home& home);

// A peer's serve-for lasts at most as long as the one sender asks for.
inline constexpr std::uint64_t serve_for_ttl_cap_ms = 86'400'000;

struct ServeForRegistered {
  std::string url;
  std::string served_name;
};
struct ServeForDeclined {
  std::string message;
  bool refused = false;
};
struct ServeForUnanswered {
  std::string text;
};
using ServeForAnswer = std::variant<ServeForRegistered, ServeForDeclined, ServeForUnanswered>;

// Asks the owner to serve one of its paths to `audience`, an endpoint of this node, on the
// authority of the user message `origin` that the owner sent it.
ServeForAnswer request_serve_for(const std::string& broker_socket, const Home& home,
                                 const ProxyTarget& target, const std::string& path,
                                 const std::string& audience, std::uint64_t ttl_ms,
                                 const std::optional<std::string>& origin);

}  // namespace kiv::web
