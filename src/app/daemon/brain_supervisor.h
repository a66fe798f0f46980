// Keeps one brain alive beside the daemon: respawns it when it dies, cycles it on request, and puts
// a new release on trial. A brain leads a process group, which ends whenever the brain does.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/daemon/trial.h"
#include "base/os/poll.h"
#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "core/home/home.h"

namespace kiv::daemon {

// Sent to a brain whose daemon has died. It ends one that is still looking for its broker, and
// would otherwise find the next daemon's.
inline constexpr int orphaned_signal = SIGUSR1;

struct SupervisorOptions {
  // Otherwise whatever stands at our own executable's path.
  std::optional<Path> executable;
  // Without it there are no trials.
  std::shared_ptr<TrialEnv> updates;
  // Told of each generation before it is spawned.
  std::function<void(std::uint64_t)> on_generation = [](std::uint64_t) {};
  // Whether the previous brain has let go of its sessions. A promotion waits for that.
  std::function<bool()> old_gen_drained = [] { return true; };
  // Told once, from the supervisor's thread, that the home is no longer one to start a brain in:
  // another account could have put a folder of its own in its place. No brain is started after.
  std::function<void()> on_home_refused = [] {};
  os::Duration initial_backoff = std::chrono::seconds(2);
  os::Duration trial_bound = std::chrono::seconds(30);
};

// The pause before a respawn, which doubles while brains die young.
os::Duration next_backoff(os::Duration current, os::Duration lived, os::Duration initial);

class BrainSupervisor {
 public:
  static Result<std::unique_ptr<BrainSupervisor>> start(Home home, SupervisorOptions options);
  ~BrainSupervisor() { stop(); }

  // From any thread. It is honoured once a brain runs and is not on trial.
  void request_restart() const { restart_.wake(); }
  // Returns when the brain is dead.
  void stop();

 private:
  explicit BrainSupervisor(os::Waker restart) : restart_(std::move(restart)) {}

  os::Waker restart_;
  os::StopFlag stop_;
  os::Thread thread_;
};

}  // namespace kiv::daemon
