// What the brain's pump replicates is done by workers, which it drives in rounds over the connected
// peers. The pump knows nothing of what they carry. The brain's main lists them, in the order in
// which they are driven:
//
//   WorkerTable workers;
//   workers.push_back([](const WorkerSetup& setup) {
//     return std::make_unique<NotifWorker>(setup.home.notifs_file(), setup.config.notif_period);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os/clock.h"
#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/daemon_config.h"
#include "core/home/home.h"
#include "core/protocol/ids.h"
#include "core/trust/attachment.h"
#include "core/trust/epoch.h"
#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"
#include "core/trust/visibility.h"

namespace kiv::ipc {
class BrokerClient;
}

namespace kiv::replication {

class RegistryHost;

// Taken from the daemon settings when a pump run starts; a change reaches it at the next start of
// the brain.
struct PumpConfig {
  os::Duration registry_period;
  os::Duration notif_period;  // Seals travel at this pace too.
  os::Duration sync_period;
  os::Duration update_period;
  std::uint64_t registry_evict_after_ms = 0;
  bool full_auto_update = false;

  static PumpConfig from(const home::DaemonConfig& settings);
};

// The stores as they were when a round began. Every worker of the round sees the same, and only
// reads it.
struct RoundCtx {
  trust::SubnetStore subnets;
  trust::RosterStore roster;
  trust::VisibilityStore visibility;
  trust::AttachmentStore attachment;

  static RoundCtx load(const Home& home);
};

// A step's handle on one connected peer.
struct PeerIo {
  ipc::BrokerClient& broker;  // The pump's own connection, whose calls have a bound.
  trust::EpochSource& epoch;  // Mints the ids of operations that must be applied once.
  std::uint64_t conn_id;      // The daemon's connection to the peer.

  // Hands the peer one finished feed on a stream of its own, and waits for no answer. Fails when
  // the stream cannot be opened or written.
  Result<> push_feed(std::string_view bytes) const;
};

// Called on the pump's thread only, so it needs no lock of its own. It lives for one pump run: a
// restarted pump builds its workers again.
class PumpWorker {
 public:
  virtual ~PumpWorker() = default;

  // How long after the end of the round in which it last ran it is due again.
  virtual os::Duration cadence() const = 0;

  // Asked on every turn of the pump's loop, also when the worker is due anyway. True when someone
  // wants it to run now; each request answers true once.
  virtual bool poll_wake() { return false; }

  // Once in each round in which it is due, before any step.
  virtual void pre_round(const RoundCtx&) {}

  // For each connected peer and each subnet that it shares with this node. It must return soon:
  // the round waits. A timed-out error means the broker is unwell and restarts the pump; any other
  // backs the peer off and skips the rest of its steps.
  virtual Result<> peer_step(const PeerIo& peer, const SubnetName& subnet, const NodeId& node,
                             const RoundCtx& round) = 0;
};

// Pairs of conflicting copies that a pull left behind.
using Conflicts = std::span<const std::pair<std::string, std::string>>;
using SyncConflictHook = std::function<void(const NodeId& node, Conflicts conflicts)>;

// What a worker may be built with.
struct WorkerSetup {
  const Home& home;
  const PumpConfig& config;
  RegistryHost& registry;  // Shared with the inbound servers; it brings its own locks.
  const SyncConflictHook& sync_conflict;
};

using WorkerFactory = std::function<std::unique_ptr<PumpWorker>(const WorkerSetup&)>;
using WorkerTable = std::vector<WorkerFactory>;

// Removes a trigger file that another process created to ask for a run. True only when this call
// removed it.
bool consume_trigger(const Path& file);

}  // namespace kiv::replication
