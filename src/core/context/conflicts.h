// Conflict records: a peer's copy of a file that could not be ordered against ours, kept in the
// worktree as .conflicts/<name>.<hash>.md until a later version supersedes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/locked_worktree.h"

namespace kiv::context {

// Names are relative to the worktree.
bool is_conflict_record(std::string_view name);
bool is_conflict_record_of(std::string_view record, std::string_view name);

// Writes the record and commits the worktree. The same content twice makes one record.
Result<Path> record_conflict(const LockedWorktree& worktree, std::string_view name,
                             std::string_view content);

// The records of one file, or of all, sorted.
std::vector<Path> list_conflicts(const Path& worktree, std::optional<std::string_view> name = {});

}  // namespace kiv::context
