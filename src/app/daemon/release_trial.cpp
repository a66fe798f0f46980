/*
 * Backs the trial with the release cache: it turns the cache's record into the trial's states, and
 * writes the trial's verdict back. `applied_state` has to run before `staged_artifact_hash`, which
 * asks about the version that the former remembered. A verdict goes into the cache first and to
 * the subnets' notices after that; a rollback puts the executable back before either. Nothing here
 * returns a failure to the trial: failed cache writes are dropped, and the other failures are
 * reported and passed over.
 */
#include "app/daemon/release_trial.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/os/file.h"
#include "base/os/output.h"
#include "core/mail/notif_store.h"
#include "core/trust/node_key.h"
#include "service/notify/notifier.h"
#include "service/notify/policy.h"
#include "service/notify/update_notices.h"

namespace kiv::daemon {

// A pending record also sets `pending_version_`, which is 0 until then. No record, like a record
// that is neither pending nor rolled back, reads as settled.
AppliedState CacheTrialEnv::applied_state() {
  const auto record = cache_.applied_state();
  if (!record) return Settled{};
  if (const auto* pending = std::get_if<update::AppliedPending>(&*record)) {
    pending_version_ = pending->version;
    return Candidate{pending->version, pending->prior_version, Path(pending->rollback_binary)};
  }
  if (const auto* rolled = std::get_if<update::RolledBackRecord>(&*record)) {
    // Filled by position with two numbers of one kind, so the order matters: first the version
    // that failed, then the one that runs instead.
    return RolledBack{rolled->quarantine_version, rolled->running_version,
                      Path(rolled->rollback_binary)};
  }
  return Settled{};
}

std::optional<std::string> CacheTrialEnv::staged_artifact_hash() {
  return cache_.staged_artifact_hash(pending_version_);
}

namespace {

constexpr std::string_view staged_key = "kiv-core:update-staged";
constexpr std::string_view rollback_key = "kiv-core:rollback";

// Once the release runs, neither its question nor an earlier rollback's notice applies.
void dismiss_update_notices(const Home& home) {
  auto store = mail::NotifStore::open(home);
  if (!store) return os::report("UPDATE_DISMISS_DROP: notif store unavailable");
  // Notices are kept per subnet, so both keys are dismissed in each; one that fails is reported
  // and the rest still get their turn.
  for (const notify::NotifSurfacePolicy::Subnet& subnet :
       notify::NotifSurfacePolicy::load(home).subnets) {
    for (const std::string_view key : {staged_key, rollback_key}) {
      if (auto dismissed = store->dismiss_by_coalesce_key(subnet.name.str(), key); !dismissed) {
        os::report("UPDATE_DISMISS_FAIL:{}:{}:{}", subnet.name, key, dismissed.error());
      }
    }
  }
}

void notify_rollback(const Home& home, std::uint64_t failed, std::uint64_t restored) {
  auto notifier = notify::Notifier::open(home);
  const auto key = trust::load_existing_node_key(home);
  if (!notifier || !key) return os::report("ROLLBACK_NOTIF_DROP: notif store unavailable");
  // A copy, so that the loop does not lean on the notifier's own policy while it calls that same
  // notifier.
  const std::vector<notify::NotifSurfacePolicy::Subnet> subnets = notifier->policy().subnets;
  for (const notify::NotifSurfacePolicy::Subnet& subnet : subnets) {
    const auto produced = notifier->produce_and_first_fire(
        key->node_id(), notify::rollback_notice(subnet.name.str(), failed, restored));
    if (!produced) os::report("ROLLBACK_NOTIF_FAIL:{}:{}", subnet.name, produced.error());
  }
}

}  // namespace

// Failures are ignored: the trial has decided, and a record that did not land is read as pending
// again by the next daemon, which tries the candidate once more.
void CacheTrialEnv::record_promoted(std::uint64_t version) {
  std::ignore = cache_.record_applied_state(update::Applied{version});
  std::ignore = cache_.record_applied(version);
  std::ignore = cache_.record_last_outcome("applied");
  dismiss_update_notices(home_);
}

namespace {

// A copy renamed into place: the rollback copy stays, for the brain that runs from it.
Result<> restore_executable(const Path& rollback_binary, const Path& executable) {
  // Beside the executable, since a rename replaces a file in one step only within a file system.
  // The process id keeps two processes from sharing the name: for `/opt/kiv` and process 812 it is
  // `/opt/.kiv.restore-812`.
  const Path incoming = executable.parent_path() /
                        fmt::format(".{}.restore-{}", executable.filename().string(), ::getpid());
  // With the mode of the executable that it replaces, which other accounts may run.
  const auto replaced = os::file_info(executable);
  KIV_TRY(os::copy_file(rollback_binary, incoming, replaced ? replaced->mode : 0755));
  // Only this step touches the executable's name. A process that still runs the old file keeps it,
  // whereas writing into a running executable would be refused.
  if (auto renamed = os::rename(incoming, executable); !renamed) {
    std::ignore = os::remove_file(incoming);
    return renamed;
  }
  return {};
}

}  // namespace

void CacheTrialEnv::record_rolled_back(const RolledBack& rollback) {
  // Nothing is restored when no executable is given, or when the rollback copy is the executable
  // itself. A restore that fails is only reported: the rollback is recorded and announced all the
  // same.
  if (!executable_.empty() && rollback.rollback_binary != executable_) {
    if (const auto restored = restore_executable(rollback.rollback_binary, executable_);
        !restored) {
      os::report("BRAIN_ROLLBACK_RESTORE_FAIL: {} still holds the failed release: {}",
                 executable_.string(), restored.error());
    }
  }
  // With version 7 failed and 6 running, the record holds 7, 6 and the path of the rollback copy,
  // and the outcome reads "rolled-back:7".
  std::ignore = cache_.record_applied_state(update::RolledBackRecord{
      rollback.quarantined, rollback.running, rollback.rollback_binary.string()});
  std::ignore = cache_.record_last_outcome(fmt::format("rolled-back:{}", rollback.quarantined));
  notify_rollback(home_, rollback.quarantined, rollback.running);
}

}  // namespace kiv::daemon
