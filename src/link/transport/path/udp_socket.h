// A UDP socket that never waits, and that knows which of the machine's addresses a datagram uses.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/os/fd.h"
#include "base/os/socket_addr.h"

namespace kiv::transport {

// Datagrams that travel together, between the same two addresses.
struct Datagrams {
  os::SocketAddr local;  // To send: any address leaves the choice to the system.
  os::SocketAddr remote;
  unsigned interface = 0;  // Likewise with 0.
  std::string_view bytes;
  std::size_t size = 0;  // Of each but the last, which may be shorter.

  template <class Visit>
  void for_each(Visit visit) const {
    for (std::size_t at = 0; at < bytes.size(); at += size) visit(bytes.substr(at, size));
  }
};

class UdpSocket {
 public:
  enum class Port { exclusive, shared };

  // An IPv6 socket carries no IPv4.
  static Result<UdpSocket> bind(const os::SocketAddr& addr, Port port);

  os::FdRef fd() const { return fd_; }
  const os::SocketAddr& local() const { return local_; }

  // None when nothing has arrived. What does not fit into the buffer is cut off.
  std::optional<Datagrams> receive(std::span<char> buffer) const;
  Result<> send(const Datagrams& datagrams) const;

 private:
  UdpSocket(os::Fd fd, const os::SocketAddr& local) : fd_(std::move(fd)), local_(local) {}

  os::Fd fd_;
  os::SocketAddr local_;
};

}  // namespace kiv::transport
