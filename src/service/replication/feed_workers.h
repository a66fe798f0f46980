// The pump's workers that keep seals, notifications and context branches equal across a subnet.
// Each step pushes or pulls one subnet's whole set with one peer; nothing remembers what a peer
// has.
#pragma once

#include <functional>
#include <optional>

#include "core/peer/registry.h"
#include "service/replication/worker.h"

namespace kiv::replication {

// Pushes the subnet's notifications, dismissed ones too, on the notification cadence.
class NotifWorker : public PumpWorker {
 public:
  NotifWorker(Home home, os::Duration cadence) : home_(std::move(home)), cadence_(cadence) {}

  os::Duration cadence() const override { return cadence_; }
  Result<> peer_step(const PeerIo& peer, const SubnetName& subnet, const NodeId& node,
                     const RoundCtx& round) override;

 private:
  Home home_;
  os::Duration cadence_;
};

// Pushes the subnet's seals and enrollments, on the notification cadence.
class SealWorker : public PumpWorker {
 public:
  SealWorker(Home home, os::Duration cadence) : home_(std::move(home)), cadence_(cadence) {}

  os::Duration cadence() const override { return cadence_; }
  Result<> peer_step(const PeerIo& peer, const SubnetName& subnet, const NodeId& node,
                     const RoundCtx& round) override;

 private:
  Home home_;
  os::Duration cadence_;
};

// The subnet's registry as the brain holds it; none for a subnet that it has not heard of.
using RegistrySnapshots = std::function<std::optional<peer::SubnetRegistry>(const SubnetName&)>;

// Pulls every branch that the peer may share with this node, and also those of the endpoints that
// the subnet's registry lists. A wake of a resting endpoint asks for a pull at once.
class SyncWorker : public PumpWorker {
 public:
  SyncWorker(Home home, os::Duration cadence, RegistrySnapshots snapshots,
             SyncConflictHook sync_conflict);

  os::Duration cadence() const override { return cadence_; }
  bool poll_wake() override;
  Result<> peer_step(const PeerIo& peer, const SubnetName& subnet, const NodeId& node,
                     const RoundCtx& round) override;

 private:
  Home home_;
  os::Duration cadence_;
  RegistrySnapshots snapshots_;
  SyncConflictHook sync_conflict_;
};

// The three, in the order in which the pump steps them after the registry's worker.
void add_feed_workers(WorkerTable& workers, RegistrySnapshots snapshots);

}  // namespace kiv::replication
