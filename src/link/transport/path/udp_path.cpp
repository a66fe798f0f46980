/*
 * Binds UDP sockets and wraps each in a path that lists its reachable addresses, makes routes and
 * moves datagrams. The paths of one bind share a view of the interfaces, which they ask again at
 * each look. What arrives is delivered with a route that holds the local address it came to, so an
 * answer along that route leaves from the same address. Nothing here waits: a read that finds
 * nothing ends the round, and a send that would block is dropped.
 */
#include "link/transport/path/udp_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>

#include "base/os/socket.h"
#include "link/transport/path/udp_socket.h"

namespace kiv::transport {
namespace {

using os::IpFamily;
using os::SocketAddr;

// The system cuts it down to its own limit.
constexpr int socket_buffer_bytes = 4 << 20;
// Then the loop gets to answer.
constexpr int most_reads_at_once = 16;
// Of one family. A record must fit into a rendezvous reply.
constexpr std::size_t most_addrs = 16;

// Each is an optimisation, which an old kernel may refuse.
void tune(const UdpSocket& socket) {
  const os::FdRef fd = socket.fd();
  std::ignore = os::set_option(fd, SOL_SOCKET, SO_RCVBUF, socket_buffer_bytes);
  std::ignore = os::set_option(fd, SOL_SOCKET, SO_SNDBUF, socket_buffer_bytes);
  // The system may then join datagrams of one sender into one message, which receive() splits
  // again by the size that comes with it.
  std::ignore = os::set_option(fd, SOL_UDP, UDP_GRO, 1);
  // No fragments: QUIC finds out for itself what size gets through.
  std::ignore = socket.local().family() == IpFamily::v4
                    ? os::set_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE)
                    : os::set_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
}

class UdpPath final : public DatagramPath {
 public:
  UdpPath(UdpSocket socket, std::shared_ptr<KnownInterfaces> interfaces)
      : socket_(std::move(socket)), interfaces_(std::move(interfaces)) {
    tune(socket_);
  }

  std::vector<TransportAddr> addrs() const override {
    const auto found = reachable_addrs(socket_.local(), interfaces_->current());
    return {found.begin(), found.end()};
  }

  std::optional<Route> route_to(const TransportAddr& addr) override {
    const auto* ip = std::get_if<SocketAddr>(&addr);
    if (ip == nullptr || ip->family() != socket_.local().family() || !names_one_host(*ip)) {
      return std::nullopt;
    }
    return Route{this, socket_.local(), *ip};
  }

  TransportAddr addr_of(const Route& route) const override { return route.remote; }

  os::FdRef fd() const override { return socket_.fd(); }

  void receive(const Deliver& deliver) override {
    // What `deliver` gets are views into this buffer, which the next read overwrites.
    std::array<char, 65'536> buffer;
    for (int reads = 0; reads < most_reads_at_once; ++reads) {
      const auto arrived = socket_.receive(buffer);
      if (!arrived) return;
      const Route route{this, arrived->local, arrived->remote};
      arrived->for_each([&](std::string_view datagram) { deliver(route, datagram); });
    }
  }

  void send(const Route& route, std::string_view datagrams, std::size_t size) override {
    const Datagrams all{route.local, route.remote, 0, datagrams, size};
    const auto sent = socket_.send(all);
    // A lone datagram is not tried again, nor is anything when the socket is full. Otherwise 3000
    // bytes with a size of 1200 go out once more, as 1200, 1200 and 600.
    if (sent || datagrams.size() <= size || sent.error().kind == ErrorKind::would_block) return;
    // Not every device can cut a message into datagrams.
    all.for_each([&](std::string_view one) {
      std::ignore = socket_.send({route.local, route.remote, 0, one, size});
    });
  }

 private:
  UdpSocket socket_;
  const std::shared_ptr<KnownInterfaces> interfaces_;  // Shared by the paths of one bind.
};

Result<UdpSocket> bind_preferring(const SocketAddr& addr, std::uint16_t port) {
  // The other port is only a wish: if it cannot be had, the system picks one. An address with a
  // port of its own gets that port or fails.
  if (addr.port() == 0 && port != 0) {
    if (auto same = UdpSocket::bind(addr.with_port(port), UdpSocket::Port::exclusive)) return same;
  }
  return UdpSocket::bind(addr, UdpSocket::Port::exclusive);
}

bool lacks_family(const Error& error) {
  return error.os_code == EAFNOSUPPORT || error.os_code == EADDRNOTAVAIL;
}

}  // namespace

Result<UdpPaths> bind_udp(const std::vector<SocketAddr>& addrs) {
  UdpPaths udp;
  const auto interfaces = std::make_shared<KnownInterfaces>();
  for (const SocketAddr& addr : addrs) {
    const bool is_first = udp.bound.empty();
    auto socket = bind_preferring(addr, is_first ? 0 : udp.bound.front().port());
    // The first address is never skipped, so front() above is its port.
    if (!socket && !is_first && lacks_family(socket.error())) continue;
    if (!socket) return fail(with_context(addr.text(), socket.error()));
    udp.bound.push_back(socket->local());
    udp.paths.push_back(std::make_shared<UdpPath>(*std::move(socket), interfaces));
  }
  return udp;
}

bool names_one_host(const SocketAddr& addr) {
  if (addr.is_any() || addr.port() == 0) return false;
  if (addr.family() == IpFamily::v4) return (ntohl(addr.ipv4().s_addr) >> 28) != 0xe;
  const in6_addr& ip = addr.ipv6();
  return !IN6_IS_ADDR_MULTICAST(&ip) && !IN6_IS_ADDR_V4MAPPED(&ip);
}

std::vector<SocketAddr> reachable_addrs(const SocketAddr& bound,
                                        const std::vector<Interface>& interfaces) {
  if (!bound.is_any()) return {bound};
  std::vector<SocketAddr> outer;
  std::vector<SocketAddr> inner;
  bool is_networked = false;
  for (const Interface& interface : interfaces) {
    for (const SocketAddr& addr : interface.addrs) {
      if (addr.is_link_local()) continue;
      // Noted before the families are compared: an IPv6 socket on a machine networked by IPv4
      // alone yields no address, rather than a loopback one that is no use to peers.
      is_networked |= !interface.is_loopback;
      if (addr.family() != bound.family()) continue;
      (interface.is_loopback ? inner : outer).push_back(addr.with_port(bound.port()));
    }
  }
  std::vector<SocketAddr>& found = is_networked ? outer : inner;
  // Sorted before the cut, so that the same addresses stay in whatever order the interfaces come.
  std::sort(found.begin(), found.end());
  found.resize(std::min(found.size(), most_addrs));
  return std::move(found);
}

}  // namespace kiv::transport
