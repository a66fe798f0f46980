// File descriptors: their owner, and reading and writing that sees to interruptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/os/clock.h"
#include "base/text/result.h"

namespace kiv::os {

// Owns a descriptor and closes it. Every descriptor that this module makes is close-on-exec.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A descriptor that is only borrowed: an Fd, or a number such as STDIN_FILENO.
class FdRef {
 public:
  FdRef(int fd) : fd_(fd) {}              // NOLINT(google-explicit-constructor)
  FdRef(const Fd& fd) : fd_(fd.get()) {}  // NOLINT(google-explicit-constructor)

  int get() const { return fd_; }

 private:
  int fd_;
};

// Calls a system function until no signal interrupts it.
template <class Call>
auto retry_interrupted(Call call) {
  while (true) {
    const auto returned = call();
    if (returned != -1 || errno != EINTR) return returned;
  }
}

// What a system function that returns -1 on failure returned: `KIV_TRY(checked(::fsync(fd)));`
Result<> checked(long returned);
// The same for one that returns a new descriptor.
Result<Fd> owned(int returned);

struct Pipe {
  Fd reader;
  Fd writer;
};
Result<Pipe> make_pipe();

// The copy is never 0, 1 or 2.
Result<Fd> duplicate(FdRef fd);
Result<> set_nonblocking(FdRef fd, bool nonblocking = true);
bool is_terminal(FdRef fd);

// These wait until the descriptor is ready, and fail with timed_out at the deadline.

// Reads what is there, at least one byte; 0 at the end of input.
Result<std::size_t> read_some(FdRef fd, std::span<char> buffer,
                              Deadline deadline = Deadline::never());
// Fails with unexpected_eof when the input ends first.
Result<> read_exact(FdRef fd, std::span<char> buffer, Deadline deadline = Deadline::never());
// Reads to the end of input, or until it has `limit` bytes.
Result<std::string> read_to_end(FdRef fd, std::size_t limit = SIZE_MAX,
                                Deadline deadline = Deadline::never());
// Fails with invalid_data unless all that it read is UTF-8.
Result<std::string> read_text_to_end(FdRef fd);
// The deadline holds only on a non-blocking descriptor. After a failure some may be written.
Result<> write_all(FdRef fd, std::string_view bytes, Deadline deadline = Deadline::never());

}  // namespace kiv::os
