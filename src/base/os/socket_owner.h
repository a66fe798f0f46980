// Who holds the other end of a TCP connection within this machine, as the kernel's socket
// diagnostics report it. A TCP peer has no credentials of its own, unlike a Unix socket's: this
// asks after the fact, and the answer holds only while the peer's process keeps its socket open.
#pragma once

#include <sys/types.h>

#include <optional>

#include "base/os/socket.h"

namespace kiv::os {

// The account that owns the socket at the connection's other end. None once no process holds that
// socket any longer (its owner closed it, or it is gone), and for a peer on another machine.
Result<std::optional<uid_t>> peer_socket_owner(FdRef connection);
inline Result<std::optional<uid_t>> peer_socket_owner(const Socket& connection) {
  return peer_socket_owner(connection.fd());
}

// The account that owns the socket listening where the connection went, which is the one that will
// accept it: a stranger's may hold a port that a process of this account let go. None once no
// socket listens there. Asked before a byte is written, it tells whose the bytes will be, since the
// connection goes to no later holder of the port.
Result<std::optional<uid_t>> listening_socket_owner(FdRef connection);
inline Result<std::optional<uid_t>> listening_socket_owner(const Socket& connection) {
  return listening_socket_owner(connection.fd());
}

}  // namespace kiv::os
