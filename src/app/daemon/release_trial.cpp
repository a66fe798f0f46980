#include "app/daemon/release_trial.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/os/file.h"
#include "base/os/output.h"

namespace kiv::daemon {

AppliedState CacheTrialEnv::applied_state() {
  const auto record = cache_.applied_state();
  if (!record) return Settled{};
  if (const auto* pending = std::get_if<update::AppliedPending>(&*record)) {
    pending_version_ = pending->version;
    return Candidate{pending->version, pending->prior_version, Path(pending->rollback_binary)};
  }
  if (const auto* rolled = std::get_if<update::RolledBackRecord>(&*record)) {
    return RolledBack{rolled->quarantine_version, rolled->running_version,
                      Path(rolled->rollback_binary)};
  }
  return Settled{};
}

std::optional<std::string> CacheTrialEnv::staged_artifact_hash() {
  return cache_.staged_artifact_hash(pending_version_);
}

// Failures are ignored: the trial has decided, and a record that did not land is read as pending
// again by the next daemon, which tries the candidate once more.
void CacheTrialEnv::record_promoted(std::uint64_t version) {
  std::ignore = cache_.record_applied_state(update::Applied{version});
  std::ignore = cache_.record_applied(version);
  std::ignore = cache_.record_last_outcome("applied");
}

namespace {

// A copy renamed into place: the rollback copy stays, for the brain that runs from it.
Result<> restore_executable(const Path& rollback_binary, const Path& executable) {
  const Path incoming = executable.parent_path() /
                        fmt::format(".{}.restore-{}", executable.filename().string(), ::getpid());
  KIV_TRY(os::copy_file(rollback_binary, incoming));
  if (auto renamed = os::rename(incoming, executable); !renamed) {
    std::ignore = os::remove_file(incoming);
    return renamed;
  }
  return {};
}

}  // namespace

void CacheTrialEnv::record_rolled_back(const RolledBack& rollback) {
  if (!executable_.empty() && rollback.rollback_binary != executable_) {
    if (const auto restored = restore_executable(rollback.rollback_binary, executable_);
        !restored) {
      os::report("BRAIN_ROLLBACK_RESTORE_FAIL: {} still holds the failed release: {}",
                 executable_.string(), restored.error());
    }
  }
  std::ignore = cache_.record_applied_state(update::RolledBackRecord{
      rollback.quarantined, rollback.running, rollback.rollback_binary.string()});
  std::ignore = cache_.record_last_outcome(fmt::format("rolled-back:{}", rollback.quarantined));
}

}  // namespace kiv::daemon
