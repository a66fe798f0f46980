// Stream sockets within this machine: Unix sockets in the abstract namespace, and TCP.
// Every wait takes a deadline and fails with timed_out when it comes.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/os/clock.h"
#include "base/os/fd.h"
#include "base/os/socket_addr.h"
#include "base/os/this_process.h"

namespace kiv::os {

// setsockopt(2), for a socket of any kind.
template <class Value>
Result<> set_option(FdRef socket, int level, int option, const Value& value) {
  return checked(::setsockopt(socket.get(), level, option, &value, sizeof value));
}

// The two ends of a TCP connection that another part of the program owns; a socket of another
// kind is invalid_input.
Result<SocketAddr> local_address_of(FdRef connection);
Result<SocketAddr> peer_address_of(FdRef connection);

// As the kernel noted them when the peer connected, or began to listen.
struct PeerCredentials {
  Pid pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A connection. Read and write it with base/os/fd.h, as `os::write_all(socket.fd(), bytes, 2s)`:
// the descriptor is non-blocking, so every deadline holds, and a closed peer raises no signal.
// One thread may read while another writes.
class Socket {
 public:
  // `name` is without the leading NUL. Fails with connection_refused when nobody listens.
  static Result<Socket> connect_abstract(std::string_view name, Deadline deadline);
  // `address` is "127.0.0.1:5474" or "[::1]:5474"; anything else is invalid_input.
  static Result<Socket> connect_tcp(std::string_view address, Deadline deadline);
  // Two Unix sockets connected to each other.
  static Result<std::pair<Socket, Socket>> pair();

  FdRef fd() const { return fd_; }
  // Of a Unix socket.
  Result<PeerCredentials> peer_credentials() const;
  // The process that connected, held by the kernel's handle of it (Linux 6.5), which stays with
  // that process whatever becomes of its id; unsupported where the kernel gives none.
  Result<Fd> peer_process_handle() const;
  // The two ends of a TCP connection; a socket of another kind is invalid_input.
  Result<SocketAddr> local_address() const;
  Result<SocketAddr> peer_address() const;

  // Whether the peer has closed its end, or shut down its writing, by now. Never waits.
  bool peer_hung_up() const;

  // Ends both directions, and with them any read or write that another thread waits in.
  void shutdown() const;
  // The peer reads the end of input, and can still answer.
  void shutdown_writing() const;

 private:
  friend class Listener;
  explicit Socket(Fd fd);

  Fd fd_;
};

class Listener {
 public:
  // Fails with address_in_use while another listener holds the name. Any user can connect.
  static Result<Listener> bind_abstract(std::string_view name);
  // On 127.0.0.1. Port 0 takes a free one.
  static Result<Listener> bind_loopback(std::uint16_t port = 0);

  // Readable while a connection waits.
  FdRef fd() const { return fd_; }
  // Of a loopback listener.
  std::uint16_t port() const { return port_; }

  // With `0s` it only looks. No failure harms the listener.
  Result<Socket> accept(Deadline deadline = Deadline::never()) const;

 private:
  Listener(Fd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

  Fd fd_;
  std::uint16_t port_;
};

}  // namespace kiv::os
