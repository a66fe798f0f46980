#include "base/os/file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <utility>

#include "base/os/file.h"

namespace kiv::os {
namespace {

// flock(2) takes no time limit, so a bounded wait tries again after pauses that grow.
constexpr Duration first_pause = std::chrono::milliseconds(1);
constexpr Duration longest_pause = std::chrono::milliseconds(20);

}  // namespace

Result<FileLock> FileLock::acquire(const Path& path, const LockOptions& options) {
  auto file = open_file(path, O_RDWR | O_CREAT);
  // The folder is made only when it is found missing: it nearly always exists.
  if (!file && file.error().kind == ErrorKind::not_found && options.create_parents) {
    KIV_TRY(create_parent_directories(path));
    file = open_file(path, O_RDWR | O_CREAT);
  }
  return acquire(KIV_TRY(std::move(file)), options);
}

Result<FileLock> FileLock::acquire(Fd file, const LockOptions& options) {
  const int operation =
      (options.shared ? LOCK_SH : LOCK_EX) | (options.deadline.is_never() ? 0 : LOCK_NB);
  for (Duration pause = first_pause;; pause = std::min(2 * pause, longest_pause)) {
    if (retry_interrupted([&] { return ::flock(file.get(), operation); }) == 0) {
      return FileLock(std::move(file));
    }
    Error error = os_error();
    if (error.kind != ErrorKind::would_block) return fail(std::move(error));
    if (options.deadline.passed()) return fail(Error{ErrorKind::timed_out, error.text, EAGAIN});
    sleep_for(std::min(pause, options.deadline.remaining()));
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  release();
  file_ = std::move(other.file_);
  return *this;
}

Fd FileLock::unlock() {
  if (file_) ::flock(file_.get(), LOCK_UN);
  return std::move(file_);
}

void FileLock::release() {
  // Closing is not enough: a child that another thread is starting shares the open file.
  if (file_) ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

}  // namespace kiv::os
