// One bare git repository, with its branches and their worktrees.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/git.h"
#include "core/context/locked_worktree.h"

namespace kiv::context {

struct BranchTip {
  std::string name;
  std::string commit;

  bool operator==(const BranchTip&) const = default;
};

// A file of a commit. In a commit from a peer, the path can be any bytes.
struct TreeEntry {
  std::string path;
  std::string object;
  bool is_regular = true;  // Not a symbolic link or a submodule.
};

// "refs/heads/<branch>", which nothing but the branch answers to.
std::string branch_ref(std::string_view branch);

// A whole commit id in hexadecimal: never an option, a name or an abbreviation.
bool is_commit_id(std::string_view text);

// A plain value that any processes and threads may use at once. A query fails only when git cannot
// be run; whatever git does not find is a "no". A revision is given to git as it is, so one from a
// peer must have passed is_commit_id.
class BranchStore {
 public:
  static Result<BranchStore> open_or_init(const Path& directory);

  const Path& directory() const { return directory_; }

  // These two take any text for a name.
  Result<bool> has_branch(std::string_view name) const;
  Result<std::optional<std::string>> tip(std::string_view name) const;
  // By name.
  Result<std::vector<std::string>> branches() const;
  // The newest commit first.
  Result<std::vector<BranchTip>> branch_tips_by_recency() const;
  // The refs that begin with the prefix, named without it, in the order of a for-each-ref key.
  Result<std::vector<BranchTip>> tips_under(std::string_view prefix,
                                            std::string_view order = "refname") const;

  // False for whatever is no commit id.
  Result<bool> has_commit(std::string_view id) const;
  // A commit is its own ancestor.
  Result<bool> is_ancestor(const std::string& ancestor, const std::string& descendant) const;

  Result<std::vector<TreeEntry>> tree_at(std::string_view revision) const;
  Result<std::vector<std::string>> ls_files_at(std::string_view revision) const;
  Result<std::optional<std::string>> read_at(std::string_view revision,
                                             std::string_view path) const;
  // The bytes of each entry, in one run of git. None for an object that is not there.
  Result<std::vector<std::optional<std::string>>> read_all(
      std::span<const TreeEntry> entries) const;

  Result<> branch_at(const std::string& name, const std::string& start) const;
  // A new branch starts with one empty commit.
  Result<> ensure_branch(const std::string& name) const;
  // Creates the branch too, if need be.
  Result<> ensure_worktree(const std::string& branch, const Path& worktree) const;
  // These take the branch's worktree along, if it has one.
  Result<> rename_branch(const std::string& from, const Path& from_worktree, const std::string& to,
                         const Path& to_worktree) const;
  Result<> remove_branch(const std::string& name, const Path& worktree) const;

  Result<LockedWorktree> lock_worktree(const Path& worktree) const;
  // Locks the worktree for one LockedWorktree::commit.
  Result<std::optional<std::string>> commit_in_worktree(const Path& worktree,
                                                        const std::vector<std::string>& paths,
                                                        std::string_view message) const;

  // Git stumbles over a worktree that is half made. Whoever adds, moves or removes one holds this
  // lock alone; whoever must not meet one shares it. Take it after a worktree's lock, not before.
  Result<WorktreeLock> lock_repository(LockMode mode) const;

  // Runs git in the repository. Any exit status but 0 is a failure.
  Result<GitOutput> git(GitArgs args, std::optional<std::string_view> input = {}) const;

 private:
  explicit BranchStore(Path directory) : directory_(std::move(directory)) {}

  // None for any exit status but 0.
  Result<std::optional<GitOutput>> ask(GitArgs args) const;
  Result<> seed_unless_present(const std::string& name) const;

  Path directory_;
};

}  // namespace kiv::context
