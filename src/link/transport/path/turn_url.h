// What names a relay server, and the addresses that it lends: "turn:203.0.113.1:49152".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os/socket_addr.h"
#include "base/text/result.h"
#include "link/transport/node_addr.h"

namespace kiv::transport {

struct TurnServer {
  // None where the user named the server's host: the path that uses it looks the name up itself,
  // and again until it is found, since a resolver may take long to answer or answer only later.
  std::optional<os::SocketAddr> addr;
  std::string username;
  std::string password;
  std::string host_port;  // "HOST:PORT", where `addr` is none.

  bool operator==(const TurnServer&) const = default;
};

inline constexpr std::string_view turn_scheme = "turn:";

// From "turn:HOST:PORT", where HOST is an address or a name, which is not looked up here.
Result<TurnServer> turn_server_at(std::string_view url, std::string username, std::string password);

// The relayed address in a relay URL, or none when it is not one of ours.
std::optional<os::SocketAddr> relayed_addr_of(const RelayUrl& url);
RelayUrl relay_url_of(const os::SocketAddr& relayed);

}  // namespace kiv::transport
