#include "base/os/atomic_write.h"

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

// A file system shared with another system refuses for a moment while the target is open there.
Result<> move_into_place(const Path& from, const Path& to, bool replace) {
  for (int attempt = 1;; ++attempt) {
    auto moved = replace ? os::rename(from, to) : rename_no_replace(from, to);
    if (moved || moved.error().kind != ErrorKind::permission_denied || attempt == rename_attempts) {
      return moved;
    }
    sleep_for(attempt * rename_backoff_step);
  }
}

}  // namespace

Result<> atomic_write(const Path& target, std::string_view bytes, const WriteOptions& options) {
  if (options.create_parents) KIV_TRY(create_parent_directories(target));
  const Path temporary = temporary_beside(target);
  auto written = fill(temporary, bytes, options);
  if (written) written = move_into_place(temporary, target, options.replace);
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace kiv::os
