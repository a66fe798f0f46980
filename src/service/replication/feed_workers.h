// The pump's workers that keep seals, notifications and context branches equal across a subnet.
// Each step pushes or pulls one subnet's whole set with one peer; nothing remembers what a peer
// has.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/peer/registry.h"
#include "service/replication/worker.h"

namespace kiv::replication {

// Pushes a subnet's whole feed to the peer: its notifications, dismissed ones too, or its seals and
// enrollments. An empty feed opens no stream.
class FeedWorker : public PumpWorker {
 public:
  using Feed = std::function<Result<std::string>(const Home& home, std::string_view subnet)>;

  FeedWorker(Home home, os::Duration cadence, Feed feed)
      : home_(std::move(home)), cadence_(cadence), feed_(std::move(feed)) {}

  os::Duration cadence() const override { return cadence_; }
  Result<> peer_step(const PeerIo& peer, const SubnetName& subnet, const NodeId& node,
                     const RoundCtx& round) override;

 private:
  Home home_;
  os::Duration cadence_;
  Feed feed_;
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

// For the pump's table of workers. Seals have no cadence of their own: they go as often as
// notifications.
WorkerFactory notif_worker();
WorkerFactory seal_worker();
WorkerFactory sync_worker(RegistrySnapshots snapshots);

}  // namespace kiv::replication
