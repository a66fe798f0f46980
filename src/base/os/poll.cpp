/*
 * Waits on descriptors with ppoll, up to a deadline. The other waits go through poll() and differ
 * in the events they ask for and in how a timeout comes back: as an error, none or false. A
 * Waker's eventfd can stand among the descriptors, so that another thread can end the wait.
 */
#include "base/os/poll.h"

#include <sys/eventfd.h>

#include <vector>

namespace kiv::os {
namespace {

timespec to_timespec(Duration duration) {
  // Rounding down keeps tv_nsec from going negative: 1.5 s gives 1 and 500,000,000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(duration);
  return {.tv_sec = seconds.count(), .tv_nsec = (duration - seconds).count()};
}

Result<> wait_ready(pollfd watched, Deadline deadline) {
  if (!KIV_TRY(poll({&watched, 1}, deadline))) return fail(ErrorKind::timed_out, "timed out");
  return {};
}

}  // namespace

Result<bool> poll(std::span<pollfd> watched, Deadline deadline) {
  const int ready = retry_interrupted([&] {
    // Worked out anew on each retry, so that signals do not stretch the wait.
    const timespec limit = to_timespec(deadline.remaining());
    return ::ppoll(watched.data(), watched.size(), deadline.is_never() ? nullptr : &limit, nullptr);
  });
  KIV_TRY(checked(ready));
  return ready > 0;
}

std::optional<std::size_t> first_readable(std::initializer_list<FdRef> fds, Deadline deadline) {
  std::vector<pollfd> watched;
  watched.reserve(fds.size());
  for (const FdRef fd : fds) watched.push_back({.fd = fd.get(), .events = POLLIN});
  if (!poll(watched, deadline)) return std::nullopt;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    // Errors and hang-ups count too, which ppoll reports unasked.
    if (watched[i].revents != 0) return i;
  }
  return std::nullopt;
}

Result<> wait_readable(FdRef fd, Deadline deadline) {
  // ppoll would skip a negative descriptor and wait out the deadline.
  if (fd.get() < 0) return fail(os_error(EBADF));
  return wait_ready({.fd = fd.get(), .events = POLLIN}, deadline);
}

Result<> wait_writable(FdRef fd, Deadline deadline) {
  if (fd.get() < 0) return fail(os_error(EBADF));
  return wait_ready({.fd = fd.get(), .events = POLLOUT}, deadline);
}

bool wait_for_hang_up(FdRef socket, Deadline deadline) {
  // Asked for no input, poll is not woken by the wakes that data brings, only by the end.
  pollfd watched{.fd = socket.get(), .events = POLLRDHUP};
  const Result<bool> ended = poll({&watched, 1}, deadline);
  return ended && *ended;
}

Result<Waker> Waker::create() {
  return Waker(KIV_TRY(owned(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))));
}

void Waker::wake() const { ::eventfd_write(fd_.get(), 1); }

void Waker::clear() const {
  // One read takes the whole count: three wakes need one clear.
  eventfd_t wakes = 0;
  ::eventfd_read(fd_.get(), &wakes);
}

}  // namespace kiv::os
