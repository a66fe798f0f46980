// The machine's network interfaces and their addresses.
#pragma once

#include <mutex>
#include <optional>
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

// The list as it stands, listed again only after the system has told of a change: while nothing
// changes, a look costs one system call. Where no watch can be had, each look lists them. Safe from
// any thread.
class KnownInterfaces {
 public:
  KnownInterfaces();

  std::vector<Interface> current();

 private:
  std::mutex mutex_;  // Guards what follows.
  std::optional<InterfaceWatch> watch_;
  std::optional<std::vector<Interface>> listed_;
};

}  // namespace kiv::transport
