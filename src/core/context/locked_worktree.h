// A worktree while we hold its lock: the only way in which its branch moves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/git.h"
#include "core/context/worktree_lock.h"

namespace kiv::context {

class [[nodiscard]] LockedWorktree {
 public:
  // See BranchStore::lock_worktree.
  LockedWorktree(Path path, WorktreeLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  const Path& path() const { return path_; }
  Result<std::string> head() const;

  // Commits what changed at these paths, or with none anywhere. Gives the commit's id, or none
  // when nothing had changed.
  Result<std::optional<std::string>> commit(std::string_view message,
                                            const std::vector<std::string>& paths = {}) const;

  // Commits the files as they stand, with the head and `other` for parents.
  Result<std::string> merge_commit(const std::string& other, std::string_view message) const;

  Result<> fast_forward(const std::string& target) const;

 private:
  GitOptions git_options() const;
  // What git printed, trimmed.
  Result<std::string> git(const GitArgs& args) const;

  Path path_;
  WorktreeLock lock_;
};

}  // namespace kiv::context
