// The outbound half of registry replication. Before each of its rounds it drops what no longer
// stands, carries out the seed rotations that have come due and builds this node's advertisement;
// each step then pushes a peer the part of it that the peer may see in one subnet.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/peer/registry_feed.h"
#include "core/trust/discover_gate.h"
#include "service/replication/registry_host.h"
#include "service/replication/worker.h"

namespace kiv::replication {

class RegistryWorker : public PumpWorker {
 public:
  RegistryWorker(RegistryHost& host, const PumpConfig& config);

  os::Duration cadence() const override { return cadence_; }
  // Someone has changed an endpoint and left the advertise trigger.
  bool poll_wake() override;
  void pre_round(const RoundCtx& round) override;
  Result<> peer_step(const PeerIo& peer, const SubnetName& subnet, const NodeId& node,
                     const RoundCtx& round) override;

 private:
  void drop_disowned();
  void rotate_due_seeds();

  RegistryHost& host_;
  os::Duration cadence_;
  std::uint64_t evict_after_ms_;
  std::vector<peer::RegistryFeedRecord> feed_;
  std::optional<trust::DiscoverGate> gate_;
};

// The records of `subnet` that `peer` may see, one line each: every label, and the rows of the
// endpoints that the gate discloses to it.
std::string disclosable_lines(const std::vector<peer::RegistryFeedRecord>& feed,
                              const SubnetName& subnet, const NodeId& peer,
                              const trust::DiscoverGate& gate);

}  // namespace kiv::replication
