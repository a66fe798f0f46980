// The services of a home's adapters, as its daemon keeps them: a thread for each one that runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/thread.h"
#include "service/supervisor/messages.h"
#include "service/supervisor/supervision.h"  // IWYU pragma: export

namespace kiv::supervisor {

// `bind`, an adapter's first shell bind, starts its service whatever the trigger but respects a
// latch. The others lift the latch, and leave a service with start = "bind" alone.

// Only after kill_unconfirmed may the service still be running.
enum class QuiesceOutcome { not_running, cooperative, force_killed, kill_unconfirmed };

// For the log: "ForceKilled".
std::string_view display_name(QuiesceOutcome outcome);

// Safe from any thread. Starts and stops take turns; `status` never waits for one.
class ServiceSet {
 public:
  // An adapter's name, or none for all.
  using Only = std::optional<std::string_view>;

  explicit ServiceSet(Home home, const SupervisionTuning& tuning = {})
      : home_(std::move(home)), tuning_(tuning) {}
  ~ServiceSet() { stop_all(); }

  const Home& home() const { return home_; }

  // Stops what no active adapter declares any longer, and gives an outcome for each that one does.
  std::vector<OptionOutcome> reconcile(ReconcileReason reason, Only only = std::nullopt);

  // The declared services by name, and then those that are supervised without being declared.
  std::vector<ServiceStatus> status(Only only = std::nullopt) const;

  // Asks the service to exit, and kills it when its grace has run out. Whatever the outcome, the
  // option is held from now on, so that no reconcile starts it while its files are replaced.
  QuiesceOutcome quiesce_for_update(const std::string& option, const adapter::Service& table);
  void release_hold(const std::string& option);
  std::vector<OptionOutcome> release_hold_and_reconcile(const std::string& option);

  // Kills every service, and for good: nothing is started afterwards.
  void stop_all();

 private:
  struct Slot {
    std::atomic<bool> held = false;
    // Under state_, and changed together: whoever sees a supervision over also sees its latch.
    bool supervised = false;
    LatchEntry latch;
    // Under turn_.
    std::unique_ptr<os::StopFlag> stop;
    os::Thread thread;
  };

  // Made when first asked for, and never removed.
  Slot& slot_of(const std::string& option);
  ServiceStatus state_of(const std::string& option) const;
  std::vector<std::string> supervised_options(Only only) const;
  bool wait_until_unsupervised(const Slot& slot, os::Deadline deadline);

  // These need turn_.
  OptionOutcome reconcile_one(const DeclaredService& service, ReconcileReason reason);
  Result<> start_service(const DeclaredService& service);
  void stop_service(const std::string& option);

  const Home home_;
  const SupervisionTuning tuning_;

  std::mutex turn_;  // Taken before state_, and never by a supervising thread.
  bool closed_ = false;

  mutable std::mutex state_;
  std::condition_variable ended_;
  std::map<std::string, Slot> slots_;
};

}  // namespace kiv::supervisor
