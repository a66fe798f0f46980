// The trial's view of the release cache: what was applied, and what the trial decided.
#pragma once

#include "app/daemon/trial.h"
#include "core/home/home.h"
#include "service/update/release_cache.h"

namespace kiv::daemon {

// A rollback also puts the previous executable back at `executable`, where the apply had put the
// failed one, so that commands and the next daemon do not run what failed, and tells the user in
// every subnet; a promotion dismisses the notices of the update.
class CacheTrialEnv : public TrialEnv {
 public:
  CacheTrialEnv(Home home, update::ReleaseCache cache, Path executable)
      : home_(std::move(home)), cache_(std::move(cache)), executable_(std::move(executable)) {}

  AppliedState applied_state() override;
  std::optional<std::string> staged_artifact_hash() override;
  void record_promoted(std::uint64_t version) override;
  void record_rolled_back(const RolledBack& rollback) override;

 private:
  Home home_;
  update::ReleaseCache cache_;
  Path executable_;
  std::uint64_t pending_version_ = 0;
};

}  // namespace kiv::daemon
