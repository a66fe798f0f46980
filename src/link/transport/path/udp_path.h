// The direct path: UDP.
#pragma once

#include <vector>

#include "link/transport/path/datagram_path.h"
#include "link/transport/path/interfaces.h"

namespace kiv::transport {

struct UdpPaths {
  Paths paths;
  std::vector<os::SocketAddr> bound;  // One for each path.
};

// One path for each address. Those with port 0 get the same port if they can. On a machine without
// IPv6, an IPv6 address that is not the first is left out.
Result<UdpPaths> bind_udp(const std::vector<os::SocketAddr>& addrs);

// Whether a datagram sent there reaches one host: not the unspecified address, which is this
// machine, nor port 0, a multicast group, or an IPv4 address written as IPv6, which could be any of
// those. Peers and anyone on the network name the addresses that this node sends to.
bool names_one_host(const os::SocketAddr& addr);

// Where other machines can reach a socket that is bound to `bound`; failing that, where this can.
std::vector<os::SocketAddr> reachable_addrs(const os::SocketAddr& bound,
                                            const std::vector<Interface>& interfaces);

}  // namespace kiv::transport
