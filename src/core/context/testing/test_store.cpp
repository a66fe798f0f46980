/*
 * Drives a context store for tests through its own branch store and plain git commands. put goes
 * through a worktree to a commit, and the readers look at what is committed, so edits left in a
 * worktree do not show in them.
 */
#include "core/context/testing/test_store.h"

#include "core/context/worktree_files.h"

namespace kiv::context::testing {

using os::testing::must;

TestStore::TestStore() : ContextStore(must(open_or_init(home))) {}

// The worktree must exist before the file is written, and the file before the commit, which takes
// it from there.
std::string TestStore::put(const std::string& branch, std::string_view name,
                           std::string_view bytes) const {
  const Path worktree = must(worktree_of_branch(root(), branch));
  must(branch_store().ensure_worktree(branch, worktree));
  must(write_in_worktree(worktree, name, bytes));
  return must(branch_store().commit_in_worktree(worktree, {}, "put")).value();
}

std::string TestStore::tip(std::string_view branch) const {
  return must(branch_store().tip(branch)).value();
}

std::vector<std::string> TestStore::files(std::string_view branch) const {
  return must(branch_store().ls_files_at(branch));
}

// A name that the branch does not hold is a failure here, not an empty string.
std::string TestStore::read(std::string_view branch, std::string_view name) const {
  return must(branch_store().read_at(branch, name)).value();
}

std::string TestStore::last_message(std::string_view branch) const {
  return git({"log", "-1", "--format=%s", branch_ref(branch)});
}

// Trimming drops the final newline, so an object id that git prints can serve directly as an
// argument to the next call.
std::string TestStore::git(const GitArgs& args, std::string_view input) const {
  return must(branch_store().git(args, input)).stdout_trimmed();
}

}  // namespace kiv::context::testing
