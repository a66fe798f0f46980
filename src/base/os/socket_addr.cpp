/*
 * Reads, writes, classifies and orders IP addresses, each kept in the very form that system calls
 * take. The IPv4 and IPv6 structures overlay each other, with the family and port in the same
 * place, and the family decides which one is read. Addresses and ports stay in network byte order
 * and are converted where they are used as numbers. Changes are made on copies, so the object
 * asked is left as it was.
 */
#include "base/os/socket_addr.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text/number.h"
#include "base/text/split.h"

namespace kiv::os {

Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  // Splits at the last colon, as IPv6 has colons of its own: "::1:80" gives the host "::1", which
  // fails as IPv4 for want of brackets. Without a colon both halves are empty, and the port fails.
  const auto [host, digits] = text::rsplit_once(text, ":").value_or(text::Halves{});
  const auto port = text::parse_unsigned<std::uint16_t>(digits);
  const bool bracketed = host.starts_with('[') && host.ends_with(']');

  SocketAddr addr = any(bracketed ? IpFamily::v6 : IpFamily::v4);
  bool parsed = false;
  if (bracketed) {
    const std::string_view inside = host.substr(1, host.size() - 2);
    const auto [ip, scope] = text::split_once(inside, "%").value_or(text::Halves{inside, "0"});
    const auto index = text::parse_unsigned<unsigned>(scope);
    parsed = index && ::inet_pton(AF_INET6, std::string(ip).c_str(), &addr.v6_.sin6_addr) == 1;
    // After inet_pton, because on_interface looks at the address to see whether it is link-local.
    addr = addr.on_interface(index.value_or(0));
  } else {
    parsed = ::inet_pton(AF_INET, std::string(host).c_str(), &addr.v4_.sin_addr) == 1;
  }
  if (!parsed || !port || text.contains('\0')) {
    return fail(ErrorKind::invalid_input, "invalid socket address syntax");
  }
  return addr.with_port(*port);
}

std::optional<SocketAddr> SocketAddr::from_system(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  SocketAddr addr;
  if (address->sa_family == AF_INET) {
    std::memcpy(&addr.v4_, address, sizeof addr.v4_);
  } else if (address->sa_family == AF_INET6) {
    std::memcpy(&addr.v6_, address, sizeof addr.v6_);
  } else {
    return std::nullopt;
  }
  return addr;
}

SocketAddr SocketAddr::any(IpFamily family) {
  SocketAddr addr;
  if (family == IpFamily::v6) addr.v6_.sin6_family = AF_INET6;
  return addr;
}

SocketAddr SocketAddr::loopback(IpFamily family) {
  SocketAddr addr = any(family);
  if (family == IpFamily::v4) {
    addr.v4_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    addr.v6_.sin6_addr = in6addr_loopback;
  }
  return addr;
}

bool SocketAddr::is_loopback() const {
  if (family() == IpFamily::v4) return (ntohl(v4_.sin_addr.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&v6_.sin6_addr) != 0;
}

bool SocketAddr::is_link_local() const {
  return family() == IpFamily::v6 && IN6_IS_ADDR_LINKLOCAL(&v6_.sin6_addr);
}

bool SocketAddr::is_private() const {
  if (is_loopback()) return true;
  if (family() == IpFamily::v6) {
    // The mask drops the lowest bit, so that both fc and fd match: fc00::/7.
    return is_link_local() || (ipv6().s6_addr[0] & 0xfe) == 0xfc;
  }
  const std::uint32_t ip = ntohl(v4_.sin_addr.s_addr);
  const auto in = [ip](std::uint32_t net, int bits) {
    return (ip >> (32 - bits)) == (net >> (32 - bits));
  };
  return in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0x64400000, 10) ||
         in(0xa9fe0000, 16);
}

std::string SocketAddr::text() const {
  char ip[INET6_ADDRSTRLEN];
  if (family() == IpFamily::v4) {
    return fmt::format("{}:{}", ::inet_ntop(AF_INET, &ipv4(), ip, sizeof ip), port());
  }
  // The interface is written as a number, the only form that parse reads.
  const std::string scope = v6_.sin6_scope_id == 0 ? "" : fmt::format("%{}", v6_.sin6_scope_id);
  return fmt::format("[{}{}]:{}", ::inet_ntop(AF_INET6, &ipv6(), ip, sizeof ip), scope, port());
}

SocketAddr SocketAddr::with_port(std::uint16_t port) const {
  SocketAddr addr = *this;
  addr.v4_.sin_port = htons(port);  // Both families keep it in the same place.
  return addr;
}

SocketAddr SocketAddr::on_interface(unsigned index) const {
  SocketAddr addr = *this;
  if (is_link_local()) addr.v6_.sin6_scope_id = index;
  return addr;
}

std::strong_ordering SocketAddr::operator<=>(const SocketAddr& other) const {
  if (family() != other.family()) return family() <=> other.family();
  const bool v4 = family() == IpFamily::v4;
  const int order = v4 ? std::memcmp(&ipv4(), &other.ipv4(), sizeof ipv4())
                       : std::memcmp(&ipv6(), &other.ipv6(), sizeof ipv6());
  if (order != 0) return order <=> 0;
  // IPv4 has no interface to compare, so its port settles the order.
  if (v4 || port() != other.port()) return port() <=> other.port();
  return v6_.sin6_scope_id <=> other.v6_.sin6_scope_id;
}

}  // namespace kiv::os
