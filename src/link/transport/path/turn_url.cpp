#include "link/transport/path/turn_url.h"

#include <netinet/in.h>

#include <algorithm>

#include "link/transport/path/host_port.h"
#include "link/transport/path/udp_path.h"

namespace kiv::transport {

using os::SocketAddr;

Result<TurnServer> turn_server_at(std::string_view url, std::string username,
                                  std::string password) {
  const std::string_view host_port = url.substr(std::min(url.size(), turn_scheme.size()));
  const auto addr = parse_udp_server(host_port);
  if (!url.starts_with(turn_scheme) || !addr) {
    return fail(ErrorKind::invalid_input, "relay server {:?} is not turn:HOST:PORT", url);
  }
  return TurnServer{*addr, std::move(username), std::move(password),
                    *addr ? std::string() : std::string(host_port)};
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

}  // namespace kiv::transport
