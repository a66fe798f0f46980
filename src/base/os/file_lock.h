// Advisory locks on files, by which processes and threads take turns.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/os/clock.h"
#include "base/os/fd.h"
#include "base/os/path.h"

namespace kiv::os {

struct LockOptions {
  // Admits other shared holders.
  bool shared = false;
  // When it comes, acquiring fails with timed_out. With `0s` there is one try.
  Deadline deadline = Deadline::never();
  // Otherwise the file's directory must exist.
  bool create_parents = false;
  // Once let go, the file stays open for this process's next lock on it by that name: for a file
  // that is locked again and again, such as a log's. No two locks share one open file, so that
  // threads still exclude each other.
  bool keep_open = false;
};

// A held flock(2), released on destruction or when the process ends. Two locks on one file exclude
// each other within a process too, so a holder must not acquire it again.
class [[nodiscard]] FileLock {
 public:
  // Creates the file when it is absent. It is never truncated or removed.
  static Result<FileLock> acquire(const Path& path, const LockOptions& options = {});
  // Locks a file that the caller opened in a way of its own.
  static Result<FileLock> acquire(Fd file, const LockOptions& options = {});

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { release(); }

  FdRef fd() const { return file_; }
  void release();
  // Lets go of the lock, and gives back the file, still open.
  Fd unlock();

 private:
  explicit FileLock(Fd file) : file_(std::move(file)) {}
  static Result<FileLock> acquire_kept(const Path& path, const LockOptions& options);

  Fd file_;
  // Where kept_open: the name that it was locked by, and which file that named then.
  Path kept_as_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace kiv::os
