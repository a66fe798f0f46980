#include "base/os/file_lock.h"

#include <pthread.h>
#include <sys/file.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/os/file.h"
#include "base/os/kept_by_name.h"

namespace kiv::os {
namespace {

// flock(2) takes no time limit, so a bounded wait tries again after pauses that grow.
constexpr Duration first_pause = std::chrono::milliseconds(1);
constexpr Duration longest_pause = std::chrono::milliseconds(20);

// The files of locks let go, each open, unlocked, until a lock by its name takes it out again.
class KeptFiles {
 public:
  struct Kept {
    Path name;
    Fd file;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };

  static KeptFiles& shared() {
    static auto* const kept = new KeptFiles;  // Never destroyed: a thread may lock as others end.
    return *kept;
  }

  std::optional<Kept> take(const Path& name) {
    const std::lock_guard lock(mutex_);
    // A child forked beside us shares our open files: what it locks through them would not exclude
    // us. It opens its own.
    if (forks_ != forks_seen_) {
      kept_.clear();
      forks_seen_ = forks_;
    }
    return kept_.take(name.native());
  }

  void give_back(Kept kept) {
    const std::lock_guard lock(mutex_);
    if (forks_ != forks_seen_) return;
    // Another thread's, given back meanwhile, stays; this one is closed.
    std::string name = kept.name.native();
    kept_.give_back(std::move(name), std::move(kept));
  }

 private:
  // No thread holds the store as the process forks, so that a child that locks before it runs
  // another program does not wait for a thread that it does not have.
  KeptFiles() {
    ::pthread_atfork([] { shared().mutex_.lock(); }, [] { shared().mutex_.unlock(); },
                     [] {
                       forks_.fetch_add(1, std::memory_order_relaxed);
                       shared().mutex_.unlock();
                     });
  }

  // As many as the files that a daemon locks again and again at once: two for each hosted session
  // and one for each sender, among a hundred sessions and more. Each is an open file: well within
  // the limit that a daemon raises its own to.
  static constexpr std::size_t most_kept = 256;
  static inline std::atomic<unsigned> forks_{0};

  std::mutex mutex_;
  unsigned forks_seen_ = 0;
  KeptByName<Kept> kept_{most_kept};
};

}  // namespace

Result<FileLock> FileLock::acquire_kept(const Path& path, const LockOptions& options) {
  LockOptions once = options;
  once.keep_open = false;
  if (auto kept = KeptFiles::shared().take(path)) {
    auto lock = acquire(std::move(kept->file), once);
    if (!lock && lock.error().kind != ErrorKind::timed_out) return lock;
    // Still the file of that name once locked: one that replaced it meanwhile is the one to lock.
    const auto named = lock ? file_info(path) : Result<FileInfo>(fail(lock.error()));
    if (named && named->device == kept->device && named->inode == kept->inode) {
      lock->kept_as_ = path;
      lock->device_ = kept->device;
      lock->inode_ = kept->inode;
      return lock;
    }
  }
  FileLock lock = KIV_TRY(acquire(path, once));
  if (const auto locked = file_info(lock.fd())) {
    lock.kept_as_ = path;
    lock.device_ = locked->device;
    lock.inode_ = locked->inode;
  }
  return lock;
}

Result<FileLock> FileLock::acquire(const Path& path, const LockOptions& options) {
  if (options.keep_open) return acquire_kept(path, options);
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
  kept_as_ = std::move(other.kept_as_);
  device_ = other.device_;
  inode_ = other.inode_;
  return *this;
}

Fd FileLock::unlock() {
  if (file_) ::flock(file_.get(), LOCK_UN);
  kept_as_.clear();
  return std::move(file_);
}

void FileLock::release() {
  // Closing is not enough: a child that another thread is starting shares the open file.
  if (file_) ::flock(file_.get(), LOCK_UN);
  if (file_ && !kept_as_.empty()) {
    KeptFiles::shared().give_back({.name = std::move(kept_as_),
                                   .file = std::move(file_),
                                   .device = device_,
                                   .inode = inode_});
  }
  kept_as_.clear();
  file_.reset();
}

}  // namespace kiv::os
