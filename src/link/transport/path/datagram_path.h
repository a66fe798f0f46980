// A path that datagrams travel. QUIC runs over any number of them, and sees nothing else of the
// network: a new way to reach peers is a new class here.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/os/fd.h"
#include "base/os/socket_addr.h"
#include "link/transport/node_addr.h"

namespace kiv::transport {

class DatagramPath;

// A way to one peer. To QUIC the addresses are only names, so a path may make them up.
struct Route {
  DatagramPath* path = nullptr;
  os::SocketAddr local;
  os::SocketAddr remote;

  bool operator==(const Route&) const = default;
};

// Only the packet loop calls it, but for `addrs`.
class DatagramPath {
 public:
  using Deliver = std::function<void(const Route&, std::string_view datagram)>;

  virtual ~DatagramPath() = default;

  // Where peers can reach this end now. Safe from any thread.
  virtual std::vector<TransportAddr> addrs() const = 0;
  // None for an address that this path does not lead to.
  virtual std::optional<Route> route_to(const TransportAddr& addr) = 0;
  virtual TransportAddr addr_of(const Route& route) const = 0;

  // Readable while there is something to receive.
  virtual os::FdRef fd() const = 0;
  // Delivers some of what has arrived. It never waits.
  virtual void receive(const Deliver& deliver) = 0;
  // Sends datagrams of `size` bytes each, of which the last may be shorter. It never waits, and
  // what cannot be sent is lost.
  virtual void send(const Route& route, std::string_view datagrams, std::size_t size) = 0;
  // What a connection sent along the route has gone unanswered for long: a path that leans on
  // a server of its own checks that the server still holds its side. It never waits.
  virtual void went_unanswered(const Route& /*route*/) {}
};

using Paths = std::vector<std::shared_ptr<DatagramPath>>;

}  // namespace kiv::transport
