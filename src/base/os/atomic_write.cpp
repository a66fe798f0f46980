#include "base/os/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/os/file.h"
#include "base/text/utf8.h"

namespace kiv::os {
namespace {

constexpr int rename_attempts = 10;
constexpr std::chrono::milliseconds rename_backoff_step{2};

Path temporary_beside(const Path& target) {
  static std::atomic<std::uint64_t> count = 0;
  std::string name = target.filename();
  if (name.empty() || !text::is_valid_utf8(name)) name = "epoch";
  return target.parent_path() / fmt::format("{}.tmp.{}-{}", name, ::getpid(), count++);
}

Result<> fill(const Path& path, std::string_view bytes, const WriteOptions& options) {
  const Fd file =
      KIV_TRY(open_file(path, O_WRONLY | O_CREAT | O_TRUNC, options.mode.value_or(0666)));
  if (options.mode) KIV_TRY(checked(::fchmod(file.get(), *options.mode)));
  KIV_TRY(write_all(file, bytes));
  return options.durable ? checked(::fsync(file.get())) : Result<>{};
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

}  // namespace kiv::os
