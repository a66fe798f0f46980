/*
 * Keeps each endpoint's own files on a branch with its own worktree, and its project contexts in a
 * directory named after it inside the project worktrees. The path methods create the worktree on
 * demand and hand out a place to write; commit_live or commit_project then records what was
 * written there. Fork, rename and remove deal with the endpoint's branch first and then go through
 * the projects that projects_with finds, with a separate commit for each. They nudge the index
 * last, when the changes are committed.
 */
#include "core/context/context_store.h"

#include "base/os/file.h"
#include "core/context/conflicts.h"
#include "core/context/worktree_files.h"
#include "core/home/perch.h"

namespace kiv::context {
namespace {

std::string project_context_of(const EndpointId& id) {
  return fmt::format("{}/{}", id, project_context_name);
}

// An empty directory is what one leaves who asked for the path and wrote nothing, and a rename
// replaces it. Into anything else the endpoint's entry would be moved, or fail to move halfway.
bool holds_entry(const Path& path) {
  const auto info = os::link_info(path);
  if (!info) return false;
  const auto entries = os::list_directory(path);
  // Whatever is no directory, or cannot be listed, counts as an entry, so in doubt the rename is
  // refused.
  return info->type != os::FileType::directory || !entries || !entries->empty();
}

// Both the rename and its commit lie under the lock, so no other commit can hold half of it.
Result<> rename_in_project(const LockedWorktree& project, const EndpointId& source,
                           const EndpointId& target) {
  KIV_TRY(os::rename(project.path() / source.component(), project.path() / target.component()));
  KIV_TRY(project.commit(fmt::format("rename {} -> {}", source, target)));
  return {};
}

}  // namespace

Result<ContextStore> ContextStore::open_or_init(const Home& home) {
  return open_or_init_in(home.tracked_dir());
}

Result<ContextStore> ContextStore::open_or_init_in(const Path& root) {
  BranchStore branch_store = KIV_TRY(BranchStore::open_or_init(seed_git_dir(root)));
  return ContextStore(std::move(branch_store), root);
}

Result<Path> ContextStore::ensure_agent_worktree(const EndpointId& id) const {
  Path worktree = agent_worktree(root_, id);
  KIV_TRY(branch_store_.ensure_worktree(agent_branch(id), worktree));
  return worktree;
}

Result<Path> ContextStore::live_role_path(const EndpointId& id) const {
  // The worktree must exist before its path is handed out, but the file itself need not.
  KIV_TRY(ensure_agent_worktree(id));
  return live_role_file(root_, id);
}

Result<Path> ContextStore::live_context_path(const EndpointId& id) const {
  KIV_TRY(ensure_agent_worktree(id));
  return live_context_file(root_, id);
}

Result<Path> ContextStore::project_context_path(std::string_view project,
                                                const EndpointId& agent) const {
  const Path worktree = KIV_TRY(project_worktree(project));
  KIV_TRY(branch_store_.ensure_worktree(project_branch(project), worktree));
  Path file = project_context_file(root_, project, agent);
  // In a project that the agent has not written to, its directory is still absent.
  KIV_TRY(os::create_parent_directories(file));
  return file;
}

Result<std::optional<std::string>> ContextStore::commit_live(const EndpointId& id,
                                                             std::string_view message) const {
  return branch_store_.commit_in_worktree(agent_worktree(root_, id), {}, message);
}

Result<std::optional<std::string>> ContextStore::commit_project(std::string_view project,
                                                                std::string_view message) const {
  const Path worktree = KIV_TRY(project_worktree(project));
  auto commit = KIV_TRY(branch_store_.commit_in_worktree(worktree, {}, message));
  // Without a new commit there is nothing for the index to pick up.
  if (commit) nudge_index(GlobalScope{});
  return commit;
}

Result<std::vector<std::string>> ContextStore::copy_mind_files(
    const EndpointId& source, const EndpointId& target,
    const std::function<bool(std::string_view name)>& keep, std::string_view message) const {
  // Copies from the last commit and not from the source's worktree, so edits not yet committed
  // stay behind and the source needs no lock. Using the id also pins one state, even if the branch
  // moves on meanwhile.
  const auto tip = KIV_TRY(branch_store_.tip(agent_branch(source)));
  if (!tip) return {};
  std::vector<TreeEntry> files = KIV_TRY(branch_store_.tree_at(*tip));
  // Paths in a commit can be any bytes, so they are checked before they become paths in the
  // target's worktree, and keep sees just names that passed.
  std::erase_if(files, [&](const TreeEntry& file) {
    return !file.is_regular || !is_safe_name(file.path) || !keep(file.path);
  });
  // Returns before the target is touched, so a source with nothing to copy creates no branch or
  // worktree for it.
  if (files.empty()) return {};

  const auto contents = KIV_TRY(branch_store_.read_all(files));
  const Path worktree = KIV_TRY(ensure_agent_worktree(target));
  std::vector<std::string> copied;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // An object that the repository does not have is passed over, and its name is missing from the
    // result.
    if (!contents[i]) continue;
    KIV_TRY(write_in_worktree(worktree, files[i].path, *contents[i]));
    copied.push_back(files[i].path);
  }
  KIV_TRY(commit_live(target, message));
  return copied;
}

Result<> ContextStore::fork_endpoint(const EndpointId& source, const EndpointId& target) const {
  // Checked before anything is written, so that a fork never mixes its files into an existing
  // endpoint.
  KIV_TRY(refuse_existing_branch(target));
  // Conflict records concern the source's own unsettled versions and are not copied.
  KIV_TRY(copy_mind_files(source, target, std::not_fn(is_conflict_record),
                          fmt::format("fork of {} (one-time copy)", source)));
  for (const Path& worktree : projects_with(source)) {
    const auto content = read_in_worktree(worktree, project_context_of(source));
    // The source can have a directory in the project without a context file in it.
    if (!content) continue;
    // A project's worktree directory bears the project's name. It was found on disk, so it is
    // validated before use.
    const std::string project = worktree.filename();
    KIV_TRY(protocol::validate_endpoint_id(project));
    KIV_TRY(write_in_worktree(worktree, project_context_of(target), *content));
    KIV_TRY(commit_project(project, fmt::format("fork of {} -> {}", source, target)));
  }
  nudge_index(EndpointScope{target.str()});
  return {};
}

Result<> ContextStore::rename_endpoint(const EndpointId& source, const EndpointId& target) const {
  KIV_TRY(refuse_existing_branch(target));
  const std::vector<Path> projects = projects_with(source);
  // All projects are checked before the first change, so a clash in the last one leaves the branch
  // and the other projects as they were.
  for (const Path& worktree : projects) {
    if (const Path taken = worktree / target.component(); holds_entry(taken)) {
      return fail(ErrorKind::already_exists, "project context already exists: {}", taken);
    }
  }
  // An endpoint can have project contexts without a branch of its own; then just those are
  // renamed.
  if (KIV_TRY(branch_store_.has_branch(agent_branch(source)))) {
    KIV_TRY(branch_store_.rename_branch(agent_branch(source), agent_worktree(root_, source),
                                        agent_branch(target), agent_worktree(root_, target)));
  }
  for (const Path& worktree : projects) {
    // The temporary lock lives until the end of this statement, which covers both the rename and
    // the commit. Each project is unlocked before the next is locked.
    KIV_TRY(rename_in_project(KIV_TRY(branch_store_.lock_worktree(worktree)), source, target));
  }
  // The project contexts, the old name and the new name are separate scopes, and the rename
  // changes all three.
  nudge_index(GlobalScope{});
  nudge_index(EndpointScope{source.str()});
  nudge_index(EndpointScope{target.str()});
  return {};
}

Result<> ContextStore::remove_endpoint(const EndpointId& id) const {
  if (KIV_TRY(branch_store_.has_branch(agent_branch(id)))) {
    KIV_TRY(branch_store_.remove_branch(agent_branch(id), agent_worktree(root_, id)));
  }
  for (const Path& worktree : projects_with(id)) {
    // Held until the end of the loop body, so no other commit can record a half-removed directory.
    const LockedWorktree project = KIV_TRY(branch_store_.lock_worktree(worktree));
    KIV_TRY(os::remove_tree(worktree / id.component()));
    KIV_TRY(project.commit(fmt::format("remove {} (fork source deleted)", id)));
  }
  nudge_index(GlobalScope{});
  nudge_index(EndpointScope{id.str()});
  return {};
}

Result<Path> ContextStore::project_worktree(std::string_view project) const {
  // The name becomes part of a path, so it is validated here, ahead of every use.
  KIV_TRY(protocol::validate_endpoint_id(project));
  return projects_dir(root_) / project;
}

std::vector<Path> ContextStore::projects_with(const EndpointId& id) const {
  std::vector<Path> worktrees = home::list_subdirectories(projects_dir(root_));
  // Keeps the directories that are worktrees and hold something under the endpoint's name, be it a
  // directory or not.
  std::erase_if(worktrees, [&](const Path& worktree) {
    return !is_worktree(worktree) || !os::link_info(worktree / id.component());
  });
  return worktrees;
}

Result<> ContextStore::refuse_existing_branch(const EndpointId& id) const {
  // The branch alone decides; a directory left over without one does not count as an existing
  // endpoint.
  if (!KIV_TRY(branch_store_.has_branch(agent_branch(id)))) return {};
  return fail(ErrorKind::already_exists, "context branch already exists: {}", agent_branch(id));
}

// The index lies beside the store, so a store at a bare relative name has no index to tell.
void ContextStore::nudge_index(const InvalScope& scope) const {
  // A root of "/h/tracked" gives the home "/h", while plain "tracked" has no parent and is
  // skipped.
  if (root_.has_parent_path()) nudge(Home(root_.parent_path()), scope);
}

}  // namespace kiv::context
