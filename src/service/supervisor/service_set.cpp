#include "service/supervisor/service_set.h"

#include <algorithm>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/toml/names.h"
#include "core/adapter/option.h"
#include "core/adapter/registry.h"
#include "service/supervisor/pid_record.h"

namespace kiv::supervisor {
namespace {

// A service runs under its adapter's bare name, so no profile has a say in it.
std::vector<DeclaredService> declared_services(const Home& home, ServiceSet::Only only) {
  std::vector<DeclaredService> declared;
  for (const auto& [record, manifest] : adapter::registered(home)) {
    if (!manifest.service || (only && record.name != *only)) continue;
    declared.push_back({record.name, record.source_dir, *manifest.service});
  }
  return declared;
}

bool declares(const std::vector<DeclaredService>& declared, const std::string& option) {
  return std::ranges::find(declared, option, &DeclaredService::option) != declared.end();
}

}  // namespace

std::string_view display_name(QuiesceOutcome outcome) {
  switch (outcome) {
    case QuiesceOutcome::not_running: return "NotRunning";
    case QuiesceOutcome::cooperative: return "Cooperative";
    case QuiesceOutcome::force_killed: return "ForceKilled";
    case QuiesceOutcome::kill_unconfirmed: break;
  }
  return "KillUnconfirmed";
}

std::vector<OptionOutcome> ServiceSet::reconcile(ReconcileReason reason, Only only) {
  const std::scoped_lock turn(turn_);
  if (closed_) return {};
  const std::vector<DeclaredService> declared = declared_services(home_, only);
  for (const std::string& option : supervised_options(only)) {
    if (declares(declared, option)) continue;
    os::report("SERVICE_STOPPING:{}: no active adapter declares it any longer", option);
    stop_service(option);
  }
  std::vector<OptionOutcome> outcomes;
  for (const DeclaredService& service : declared)
    outcomes.push_back(reconcile_one(service, reason));
  return outcomes;
}

OptionOutcome ServiceSet::reconcile_one(const DeclaredService& service, ReconcileReason reason) {
  using enum ServiceOutcome;
  const std::string& option = service.option;
  const ServiceStatus state = state_of(option);
  if (reason != ReconcileReason::bind && state.latch != ServiceLatch::none) {
    Slot& slot = slot_of(option);
    const std::scoped_lock lock(state_);
    slot.latch = {};
  }

  if (state.held) return {option, held};
  if (state.supervised) return {option, already_running};
  if (reason != ReconcileReason::bind) {
    if (service.table.start == adapter::ServiceStart::bind) return {option, bind_deferred};
  } else if (state.latch != ServiceLatch::none) {
    return {option, state.latch == ServiceLatch::gave_up ? latched : startup_fault, state.detail};
  }

  const auto begun = start_service(service);
  if (begun) return {option, started};
  os::report("SERVICE_NOT_STARTED:{}: {}", option, begun.error());
  return {option, startup_fault, begun.error().text};
}

Result<> ServiceSet::start_service(const DeclaredService& service) {
  const ServiceDir dir(home_, service.option);
  KIV_TRY(
      with_context(fmt::format("service dir {}", dir.path()), os::create_directories(dir.path())));
  KIV_TRY(sweep_orphan(dir, service.option, tuning_.kill_wait));
  // One left by a daemon that died in a quiesce would send every new run straight out again.
  std::ignore = os::remove_file(dir.stop_marker());

  Slot& slot = slot_of(service.option);
  slot.thread.join();
  slot.stop = std::make_unique<os::StopFlag>();
  const std::scoped_lock lock(state_);
  slot.thread = KIV_TRY(os::Thread::start("service", [this, &slot, service] {
    LatchEntry latch = supervise(home_, service, tuning_, *slot.stop, slot.held);
    const std::scoped_lock ending(state_);
    slot.latch = std::move(latch);
    slot.supervised = false;
    ended_.notify_all();
  }));
  slot.supervised = true;
  return {};
}

void ServiceSet::stop_service(const std::string& option) {
  Slot& slot = slot_of(option);
  slot.stop->stop();
  slot.thread.join();
}

void ServiceSet::stop_all() {
  const std::scoped_lock turn(turn_);
  closed_ = true;
  const std::vector<std::string> options = supervised_options(std::nullopt);
  // All at once, so that their waits do not add up.
  for (const std::string& option : options) slot_of(option).stop->stop();
  for (const std::string& option : options) stop_service(option);
}

std::vector<ServiceStatus> ServiceSet::status(Only only) const {
  const std::vector<DeclaredService> declared = declared_services(home_, only);
  std::vector<ServiceStatus> rows;
  for (const DeclaredService& service : declared) {
    rows.push_back(state_of(service.option));
    rows.back().start = toml::name_of(service.table.start);
  }
  for (const std::string& option : supervised_options(only)) {
    if (!declares(declared, option)) rows.push_back(state_of(option));
  }
  for (ServiceStatus& row : rows) row.advisory = ServiceDir(home_, row.option).advisory();
  return rows;
}

QuiesceOutcome ServiceSet::quiesce_for_update(const std::string& option,
                                              const adapter::Service& table) {
  std::unique_lock turn(turn_);
  Slot& slot = slot_of(option);
  slot.held = true;
  if (!state_of(option).supervised) return QuiesceOutcome::not_running;
  turn.unlock();  // The grace can be long, and other services must not wait it out.

  const ServiceDir dir(home_, option);
  if (const auto asked = os::write_file(dir.stop_marker(), ""); !asked) {
    os::report("SERVICE_STOP_MARKER_FAIL:{}: {} — falling through to the deadline", option,
               asked.error());
  }
  const bool cooperated = wait_until_unsupervised(slot, os::from_ms(table.stop_grace_ms));
  if (!cooperated) {
    os::report("SERVICE_FORCE_KILL:{}: no cooperative exit within {}ms", option,
               table.stop_grace_ms);
    const std::scoped_lock again(turn_);
    stop_service(option);
  }
  std::ignore = os::remove_file(dir.stop_marker());

  if (!wait_for_recorded_exit(dir, tuning_.kill_wait)) {
    os::report(
        "SERVICE_KILL_UNCONFIRMED:{}: still reads alive after the force-kill — REFUSING to report "
        "the ground clear",
        option);
    return QuiesceOutcome::kill_unconfirmed;
  }
  return cooperated ? QuiesceOutcome::cooperative : QuiesceOutcome::force_killed;
}

void ServiceSet::release_hold(const std::string& option) { slot_of(option).held = false; }

std::vector<OptionOutcome> ServiceSet::release_hold_and_reconcile(const std::string& option) {
  release_hold(option);
  return reconcile(ReconcileReason::hold_release, adapter::split_option(option).adapter);
}

ServiceSet::Slot& ServiceSet::slot_of(const std::string& option) {
  const std::scoped_lock lock(state_);
  return slots_[option];
}

ServiceStatus ServiceSet::state_of(const std::string& option) const {
  const std::scoped_lock lock(state_);
  const auto entry = slots_.find(option);
  if (entry == slots_.end()) return {.option = option};
  const Slot& slot = entry->second;
  return {.option = option,
          .supervised = slot.supervised,
          .held = slot.held,
          .latch = slot.latch.latch,
          .detail = slot.latch.detail};
}

std::vector<std::string> ServiceSet::supervised_options(Only only) const {
  const std::scoped_lock lock(state_);
  std::vector<std::string> options;
  for (const auto& [option, slot] : slots_) {
    if (slot.supervised && (!only || option == *only)) options.push_back(option);
  }
  return options;
}

bool ServiceSet::wait_until_unsupervised(const Slot& slot, os::Deadline deadline) {
  std::unique_lock lock(state_);
  return ended_.wait_until(lock, deadline.at(), [&] { return !slot.supervised; });
}

}  // namespace kiv::supervisor
