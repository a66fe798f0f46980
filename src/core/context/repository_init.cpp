#include "core/context/repository_init.h"

#include <algorithm>
#include <tuple>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/ascii.h"
#include "base/text/trim.h"
#include "core/context/git.h"
#include "core/context/worktree_lock.h"

namespace kiv::context {
namespace {

constexpr int init_attempts = 20;
constexpr std::chrono::milliseconds init_backoff_step{10};
constexpr int config_attempts = 15;
constexpr std::chrono::milliseconds config_backoff_step{15};

// The temporary files of os::atomic_write: one writer's commit must not pick up another's.
constexpr std::string_view excluded_files = "*.tmp.[0-9]*-[0-9]*\n";

// Git writes HEAD early and the object directory last.
bool is_repository(const Path& directory) {
  return os::exists(directory / "HEAD") && os::exists(directory / "objects");
}

Result<> init_bare(const Path& directory) {
  for (int attempt = 1;; ++attempt) {
    const auto made = run_git_ok({"init", "--bare", directory});
    if (made || is_repository(directory)) return {};
    if (attempt == init_attempts) {
      return fail("git init --bare did not produce a repo after {} attempts: {}", init_attempts,
                  made.error());
    }
    os::sleep_for(attempt * init_backoff_step);
  }
}

Result<GitOutput> git_config(const Path& directory, const std::string& first,
                             const std::string& second) {
  return run_git({"-C", directory, "config", first, second}, {.git_dir = "."});
}

bool tells_of_contention(std::string_view complaint) {
  static constexpr std::string_view signs[] = {
      "could not lock",        "config.lock",
      "unable to access",      "permission denied",
      "could not read config", "error occurred while reading the configuration",
  };
  const std::string lower = text::ascii_lower(complaint);
  return std::ranges::any_of(signs, [&](std::string_view sign) { return lower.contains(sign); });
}

Result<> ensure_config(const Path& directory, const std::string& key, const std::string& value) {
  for (int attempt = 1;; ++attempt) {
    const auto current = git_config(directory, "--get", key);
    if (current && current->succeeded() && current->stdout_trimmed() == value) return {};
    const GitOutput set = KIV_TRY(git_config(directory, key, value));
    if (set.succeeded()) return {};
    if (!tells_of_contention(set.err)) return fail(git_failure({"config", key, value}, set));
    if (attempt == config_attempts) {
      return fail("git config {} {}: config stayed contended after {} attempts: {}", key, value,
                  config_attempts, text::trim(set.err));
    }
    os::sleep_for(attempt * config_backoff_step);
  }
}

}  // namespace

Result<> ensure_repository(const Path& directory) {
  if (is_repository(directory)) return {};
  KIV_TRY(os::create_directories(directory));
  const WorktreeLock lock = KIV_TRY(acquire_with_bound(directory, directory, wait_bound()));
  if (is_repository(directory)) return {};

  KIV_TRY(os::atomic_write(directory / "info/exclude", excluded_files, {.create_parents = true}));
  KIV_TRY(init_bare(directory));
  KIV_TRY(ensure_config(directory, "core.autocrlf", "false"));
  std::ignore = git_config(directory, "worktree.useRelativePaths", "true");
  return {};
}

}  // namespace kiv::context
