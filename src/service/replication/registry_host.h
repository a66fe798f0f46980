// The brain's one copy of every subnet registry that this node holds, shared by the pump and the
// inbound servers. Memory is authoritative; after each change the snapshots in identity/registry
// follow it, and other processes read those.
//
// Locks are taken in the order roster file, heard, registries, epoch, and never held across a
// broker call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/store.h"
#include "core/home/home.h"
#include "core/peer/registry.h"
#include "core/peer/registry_feed.h"
#include "core/peer/snapshots.h"
#include "core/trust/epoch.h"
#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"

namespace kiv::replication {

// Who may write what in an inbound feed: loaded once for each stream.
struct RegistryGatePolicy {
  trust::SubnetStore subnets;
  trust::RosterStore roster;

  static RegistryGatePolicy load(const Home& home);
};

// The roster as the disk holds it now, with its writers kept waiting while this lives. Empty when
// the file cannot be locked or read: then it removes nothing.
struct RosterHold {
  std::optional<json::Locked<trust::RosterStore>> held;

  static RosterHold take(const Home& home);
  bool removed(const SubnetName& subnet, const NodeId& node) const;
};

struct FeedApplied {
  std::size_t records = 0;  // All that the batch held, whatever became of them.
  // The endpoints of the sender that turned active with this batch, each once.
  std::vector<PerchName> came_online;
};

class RegistryHost {
 public:
  // Reads the snapshots once.
  RegistryHost(Home home, NodeId node);

  const Home& home() const { return home_; }
  const NodeId& node() const { return node_; }
  const std::optional<std::string>& host_label() const { return host_label_; }

  // Runs `f` with the lease-epoch counter to itself.
  template <class F>
  auto with_epoch(F&& f) {
    const std::scoped_lock lock(epoch_mutex_);
    return f(epoch_);
  }

  // When a feed batch from any node was last admitted, in Unix milliseconds; 0 before the first.
  std::uint64_t last_admit_ms() const { return last_admit_ms_; }

  std::vector<peer::Instance> instances_of(std::string_view endpoint_id) const;
  std::optional<peer::SubnetRegistry> snapshot(const SubnetName& subnet) const;
  // For each node with rows, whether any of them in any subnet is live.
  std::map<NodeId, bool> node_routability() const;

  // Merges what a peer pushed. A record is admitted only for a subnet that this node holds, when
  // the sender is a member of it and has not been removed since the policy was loaded, and only
  // about the sender itself.
  FeedApplied apply_feed_batch(const NodeId& from_node,
                               const std::vector<peer::NodeLabelUpdate>& labels,
                               const std::vector<peer::RegistryUpdate>& rows,
                               const RegistryGatePolicy& policy);

  // This node's rows, label and erased-endpoint tombstones for every subnet it holds: the feed
  // that the pump pushes this round.
  std::vector<peer::RegistryFeedRecord> advertise_local();

  // Each gives the number of rows removed.
  std::size_t evict_silent_peers_at(std::uint64_t evict_after_ms, std::uint64_t now_ms);
  std::size_t evict_aged_offline_rows_at(std::uint64_t max_age_ms, std::uint64_t now_ms);
  // The old keys of machines that paired again, which the daemon left in repair-evict.meta.
  std::size_t consume_repair_evictions();
  // What leaving a subnet or removing a node took out of the snapshots: the registries of subnets
  // that the store no longer holds, and the rows and labels of nodes tombstoned in a subnet.
  std::size_t drop_disowned(const trust::SubnetStore& subnets, const trust::RosterStore& roster);

  // Leaves out the rows and labels of nodes that the roster has removed meanwhile.
  void write_snapshots();

 private:
  void write_snapshots(const RosterHold& roster);
  // The rows and labels of nodes that the roster has removed; under the registries' lock.
  std::size_t evict_removed(const trust::RosterStore& roster);
  void stamp_heard(const NodeId& node);

  Home home_;
  NodeId node_;
  std::optional<std::string> host_label_;
  std::optional<std::string> machine_id_;

  mutable std::mutex heard_mutex_;
  peer::HeardTimes heard_;
  std::atomic<std::uint64_t> last_admit_ms_ = 0;

  mutable std::mutex registries_mutex_;
  peer::Registries registries_;
  // The ids of this node that other nodes have too, as the last advertisement found them, with
  // those nodes: a collision is logged when it is new or its nodes change, not every round.
  std::map<std::pair<SubnetName, PerchName>, std::vector<NodeId>> collisions_;

  std::mutex epoch_mutex_;
  trust::EpochSource epoch_;
};

}  // namespace kiv::replication
