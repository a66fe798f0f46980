// The trial's view of the release cache: what was applied, and what the trial decided.
#pragma once

#include "app/daemon/trial.h"
#include "service/update/release_cache.h"

namespace kiv::daemon {

class CacheTrialEnv : public TrialEnv {
 public:
  explicit CacheTrialEnv(update::ReleaseCache cache) : cache_(std::move(cache)) {}

  AppliedState applied_state() override;
  std::optional<std::string> staged_artifact_hash() override;
  void record_promoted(std::uint64_t version) override;
  void record_rolled_back(const RolledBack& rollback) override;

 private:
  update::ReleaseCache cache_;
  std::uint64_t pending_version_ = 0;
};

}  // namespace kiv::daemon
