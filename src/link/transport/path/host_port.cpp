#include "link/transport/path/host_port.h"

#include <netdb.h>

#include <memory>
#include <string>

#include "base/text/number.h"

namespace kiv::transport {

Result<std::optional<os::SocketAddr>> parse_udp_server(std::string_view text) {
  const auto not_host_port = [&] {
    return fail(ErrorKind::invalid_input, "{:?} is not HOST:PORT", text);
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return not_host_port();
  // The resolver would take a port of any size and keep its low 16 bits.
  const auto port = text::parse_unsigned<std::uint16_t>(text.substr(colon + 1));
  if (!port || *port == 0) return not_host_port();
  if (auto addr = os::SocketAddr::parse(text)) return std::optional(*addr);
  return std::nullopt;
}

Result<os::SocketAddr> find_udp_server(std::string_view text, std::optional<os::IpFamily> family) {
  if (const auto addr = KIV_TRY(parse_udp_server(text))) {
    if (!family || addr->family() == *family) return *addr;
    return fail(ErrorKind::invalid_input, "{} is not an {} address", text,
                *family == os::IpFamily::v4 ? "IPv4" : "IPv6");
  }
  const auto colon = text.rfind(':');
  const std::string host(text.substr(0, colon));
  const std::string digits(text.substr(colon + 1));
  const int wanted = !family ? AF_UNSPEC : *family == os::IpFamily::v4 ? AF_INET : AF_INET6;
  const addrinfo hints{.ai_flags = AI_NUMERICSERV, .ai_family = wanted, .ai_socktype = SOCK_DGRAM};
  addrinfo* first = nullptr;
  if (::getaddrinfo(host.c_str(), digits.c_str(), &hints, &first) != 0) {
    return fail(ErrorKind::not_found, "{} cannot be found", host);
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(first, ::freeaddrinfo);
  const auto addr = os::SocketAddr::from_system(first->ai_addr);
  if (!addr) return fail(ErrorKind::not_found, "{} cannot be found", host);
  return *addr;
}

}  // namespace kiv::transport
