#include "core/context/stale_locks.h"

#include "base/os/file.h"
#include "core/home/perch.h"

namespace kiv::context {
namespace {

bool is_stale(const Path& lock, os::Duration max_age, std::uint64_t now_ms) {
  const auto info = os::file_info(lock);
  return info && info->size == 0 && info->modified_ms() <= now_ms &&
         now_ms - info->modified_ms() >= os::to_ms(max_age);
}

}  // namespace

std::vector<Path> sweep_stale_index_locks(const Path& repository, os::Duration max_age,
                                          const os::Clock& clock) {
  std::vector<Path> git_dirs = home::list_subdirectories(repository / "worktrees");
  git_dirs.insert(git_dirs.begin(), repository);
  std::vector<Path> removed;
  for (const Path& git_dir : git_dirs) {
    const Path lock = git_dir / "index.lock";
    if (is_stale(lock, max_age, clock.now_ms()) && os::remove_file(lock)) removed.push_back(lock);
  }
  return removed;
}

}  // namespace kiv::context
