/*
 * Turns ids into branch names and paths, and branch names back into worktree paths, by string work
 * alone. worktree_of_branch holds the one rule for what a context branch is, and is_context_branch
 * asks it, so the two cannot disagree.
 */
#include "core/context/layout.h"

#include "base/text/trim.h"

namespace kiv::context {
namespace {

Path agents_dir(const Path& root) { return root / "agents"; }

}  // namespace

std::string agent_branch(std::string_view id) {
  return fmt::format("{}{}", agent_branch_prefix, id);
}

std::string project_branch(std::string_view project) {
  return fmt::format("{}{}", project_branch_prefix, project);
}

bool is_context_branch(std::string_view branch) {
  // Only success matters here, so an empty root will do.
  return worktree_of_branch({}, branch).has_value();
}

Result<Path> worktree_of_branch(const Path& root, std::string_view branch) {
  // Just the leading prefix is cut: p-h-first gives projects/h-first, and a-bob gives agents/bob.
  const auto agent = text::strip_prefix(branch, agent_branch_prefix);
  const auto id = agent ? agent : text::strip_prefix(branch, project_branch_prefix);
  // The id becomes a path component below, so it is checked before it is joined.
  if (!id || !protocol::validate_endpoint_id(*id)) {
    return fail(ErrorKind::invalid_input, "not a context branch: {}", branch);
  }
  return (agent ? agents_dir(root) : projects_dir(root)) / *id;
}

Path seed_git_dir(const Path& root) { return root / ".seed.git"; }

Path projects_dir(const Path& root) { return root / "projects"; }

Path agent_worktree(const Path& root, const PerchName& id) {
  return agents_dir(root) / id.component();
}

Path live_role_file(const Path& root, const PerchName& id) {
  return agent_worktree(root, id) / "live-role.md";
}

Path live_context_file(const Path& root, const PerchName& id) {
  return agent_worktree(root, id) / "live-context.md";
}

// The project is joined just as it comes, while the agent goes through component().
Path project_context_file(const Path& root, std::string_view project, const PerchName& agent) {
  return projects_dir(root) / project / agent.component() / project_context_name;
}

}  // namespace kiv::context
