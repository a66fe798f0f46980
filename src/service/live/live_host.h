// Keeps this node's endpoints alive. Every pass reads the perches afresh: it corrects their
// records, gives each online agent that has a psyche its pulse, relaunches those that were woken,
// reaps finished workers and hands over messages that wait for an idle agent.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "core/home/daemon_config.h"
#include "core/home/deadline_anchor.h"
#include "service/live/census.h"
#include "service/live/ledger_resume.h"

namespace kiv::live {

// For one thread. Its destruction waits for the ticks in progress; a pass never does.
class LiveHost {
 public:
  using Hook = std::function<void()>;

  // The hooks end every pass.
  LiveHost(const Home& home, home::StartReason reason, std::vector<Hook> hooks = {})
      : home_(home), reason_(reason), hooks_(std::move(hooks)), sessions_(home) {}

  // Resumes what a restart has orphaned, and then makes a pass every five seconds, unless
  // KIV_LIVEHOST_RECONCILE_DISABLE is set.
  void run(const os::StopFlag& stop);

  void pass();

  // Whether the endpoint has a pulse that has not been told to stop.
  bool is_hosting(const PerchName& id) const;

 private:
  struct HostedLife {
    ~HostedLife() { stop.stop(); }

    os::StopFlag stop;
    os::Thread pulse;
  };

  // The registered adapters as a pass first needs them, read then and kept for the rest of it:
  // most passes host and wake no endpoint, and would parse every manifest for nothing.
  class PassAdapters {
   public:
    explicit PassAdapters(const Home& home) : home_(home) {}
    Adapters get();

   private:
    const Home& home_;
    std::optional<std::vector<adapter::RegisteredAdapter>> read_;
  };

  void start_up() const;
  void stop_departed();
  void host_or_wake(const PerchName& id, PassAdapters& adapters, const home::DaemonConfig& config);
  void host(const PerchName& id, const home::InfoJson& info, Adapters adapters,
            const home::DaemonConfig& config);
  void reap_workers_of(const PerchName& id, const home::DaemonConfig& config) const;

  Home home_;
  home::StartReason reason_;
  std::vector<Hook> hooks_;
  SessionPoll sessions_;
  // A life stays here until its thread has ended, so no endpoint ever has two pulses.
  std::map<PerchName, HostedLife> lives_;
};

}  // namespace kiv::live
