/*
 * Wraps descriptor calls so that failures come back as Result and short transfers are continued.
 * read_exact and read_to_end loop over read_some, which does the waiting and retrying for them;
 * write_all has its own loop. A deadline is one fixed moment handed down to each wait, so it
 * bounds the whole transfer and not each piece.
 */
#include "base/os/fd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "base/os/poll.h"
#include "base/text/utf8.h"

namespace kiv::os {
namespace {

// What could be read at once: of a file, all that is left. 0 when the system cannot tell.
std::size_t bytes_waiting(FdRef fd) {
  int count = 0;
  return ::ioctl(fd.get(), FIONREAD, &count) == 0 ? std::max(count, 0) : 0;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> checked(long returned) {
  if (returned == -1) return fail(os_error());
  return {};
}

Result<Fd> owned(int returned) {
  KIV_TRY(checked(returned));
  return Fd(returned);
}

Result<Pipe> make_pipe() {
  int ends[2];
  KIV_TRY(checked(::pipe2(ends, O_CLOEXEC)));
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

Result<Fd> duplicate(FdRef fd) {
  // F_DUPFD_CLOEXEC takes the lowest free number from 3 up, which keeps the copy off the standard
  // streams.
  return owned(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

Result<> set_nonblocking(FdRef fd, bool nonblocking) {
  // F_SETFL replaces all the status flags, so the present ones are read first and only O_NONBLOCK
  // is altered.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  KIV_TRY(checked(flags));
  return checked(
      ::fcntl(fd.get(), F_SETFL, nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
}

bool is_terminal(FdRef fd) { return ::isatty(fd.get()) == 1; }

Result<std::size_t> read_some(FdRef fd, std::span<char> buffer, Deadline deadline) {
  // The descriptor may be a blocking one, which only poll can bound.
  for (bool wait = !deadline.is_never();; wait = true) {
    // Without a deadline the first read goes straight ahead, and poll is called only after EAGAIN
    // or EINTR. With one, each read waits for poll first.
    if (wait) KIV_TRY(wait_readable(fd, deadline));
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count >= 0) return count;
    if (errno != EAGAIN && errno != EINTR) return fail(os_error());
  }
}

Result<> read_exact(FdRef fd, std::span<char> buffer, Deadline deadline) {
  while (!buffer.empty()) {
    const std::size_t count = KIV_TRY(read_some(fd, buffer, deadline));
    if (count == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
    buffer = buffer.subspan(count);
  }
  return {};
}

Result<std::string> read_to_end(FdRef fd, std::size_t limit, Deadline deadline) {
  std::string bytes;
  char chunk[32 * 1024];
  while (bytes.size() < limit) {
    // Never asks for more than the limit allows, so bytes beyond it stay unread in the descriptor.
    const std::size_t wanted = std::min(sizeof chunk, limit - bytes.size());
    const std::size_t count = KIV_TRY(read_some(fd, {chunk, wanted}, deadline));
    if (count == 0) break;
    // Only input that fills the first chunk is worth a reservation. A file of 1,000,000 bytes has
    // 967,232 left after the first 32,768, so the string is sized once for all of it.
    if (bytes.empty() && count == sizeof chunk) {
      bytes.reserve(std::min(limit, count + bytes_waiting(fd)));
    }
    bytes.append(chunk, count);
  }
  return bytes;
}

Result<std::string> read_text_to_end(FdRef fd) {
  auto bytes = read_to_end(fd);
  if (bytes && !text::is_valid_utf8(*bytes)) {
    return fail(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
  }
  return bytes;
}

Result<> write_all(FdRef fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd.get(), bytes.data(), bytes.size());
    if (count > 0) {
      // A write may take only part; the loop goes on with the rest.
      bytes.remove_prefix(count);
    } else if (count == 0) {
      return fail("failed to write whole buffer");
    } else if (errno == EAGAIN) {
      KIV_TRY(wait_writable(fd, deadline));
    } else if (errno != EINTR) {
      return fail(os_error());
    }
  }
  return {};
}

}  // namespace kiv::os
