// An IP address with a port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/result.h"

namespace kiv::os {

enum class IpFamily { v4, v6 };

// Sorts IPv4 before IPv6, then by address, then by port. The default is 0.0.0.0:0.
class SocketAddr {
 public:
  SocketAddr() : v6_{.sin6_family = AF_INET} {}

  // "127.0.0.1:5474", "[::1]:5474" or "[fe80::1%2]:5474"; anything else is invalid_input.
  static Result<SocketAddr> parse(std::string_view text);
  // None for a null pointer, and for an address of another family.
  static std::optional<SocketAddr> from_system(const sockaddr* address);
  // Both with port 0.
  static SocketAddr any(IpFamily family);
  static SocketAddr loopback(IpFamily family);

  IpFamily family() const { return any_.sa_family == AF_INET ? IpFamily::v4 : IpFamily::v6; }
  std::uint16_t port() const { return ntohs(v4_.sin_port); }
  bool is_any() const { return with_port(0) == any(family()); }
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  // An IPv6 address that means something only together with an interface.
  bool is_link_local() const;
  // One that only its own network can reach: loopback, link-local, the private and shared ranges of
  // IPv4, and IPv6 unique-local addresses.
  bool is_private() const;
  std::string text() const;

  SocketAddr with_port(std::uint16_t port) const;
  // Changes only a link-local address. Index 0 takes the interface off.
  SocketAddr on_interface(unsigned index) const;

  // For system calls.
  const sockaddr* data() const { return &any_; }
  socklen_t size() const { return family() == IpFamily::v4 ? sizeof v4_ : sizeof v6_; }
  const in_addr& ipv4() const { return v4_.sin_addr; }
  const in6_addr& ipv6() const { return v6_.sin6_addr; }

  std::strong_ordering operator<=>(const SocketAddr& other) const;
  bool operator==(const SocketAddr& other) const { return (*this <=> other) == 0; }

 private:
  union {
    sockaddr any_;
    sockaddr_in v4_;
    sockaddr_in6 v6_;
  };
};

}  // namespace kiv::os
