// Nodes of the wide-area lookup for tests: the real ones, in the caller's network.
#pragma once

#include <string>
#include <vector>

#include "base/os/child.h"
#include "base/os/fd.h"
#include "base/os/socket_addr.h"

namespace kiv::transport::testing {

class DhtNodes {
 public:
  // Listens on `ip`, of either family, from port 6881 on, and returns once each node knows all the
  // others. The address must be one of the caller's network.
  explicit DhtNodes(const std::string& ip, int count = 8);
  DhtNodes(const DhtNodes&) = delete;
  DhtNodes& operator=(const DhtNodes&) = delete;
  ~DhtNodes();

  // The first of them, from which an endpoint starts.
  std::vector<os::SocketAddr> servers() const { return {first_}; }

 private:
  os::SocketAddr first_;
  os::Pipe ready_;  // The nodes say "ready" on it.
  os::Child child_;
};

}  // namespace kiv::transport::testing
