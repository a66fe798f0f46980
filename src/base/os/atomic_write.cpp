#include "base/os/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/os/file.h"
#include "base/os/this_process.h"
#include "base/os/thread.h"
#include "base/text/utf8.h"

namespace kiv::os {
namespace {

constexpr int rename_attempts = 10;
constexpr std::chrono::milliseconds rename_backoff_step{2};
// Open files are few: the folders beyond these write as others do.
constexpr std::size_t most_folders_ahead = 64;

// On some file systems making a file scans past every one recently removed: one made ahead moves
// that cost to a moment when nobody waits. Unnamed, it is seen by no reader and lives only while
// it is open.
class FilesAhead {
 public:
  static FilesAhead& shared() {
    static FilesAhead* const files = new FilesAhead;  // Never destroyed: threads may still write.
    return *files;
  }

  // The folder's file, if one is ready. Either way the folder is due another.
  std::optional<Fd> take(const Path& folder) {
    const std::lock_guard lock(mutex_);
    forget_if_forked();
    std::optional<Fd> file;
    if (const auto found = ready_.find(folder.native()); found != ready_.end()) {
      file = std::move(found->second);
      ready_.erase(found);
    }
    if (due_.size() < most_folders_ahead) due_.insert(folder.native());
    return file;
  }

  // Wakes the thread that makes them, so that whoever asks goes on at once. Where no folder is due
  // one, as after most sends, which write no file that is replaced whole, nothing is woken.
  void ask() {
    {
      const std::lock_guard lock(mutex_);
      forget_if_forked();
      if (due_.empty()) return;
      asked_ = true;
      if (!maker_started_) {
        maker_started_ =
            start_detached("files ahead", [this] { keep_making(); }, {.stack_bytes = 256 << 10})
                .has_value();
      }
      if (maker_started_) {
        asked_changed_.notify_one();
        return;
      }
    }
    make();
  }

 private:
  // A child of fork shares the open files with its parent, and has not the thread that makes them.
  void forget_if_forked() {
    if (owner_ == own_pid()) return;
    owner_ = own_pid();
    ready_.clear();
    due_.clear();
    maker_started_ = false;
  }

  [[noreturn]] void keep_making() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        asked_changed_.wait(lock, [this] { return asked_; });
        asked_ = false;
      }
      make();
    }
  }

  void make() {
    std::set<std::string> due;
    {
      const std::lock_guard lock(mutex_);
      due.swap(due_);
    }
    for (const std::string& folder : due) {
      const int made =
          ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666 & ~kept_file_mask());
      if (made < 0) continue;  // A file system without unnamed files, or a folder gone.
      Fd file(made);
      const std::lock_guard lock(mutex_);
      if (owner_ == own_pid() && ready_.size() < most_folders_ahead) {
        ready_.try_emplace(folder, std::move(file));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable asked_changed_;
  Pid owner_ = own_pid();
  bool asked_ = false;
  bool maker_started_ = false;
  std::map<std::string, Fd> ready_;
  std::set<std::string> due_;
};

Path temporary_beside(const Path& target) {
  static std::atomic<std::uint64_t> count = 0;
  std::string name = target.filename();
  if (name.empty() || !text::is_valid_utf8(name)) name = "epoch";
  return target.parent_path() / fmt::format("{}.tmp.{}-{}", name, own_pid(), count++);
}

Result<> fill(const Path& path, std::string_view bytes, const WriteOptions& options) {
  const Fd file =
      KIV_TRY(open_file(path, O_WRONLY | O_CREAT | O_TRUNC, options.mode.value_or(0666)));
  if (options.mode) KIV_TRY(checked(::fchmod(file.get(), *options.mode)));
  KIV_TRY(write_all(file, bytes));
  return options.durable ? checked(::fsync(file.get())) : Result<>{};
}

// The file is given its name only once it holds every byte.
Result<> fill_made_ahead(const Fd& file, const Path& path, std::string_view bytes,
                         const WriteOptions& options) {
  if (options.mode) KIV_TRY(checked(::fchmod(file.get(), *options.mode)));
  KIV_TRY(write_all(file, bytes));
  if (options.durable) KIV_TRY(checked(::fsync(file.get())));
  const std::string by_fd = fmt::format("/proc/self/fd/{}", file.get());
  return checked(::linkat(AT_FDCWD, by_fd.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW));
}

// Some file systems (ext4) start writing a file to the disk when it is renamed over another, but
// not when the two are exchanged. The old bytes then leave under the temporary name.
Result<> exchange_into_place(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) return fail(os_error());
    return os::rename(from, to);  // Nothing to exchange with, or a file system without exchanges.
  }
  if (::unlink(from.c_str()) != 0 && errno == EISDIR) {
    // A file never takes a folder's place, as a rename would refuse: the folder goes back.
    ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
    return fail(os_error(EISDIR));
  }
  return {};
}

Result<> place(const Path& from, const Path& to, const WriteOptions& options) {
  if (!options.replace) return rename_no_replace(from, to);
  return options.may_be_lost && !options.durable ? exchange_into_place(from, to)
                                                 : os::rename(from, to);
}

// A file system shared with another system refuses for a moment while the target is open there.
Result<> move_into_place(const Path& from, const Path& to, const WriteOptions& options) {
  for (int attempt = 1;; ++attempt) {
    auto moved = place(from, to, options);
    if (moved || moved.error().kind != ErrorKind::permission_denied || attempt == rename_attempts) {
      return moved;
    }
    sleep_for(attempt * rename_backoff_step);
  }
}

}  // namespace

Result<> atomic_write(const Path& target, std::string_view bytes, const WriteOptions& options) {
  const Path temporary = temporary_beside(target);
  if (options.made_ahead) {
    // A file that could not be filled and named is dropped, and the write goes the common way.
    if (const auto file = FilesAhead::shared().take(target.parent_path());
        file && fill_made_ahead(*file, temporary, bytes, options)) {
      auto placed = move_into_place(temporary, target, options);
      if (!placed) ::unlink(temporary.c_str());
      return placed;
    }
  }
  auto written = fill(temporary, bytes, options);
  // The folder is made only when it is found missing: it nearly always exists.
  if (!written && written.error().kind == ErrorKind::not_found && options.create_parents) {
    KIV_TRY(create_parent_directories(target));
    written = fill(temporary, bytes, options);
  }
  if (written) written = move_into_place(temporary, target, options);
  if (!written) ::unlink(temporary.c_str());
  return written;
}

void make_files_ahead() { FilesAhead::shared().ask(); }

}  // namespace kiv::os
