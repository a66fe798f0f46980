/*
 * Derives one lock file per worktree from its path and waits for it up to a bound. Callers agree
 * on a lock only if they pass the same base.
 */
#include "core/context/worktree_lock.h"

#include "base/crypto/hash.h"
#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::context {

// A setting that is not an unsigned number counts as unset.
os::Duration wait_bound() {
  const std::string setting = os::env("KIV_TEST_WT_LOCK_WAIT_MS").value_or("");
  return os::from_ms(text::parse_unsigned(text::trim(setting)).value_or(10'000));
}

Path lock_path(const Path& base, const Path& worktree) {
  // A path that cannot be resolved, such as one not yet made, is hashed as given.
  const Path real = os::canonical(worktree).value_or(worktree);
  const std::string hash = crypto::sha256_hex(text::to_lower(text::utf8_lossy(real.native())));
  // The first 16 hex digits of the hash name the file.
  return base / "kiv-wt-locks" / fmt::format("{:.16}.lock", hash);
}

Result<WorktreeLock> acquire_with_bound(const Path& base, const Path& worktree, os::Duration bound,
                                        LockMode mode) {
  const Path path = lock_path(base, worktree);
  const os::Instant start = os::now();
  auto lock = os::FileLock::acquire(
      path, {.shared = mode == LockMode::shared, .deadline = bound, .create_parents = true});
  // Only a timeout gets the text below; other errors pass through unchanged.
  if (lock || lock.error().kind != ErrorKind::timed_out) return lock;
  return fail(ErrorKind::timed_out,
              "WORKTREE_LOCK_TIMEOUT: {} not acquired after {}ms (bound {}ms) for worktree {}",
              path, os::to_ms(os::now() - start), os::to_ms(bound), worktree);
}

}  // namespace kiv::context
