// The context files of endpoints and projects, kept in git with a branch and a worktree for each
// (see layout.h). A writer asks for a path, writes the file, and then commits:
//
//   const auto store = KIV_TRY(ContextStore::open_or_init(home));
//   KIV_TRY(os::atomic_write(KIV_TRY(store.live_role_path(id)), role));
//   KIV_TRY(store.commit_live(id, "role"));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/branch_store.h"
#include "core/context/invalidation.h"
#include "core/context/layout.h"
#include "core/home/home.h"

namespace kiv::context {

// A plain value that any processes and threads may use at once. A project id that breaks the rule
// for endpoint ids fails with invalid_input.
class ContextStore {
 public:
  static Result<ContextStore> open_or_init(const Home& home);
  static Result<ContextStore> open_or_init_in(const Path& root);

  const BranchStore& branch_store() const { return branch_store_; }
  const Path& root() const { return root_; }

  // These make sure of the worktree, and of the directory that the file needs, but not of the file.
  Result<Path> ensure_agent_worktree(const EndpointId& id) const;
  Result<Path> live_role_path(const EndpointId& id) const;
  Result<Path> live_context_path(const EndpointId& id) const;
  Result<Path> project_context_path(std::string_view project, const EndpointId& agent) const;

  // These commit all that changed in the worktree. None when nothing had.
  Result<std::optional<std::string>> commit_live(const EndpointId& id,
                                                 std::string_view message) const;
  Result<std::optional<std::string>> commit_project(std::string_view project,
                                                    std::string_view message) const;

  // Copies the committed files of `source` whose names `keep` accepts, commits them and gives
  // their names. With nothing to copy, `target` gets no branch.
  Result<std::vector<std::string>> copy_mind_files(
      const EndpointId& source, const EndpointId& target,
      const std::function<bool(std::string_view name)>& keep, std::string_view message) const;

  // These act on the endpoint's branch and on its part of every project. The first two fail with
  // already_exists when `target` has a branch. A failure halfway undoes nothing.
  Result<> fork_endpoint(const EndpointId& source, const EndpointId& target) const;
  Result<> rename_endpoint(const EndpointId& source, const EndpointId& target) const;
  Result<> remove_endpoint(const EndpointId& id) const;

  // Asks the index writer of the store's home to look again. Never fails.
  void nudge_index(const InvalScope& scope) const;

 private:
  ContextStore(BranchStore branch_store, Path root)
      : branch_store_(std::move(branch_store)), root_(std::move(root)) {}

  Result<Path> project_worktree(std::string_view project) const;
  // The worktrees of the projects in which the endpoint has an entry.
  std::vector<Path> projects_with(const EndpointId& id) const;
  Result<> refuse_existing_branch(const EndpointId& id) const;

  BranchStore branch_store_;
  Path root_;
};

}  // namespace kiv::context
