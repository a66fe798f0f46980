#include "service/live/live_host.h"

#include <tuple>

#include <fmt/ranges.h>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/thread.h"
#include "core/home/info_updates.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/home/workers.h"
#include "service/hosting/hosted_delivery.h"
#include "service/live/hosted_liveness.h"
#include "service/live/leftovers.h"
#include "service/live/lifecycle.h"

namespace kiv::live {
namespace {

constexpr std::chrono::seconds pass_period{5};

// A record that cannot be read just now is no proof.
bool has_departed(const home::Perch& perch) {
  if (!os::exists(perch.dir())) return true;
  const auto info = home::read_info(perch);
  return info && info->status != home::Status::online;
}

// Every write of a record is flushed, so one that would change nothing is saved.
void note_host_error(const home::Perch& perch, const home::InfoJson& info,
                     std::optional<std::string_view> error) {
  if (info.faults.host_error != error) std::ignore = home::set_host_error(perch, error);
}

// For the tests: once a pass has its census, while the file that KIV_TEST_CENSUS_HOLD names is
// there, the pass writes the census into it and waits, at most a minute, as a pass that a busy
// machine holds up would, while sessions begin.
void hold_census_while_asked(const Census& census) {
  const auto held = os::env("KIV_TEST_CENSUS_HOLD");
  if (!held || !os::exists(Path(*held))) return;
  std::ignore = os::write_file(Path(*held), fmt::format("census: {}\n", fmt::join(census, " ")));
  for (const os::Deadline deadline = std::chrono::minutes(1);
       os::exists(Path(*held)) && !deadline.passed();) {
    os::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void LiveHost::run(const os::StopFlag& stop) {
  start_up();
  if (os::env("KIV_LIVEHOST_RECONCILE_DISABLE")) return;
  do {
    if (const auto passed = os::catch_fault([this] { pass(); }); !passed) {
      os::report("LIVEHOST_PASS_FAIL: {}", passed.error());
    }
    os::release_stack_below();  // What a pass grew, it gives back until the next.
  } while (stop.sleep(pass_period));
}

void LiveHost::start_up() const {
  const auto adapters = adapter::registered(home_);
  sweep_legacy_resident_psyches(home_, adapters);
  gc_live_bin_dirs(home_);
  resume_restart_orphaned_endpoints(home_, adapters);
}

Adapters LiveHost::PassAdapters::get() {
  if (!read_) read_ = adapter::registered(home_);
  return *read_;
}

void LiveHost::pass() {
  PassAdapters adapters(home_);
  const auto config = home::DaemonConfig::load(home_);
  if (const auto census = sessions_.query()) {
    hold_census_while_asked(*census);
    reconcile_hosted_liveness(home_, *census, [this](const PerchName& id) {
      const auto now = sessions_.query();
      return !now || now->contains(id.str());
    });
  }
  stop_departed();

  const std::vector<PerchName> ids = home::list_self_perch_ids(home_);
  for (const PerchName& id : ids) host_or_wake(id, adapters, config);
  for (const PerchName& id : ids) reap_workers_of(id, config);
  for (const PerchName& id : ids) {
    if (hosting::has_parked_idle_spool(home_, id)) hosting::drain_idle_spool(home_, id);
  }
  for (const Hook& hook : hooks_) hook();
}

bool LiveHost::is_hosting(const PerchName& id) const {
  const auto life = lives_.find(id);
  return life != lives_.end() && !life->second.stop.stopped();
}

void LiveHost::stop_departed() {
  std::erase_if(lives_, [](const auto& entry) { return entry.second.pulse.finished(); });
  for (auto& [id, life] : lives_) {
    if (has_departed(home::Perch(home_, id))) life.stop.stop();
  }
}

void LiveHost::host_or_wake(const PerchName& id, PassAdapters& adapters,
                            const home::DaemonConfig& config) {
  if (is_hosting(id)) return;
  const auto info = home::read_info(home::Perch(home_, id));
  if (!info || !is_live_agent(*info)) return;
  if (info->status == home::Status::online) {
    if (!lives_.contains(id)) host(id, *info, adapters.get(), config);
  } else if (info->rest.state == home::RestState::active) {
    resume_woken_endpoint(home_, adapters.get(), id, *info);
  }
}

void LiveHost::host(const PerchName& id, const home::InfoJson& info, Adapters adapters,
                    const home::DaemonConfig& config) {
  const auto endpoint = EndpointId::parse(id);
  if (!endpoint || !info.adapter) return;
  const home::Perch perch(home_, id);
  auto adapter = find_adapter(home_, adapters, *info.adapter);
  if (!adapter) return note_host_error(perch, info, adapter.error().text);
  auto psyche = BrainLifecycle::make(home_, {.id = *endpoint,
                                             .manifest = std::move(adapter->manifest),
                                             .adapter_dir = adapter->record.source_dir,
                                             .option = *info.adapter,
                                             .config = config});
  if (!psyche) return;
  note_host_error(perch, info, std::nullopt);
  psyche->sweep_on_start();

  HostedLife& life = lives_[id];
  auto pulse = os::Thread::start(
      "pulse", [psyche = *std::move(psyche), &stop = life.stop, reason = reason_]() mutable {
        psyche.run_pulse_loop(stop, reason);
      });
  if (pulse) {
    life.pulse = *std::move(pulse);
  } else {
    lives_.erase(id);
    os::report("PSYCHE_PULSE_UNSPAWNED:{}: {} — retried next pass", id, pulse.error());
  }
}

void LiveHost::reap_workers_of(const PerchName& id, const home::DaemonConfig& config) const {
  const home::ReapOptions options{.parent_alive = home::is_perch_alive(home::Perch(home_, id)),
                                  .ttl_secs = home::clamp_reap_ttl(config.worker_reap_ttl_secs)};
  for (const PerchName& worker : home::reap_workers(home_, id, options, os::system_clock())) {
    os::report("WORKER_REAPED:{} (parent {}, alive={})", worker, id, options.parent_alive);
  }
}

}  // namespace kiv::live
