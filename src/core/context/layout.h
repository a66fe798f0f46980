// What the context store's branches are called and where its files lie. Nothing here touches the
// disk, so a reader needs no more than this. `root` is Home::tracked_dir.
//
//   .seed.git/                                     the bare repository
//   agents/<id>/                                   the worktree of branch a-<id>
//     live-role.md, live-context.md
//   projects/<project>/                            the worktree of branch p-<project>
//     <id>/project-context.md
#pragma once

#include <string>
#include <string_view>

#include "base/os/path.h"
#include "core/protocol/ids.h"

namespace kiv::context {

inline constexpr std::string_view agent_branch_prefix = "a-";
inline constexpr std::string_view project_branch_prefix = "p-";
inline constexpr std::string_view project_context_name = "project-context.md";

std::string agent_branch(std::string_view id);
std::string project_branch(std::string_view project);

// One of the two prefixes and then a valid id. No other name from a peer may reach git or a path.
bool is_context_branch(std::string_view branch);
// Fails with invalid_input for any other name.
Result<Path> worktree_of_branch(const Path& root, std::string_view branch);

Path seed_git_dir(const Path& root);
Path projects_dir(const Path& root);
Path agent_worktree(const Path& root, const PerchName& id);
Path live_role_file(const Path& root, const PerchName& id);
Path live_context_file(const Path& root, const PerchName& id);
// `project` comes from project_id_for_dir, or has passed validate_endpoint_id.
Path project_context_file(const Path& root, std::string_view project, const PerchName& agent);

}  // namespace kiv::context
