// Waking offline shells. An instance whose adapter declares a `wake_command` has a waker running
// while it is offline; the waker's exit status 86 asks for the instance to be woken. The wake host,
// a thread of the brain, keeps one watcher for each such instance, brings persistent shells back
// when their owners are online, and heals records that say online for a process that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "core/adapter/shell_table.h"
#include "core/home/home.h"
#include "service/shell/link_token.h"

namespace kiv::shell {

inline constexpr int wake_exit_code = 86;

struct WakerPolicy {
  std::uint64_t base_ms = 1'000;
  std::uint64_t cap_ms = 60'000;
  std::uint32_t give_up_after = 6;  // Crash-exits in a row.
};

// The rest state of an owner, and how a wake reaches one that is elsewhere: the higher modules'.
enum class OwnerRest { active, dormant, suspended };
struct WakeRoutes {
  // None when this node holds no readable rest state for it.
  std::function<std::optional<OwnerRest>(const Home&, const PerchName& owner)> read_rest;
  std::function<Result<>(const Home&, const PerchName& owner)> revive;
  // For an owner hosted on another node: what its node answered, as a success or a failure text.
  std::function<Result<std::string>(const Home&, const PerchName& owner)> forward;
};

// What a waker's request comes to: a success or a failure text.
Result<std::string> resolve_wake(const Home& home, const ShellRef& shell, const WakeRoutes& routes);

struct Watcher {
  ShellRef shell;
  std::vector<std::string> argv;  // The waker, program first.
  WakerPolicy policy;
  WakeRoutes routes;
};

// Runs wakers until one asks for a wake, until they crash too often, or until stopped.
void watcher_run(const Home& home, const Watcher& watcher, const std::atomic<bool>& stop);

// At most one watcher for each instance; an ended one stays until it is reaped.
class WakeSet {
 public:
  explicit WakeSet(Home home) : home_(std::move(home)) {}

  bool running(const ShellRef& shell);
  void start(Watcher watcher);
  // Sets its flag, kills its waker and waits for it to end.
  void stop_watcher(const ShellRef& shell);
  // Forgets the watchers that have ended. The shells of those that still run.
  std::vector<ShellRef> reap();

 private:
  struct Handle {
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<os::Thread> thread;
  };
  using Key = std::pair<std::string, std::string>;

  Home home_;
  std::mutex mutex_;
  std::map<Key, Handle> watchers_;
};

class WakeHost {
 public:
  WakeHost(const Home& home, WakeRoutes routes)
      : home_(home), routes_(std::move(routes)), set_(home) {}

  // Restores, then a pass every five seconds. Never returns.
  void run();

  // The persistent shells of the owners that are online: "<owner>/<shell>" for each launched.
  std::vector<std::string> restore_at_boot();
  std::vector<std::string> restore_on_owner_online();
  void reconcile_once();

 private:
  void restore_owner(const PerchName& owner, bool on_edge, std::vector<std::string>& launched);
  std::vector<PerchName> owner_online_edges();
  void heal_records();
  void stop_unwanted();
  void start_watchers();
  void consider(const PerchName& owner, const PerchName& shell,
                std::optional<std::uint64_t> boot_ms);

  Home home_;
  WakeRoutes routes_;
  WakerPolicy policy_;
  WakeSet set_;
  std::map<std::string, bool> online_;  // Whether each owner's perch was alive at the last look.
};

}  // namespace kiv::shell
