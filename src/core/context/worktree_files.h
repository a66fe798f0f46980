// The files of a worktree, by the "/"-separated names that a commit lists. Such a name may come
// from a peer, so nothing here leaves the worktree or follows a symbolic link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::context {

bool is_worktree(const Path& directory);

// False for a name that leads out of the worktree or into git's own files, or that no file can
// have.
bool is_safe_name(std::string_view name);

// None unless it is a regular file that can be read.
std::optional<std::string> read_in_worktree(const Path& worktree, std::string_view name);

// Replaces the file atomically, with the directories it needs. Fails with invalid_input when the
// name is not safe or one of its directories is a link.
Result<> write_in_worktree(const Path& worktree, std::string_view name, std::string_view bytes);

}  // namespace kiv::context
