/*
 * Settles a candidate's trial through `TrialEnv`. When `promote_if_genuine` gives false it has
 * recorded nothing, so the candidate stays pending until the caller passes it to `roll_back`.
 */
#include "app/daemon/trial.h"

#include <algorithm>

#include "base/os/output.h"

namespace kiv::daemon {

bool promote_if_genuine(TrialEnv& env, const Candidate& candidate, std::uint64_t generation,
                        const std::optional<std::string>& ready_hash) {
  const std::optional<std::string> staged_hash = env.staged_artifact_hash();
  // This branch goes on to the promotion below. If both hashes are missing, the log names the
  // artifact's.
  if (!staged_hash || !ready_hash) {
    os::report("PROMOTE_BYTES_UNVERIFIED:{}:{}", candidate.version,
               staged_hash ? "ready-hash-absent" : "artifact-hash-absent");
  } else if (staged_hash != ready_hash) {
    // Compared as text, so both must be written in the same letter case.
    os::report(
        "BRAIN_PROMOTE_REJECTED: candidate v{} ready but running the WRONG bytes (generation {}) — "
        "rolling back",
        candidate.version, generation);
    return false;
  }
  os::report("BRAIN_PROMOTED: candidate v{} signalled ready (generation {}) — swap accepted",
             candidate.version, generation);
  env.record_promoted(candidate.version);
  return true;
}

void roll_back(TrialEnv& env, const Candidate& candidate) {
  // Without a recorded prior version, the one before is assumed: 5 gives 4. The floor of 1 makes
  // version 0 give 0 instead of wrapping round.
  const std::uint64_t prior =
      candidate.prior_version.value_or(std::max<std::uint64_t>(candidate.version, 1) - 1);
  os::report(
      "BRAIN_ROLLBACK: update v{0} failed readiness — rolling back to v{1} ({2}), quarantining "
      "v{0}",
      candidate.version, prior, candidate.rollback_binary.string());
  env.record_rolled_back({candidate.version, prior, candidate.rollback_binary});
}

}  // namespace kiv::daemon
