#include "app/daemon/housekeeping.h"

#include <algorithm>
#include <set>

#include "base/os/output.h"
#include "core/context/layout.h"
#include "core/context/stale_locks.h"
#include "core/home/daemon_config.h"
#include "core/home/sweep.h"
#include "core/trust/attachment.h"

namespace kiv::daemon {

void sweep_stale_git_locks(const Home& home) {
  constexpr std::chrono::seconds max_age{60};
  const Path repository = context::seed_git_dir(home.tracked_dir());
  for (const Path& lock :
       context::sweep_stale_index_locks(repository, max_age, os::system_clock())) {
    os::report("STALE_LOCK_SWEPT:{}", lock.string());
  }
}

void reset_attachments(const Home& home) {
  const std::vector<std::string> detached = home::DaemonConfig::load(home).detached_subnets;
  if (const auto reset = trust::AttachmentStore::reset_to(home, detached); !reset) {
    os::report("ATTACHMENT_RESET_FAIL: {} — serving with all subnets attached", reset.error());
  }
  for (const std::string& subnet : std::set(detached.begin(), detached.end())) {
    os::report("SUBNET_DETACHED:{0} (startup default — run: kiv subnet attach {0})", subnet);
  }
}

void report_perch_census(const Home& home) {
  using enum home::SlotVerdict;
  const home::SweepReport census = home::sweep(home);
  if (!census.root_listed) {
    os::report("PERCH_CENSUS_SKIPPED: perch tree unreadable — nothing classified");
    return;
  }
  const auto occupied = std::ranges::count_if(census.entries, [](const home::SweepEntry& entry) {
    return home::verdict_label(entry.verdict).starts_with("OCCUPIED-");
  });
  os::report(
      "PERCH_CENSUS: {} perch dir(s) — {} occupied, {} reapable, {} refused (spool), {} refused "
      "(empty); report only, nothing removed (see: kiv endpoint gc)",
      census.entries.size(), occupied, census.count_of(residue_reapable),
      census.count_of(residue_with_spool), census.count_of(residue_empty));
}

}  // namespace kiv::daemon
