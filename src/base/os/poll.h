// Waiting for descriptors, and the descriptor by which another thread ends such a wait.
#pragma once

#include <poll.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>

#include "base/os/clock.h"
#include "base/os/fd.h"

namespace kiv::os {

// poll(2) to a deadline. False when it came with nothing ready; descriptors are looked at once
// even if it has passed. Negative descriptors are skipped. A signal does not end the wait.
Result<bool> poll(std::span<pollfd> watched, Deadline deadline);

// The index of the first descriptor that a read would not block on, or none at the deadline:
//   if (os::first_readable({waker.fd(), socket.fd()}, 5s) == 1) ...
std::optional<std::size_t> first_readable(std::initializer_list<FdRef> fds,
                                          Deadline deadline = Deadline::never());

// These fail with timed_out at the deadline.
Result<> wait_readable(FdRef fd, Deadline deadline);
Result<> wait_writable(FdRef fd, Deadline deadline);
// Until the peer of a socket closes its end or shuts down its writing: what it writes meanwhile
// does not wake the caller, who then reads it all at once. False at the deadline.
bool wait_for_hang_up(FdRef socket, Deadline deadline);

// A descriptor that is readable from wake() until clear().
class Waker {
 public:
  static Result<Waker> create();

  FdRef fd() const { return fd_; }
  // Never blocks. Safe from any thread and in a signal handler.
  void wake() const;
  // Call it before looking for the work that a wake announces, so that none is missed.
  void clear() const;

 private:
  explicit Waker(Fd fd) : fd_(std::move(fd)) {}

  Fd fd_;
};

}  // namespace kiv::os
