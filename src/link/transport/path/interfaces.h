// The machine's network interfaces and their addresses.
#pragma once

#include <vector>

#include "base/os/fd.h"
#include "base/os/socket_addr.h"

namespace kiv::transport {

struct Interface {
  unsigned index = 0;
  bool is_loopback = false;
  bool has_multicast = false;
  std::vector<os::SocketAddr> addrs;  // With port 0.
};

// Those that are up and have an address. None if the system will not say.
std::vector<Interface> list_interfaces();

// Tells when the list may have changed.
class InterfaceWatch {
 public:
  static Result<InterfaceWatch> create();

  // Readable after a change.
  os::FdRef fd() const { return fd_; }
  // Whether there was one since the last call.
  bool changed() const;

 private:
  explicit InterfaceWatch(os::Fd fd) : fd_(std::move(fd)) {}

  os::Fd fd_;
};

}  // namespace kiv::transport
