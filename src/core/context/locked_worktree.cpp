/*
 * Moves the branch of one worktree by running git in it, while the object holds the lock. Commands
 * go through git(), which turns a failed one into an error. The exception is the diff in commit,
 * where the exit status is itself the answer.
 */
#include "core/context/locked_worktree.h"

namespace kiv::context {

// The repository is named: from a directory that has lost its ".git", git would climb to whatever
// repository the state home lies in, and commit there.
GitOptions LockedWorktree::git_options() const { return {.cwd = path_, .git_dir = ".git"}; }

Result<std::string> LockedWorktree::git(const GitArgs& args) const {
  return KIV_TRY(run_git_ok(args, git_options())).stdout_trimmed();
}

Result<std::string> LockedWorktree::head() const { return git({"rev-parse", "HEAD"}); }

Result<std::optional<std::string>> LockedWorktree::commit(
    std::string_view message, const std::vector<std::string>& paths) const {
  // After "--" a path that begins with a dash is not taken for an option.
  GitArgs add{"add", "--"};
  add.insert(add.end(), paths.begin(), paths.end());
  if (paths.empty()) add.emplace_back(".");
  KIV_TRY(git(add));
  // Exit status 0 means that the index equals the head. Committing then would fail, as git refuses
  // an empty commit.
  const GitOutput unchanged = KIV_TRY(run_git({"diff", "--cached", "--quiet"}, git_options()));
  if (unchanged.succeeded()) return std::nullopt;
  KIV_TRY(git({"commit", "-m", std::string(message)}));
  return KIV_TRY(head());
}

Result<std::string> LockedWorktree::merge_commit(const std::string& other,
                                                 std::string_view message) const {
  KIV_TRY(git({"add", "-A", "--", "."}));
  const std::string tree = KIV_TRY(git({"write-tree"}));
  const std::string parent = KIV_TRY(head());
  // commit-tree only writes the commit object. The branch does not move until update-ref, so a
  // failure before that leaves the head where it was.
  std::string merge =
      KIV_TRY(git({"commit-tree", tree, "-p", parent, "-p", other, "-m", std::string(message)}));
  // Given the old value too, git refuses the update if the head is no longer at `parent`.
  KIV_TRY(git({"update-ref", "HEAD", merge, parent}));
  return merge;
}

Result<> LockedWorktree::fast_forward(const std::string& target) const {
  // If the branches have diverged this fails, and makes no merge commit.
  KIV_TRY(git({"merge", "--ff-only", target}));
  return {};
}

}  // namespace kiv::context
