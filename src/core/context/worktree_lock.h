// The lock by which processes and threads take turns at changing one git worktree.
#pragma once

#include "base/os/clock.h"
#include "base/os/file_lock.h"
#include "base/os/path.h"

namespace kiv::context {

using WorktreeLock = os::FileLock;

enum class LockMode { exclusive, shared };

// 10 seconds, unless KIV_TEST_WT_LOCK_WAIT_MS says otherwise.
os::Duration wait_bound();

// <base>/kiv-wt-locks/<hash>.lock, the same through a link and in any letter case.
Path lock_path(const Path& base, const Path& worktree);

// Fails with timed_out, and a WORKTREE_LOCK_TIMEOUT text, when the lock stays held for `bound`.
Result<WorktreeLock> acquire_with_bound(const Path& base, const Path& worktree, os::Duration bound,
                                        LockMode mode = LockMode::exclusive);

}  // namespace kiv::context
