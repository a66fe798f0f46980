/*
 * Keeps the registries in memory and brings the snapshot files into line after changes. Feeds and
 * evictions edit the maps under the registries' lock, let it go, and then call write_snapshots,
 * which locks again to save. The roster file is locked before either mutex, and held through the
 * write, so that a removal by another process cannot fall between the check and the save. Readers
 * get copies and never a reference into the maps.
 */
#include "service/replication/registry_host.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "core/home/machine_id.h"
#include "core/trust/host_label.h"

namespace kiv::replication {

namespace {

// Counts instances, not ids: one endpoint present on two nodes makes two rows.
std::size_t count_rows(const peer::SubnetRegistry& registry) {
  std::size_t rows = 0;
  for (const auto& [id, instances] : registry.by_id) rows += instances.size();
  return rows;
}

std::size_t count_rows(const peer::Registries& registries) {
  std::size_t rows = 0;
  for (const auto& [subnet, registry] : registries) rows += count_rows(registry);
  return rows;
}

// The policy was loaded when the stream opened; a removal since then shows only on the disk.
bool admits(const RegistryGatePolicy& policy, const RosterHold& now, const SubnetName& subnet,
            const NodeId& from_node, const NodeId& about) {
  // A member speaks for itself alone: another node's rows come from that node.
  return about == from_node && policy.subnets.find(subnet) != nullptr &&
         policy.roster.is_member(subnet, from_node) && !now.removed(subnet, from_node);
}

// Looks at one node's row only; the same id active on another node does not count.
bool was_active(const peer::SubnetRegistry& registry, const PerchName& id, const NodeId& node) {
  return std::ranges::any_of(registry.instances(id), [&](const peer::Instance& row) {
    return row.node == node && row.status == peer::Status::active;
  });
}

}  // namespace

RosterHold RosterHold::take(const Home& home) {
  const json::Store file = trust::RosterStore::file(home);
  // The lock comes before the load, so the roster read is the one that stays on disk while the
  // hold lives. Either failure gives an empty hold.
  auto lock = json::lock_store(file);
  if (!lock) return {};
  auto roster = json::load_store<trust::RosterStore>(file);
  if (!roster) return {};
  return {.held = json::Locked<trust::RosterStore>(file, std::move(*lock), std::move(*roster))};
}

bool RosterHold::removed(const SubnetName& subnet, const NodeId& node) const {
  // With an empty hold this is false for every node, which leaves the decision to the policy
  // loaded earlier.
  return held && (*held)->is_tombstoned(subnet, node);
}

RegistryGatePolicy RegistryGatePolicy::load(const Home& home) {
  return {.subnets = trust::SubnetStore::load(home), .roster = trust::RosterStore::load(home)};
}

// Members are initialised in the order the class declares them, so home_ is ready for the loaders
// that read it. They must use home_, since the parameter has been moved from. The heard times are
// not loaded and start empty.
RegistryHost::RegistryHost(Home home, NodeId node)
    : home_(std::move(home)),
      node_(std::move(node)),
      host_label_(trust::os_hostname()),
      machine_id_(home::machine_id_hash(home_)),
      registries_(peer::load_registry_snapshots(home_)),
      epoch_(trust::EpochSource::load(home_)) {
  os::report("REGISTRY_SNAPSHOT_HYDRATE:{}:subnets={} rows={} dir={} wall_ms={}", node_,
             registries_.size(), count_rows(registries_),
             peer::registry_snapshot_dir(home_).string(), os::now_ms());
}

std::vector<peer::Instance> RegistryHost::instances_of(std::string_view endpoint_id) const {
  const std::scoped_lock lock(registries_mutex_);
  std::vector<peer::Instance> rows;
  // An endpoint held in two subnets gives its rows from both, with no merging of duplicates.
  for (const auto& [subnet, registry] : registries_) {
    const auto found = registry.instances(endpoint_id);
    rows.insert(rows.end(), found.begin(), found.end());
  }
  return rows;
}

std::optional<peer::SubnetRegistry> RegistryHost::snapshot(const SubnetName& subnet) const {
  const std::scoped_lock lock(registries_mutex_);
  const auto found = registries_.find(subnet);
  if (found == registries_.end()) return std::nullopt;
  return found->second;
}

std::map<NodeId, bool> RegistryHost::node_routability() const {
  const std::scoped_lock lock(registries_mutex_);
  std::map<NodeId, bool> routable;
  for (const auto& [subnet, registry] : registries_) {
    // The index creates a missing node as false, so a node whose rows are all dead is still
    // listed. One live subnet is enough: false in one and true in another gives true.
    for (const auto& [node, live] : registry.node_routability()) routable[node] |= live;
  }
  return routable;
}

// Takes the heard lock, which comes before the registries' lock in the order, so it must not be
// called with the latter held.
void RegistryHost::stamp_heard(const NodeId& node) {
  {
    const std::scoped_lock lock(heard_mutex_);
    heard_[node] = os::now_ms();
  }
  last_admit_ms_ = os::now_ms();
}

FeedApplied RegistryHost::apply_feed_batch(const NodeId& from_node,
                                           const std::vector<peer::NodeLabelUpdate>& labels,
                                           const std::vector<peer::RegistryUpdate>& rows,
                                           const RegistryGatePolicy& policy) {
  FeedApplied applied{.records = labels.size() + rows.size()};
  // An empty batch leaves before the roster file is locked and before anything is written.
  if (applied.records == 0) return applied;
  // Held until the snapshots are written, so that a removal lands wholly before or after.
  RosterHold roster = RosterHold::take(home_);
  // Becomes true with the first admitted record. A batch refused in full does not count as hearing
  // from the sender, and so does not put off its eviction.
  bool heard = false;
  {
    const std::scoped_lock lock(registries_mutex_);
    for (const peer::NodeLabelUpdate& label : labels) {
      // A refused record is skipped alone and the rest of the batch still counts. The check also
      // comes before the index below, which would otherwise create a registry for a subnet that
      // this node does not hold.
      if (!admits(policy, roster, label.subnet, from_node, label.node)) continue;
      heard = true;
      registries_[label.subnet].merge_node_label(label.node, label.label, label.epoch);
    }
    for (const peer::RegistryUpdate& row : rows) {
      if (!admits(policy, roster, row.subnet, from_node, row.instance.node)) continue;
      heard = true;
      peer::SubnetRegistry& registry = registries_[row.subnet];
      // Read before the merge, which may overwrite the very row that it looks at.
      const bool active_before = was_active(registry, row.endpoint_id, row.instance.node);
      const bool active_now = row.instance.status == peer::Status::active;
      const auto outcome = registry.merge_instance(row.endpoint_id, row.instance);
      // Only a change to active counts. A row that goes from offline to active and is replaced
      // lists its id; one that was active already does not, nor does one that the merge did not
      // take.
      if (active_now && outcome == peer::MergeOutcome::replaced && !active_before &&
          row.instance.node != node_ &&
          std::ranges::find(applied.came_online, row.endpoint_id) == applied.came_online.end()) {
        applied.came_online.push_back(row.endpoint_id);
      }
    }
  }
  if (heard) stamp_heard(from_node);
  // Passes on the hold taken above, so the roster file is not locked a second time.
  write_snapshots(roster);
  return applied;
}

std::size_t RegistryHost::evict_silent_peers_at(std::uint64_t evict_after_ms,
                                                std::uint64_t now_ms) {
  std::size_t total = 0;
  {
    // Both locks are needed at once, because the test reads the heard times while rows are being
    // removed.
    const std::scoped_lock lock(heard_mutex_, registries_mutex_);
    const auto silent = [&](const NodeId& node) {
      // This node never appears silent to itself, so its own rows stay.
      if (node == node_) return false;
      const auto heard = heard_.find(node);
      // A node with no heard time counts as silent, and that includes one known only from the
      // snapshots. The limit itself is still in time: with 60000 ms allowed, an age of 60000 stays
      // and 60001 goes.
      return heard == heard_.end() || os::age_ms(heard->second, now_ms) > evict_after_ms;
    };
    for (auto& [subnet, registry] : registries_) {
      const std::size_t removed = registry.evict_nodes(silent);
      if (removed > 0)
        os::report("REGISTRY_EVICT:{}: {} row(s) from silent node(s)", subnet, removed);
      total += removed;
    }
  }
  // Called after the block has ended, since write_snapshots takes the registries' mutex itself and
  // that mutex cannot be locked twice by one thread.
  if (total > 0) write_snapshots();
  return total;
}

std::size_t RegistryHost::evict_aged_offline_rows_at(std::uint64_t max_age_ms,
                                                     std::uint64_t now_ms) {
  std::size_t total = 0;
  {
    const std::scoped_lock lock(registries_mutex_);
    for (auto& [subnet, registry] : registries_) {
      // The time goes first and the age second, the reverse of this function's own parameters.
      // Both are plain 64-bit numbers, so a swap would still compile.
      const std::size_t removed = registry.evict_aged_offline(now_ms, max_age_ms, node_);
      if (removed > 0) {
        os::report("REGISTRY_EVICT_OFFLINE:{}: {} aged-offline row(s)", subnet, removed);
      }
      total += removed;
    }
  }
  if (total > 0) write_snapshots();
  return total;
}

std::size_t RegistryHost::consume_repair_evictions() {
  const std::set<NodeId> superseded = peer::take_repair_evictions(home_);
  if (superseded.empty()) return 0;
  {
    // The two locks are taken one after the other and not nested, so their order does not matter
    // here. Forgetting the heard time keeps the old key out of later saves of those times.
    const std::scoped_lock lock(heard_mutex_);
    for (const NodeId& node : superseded) heard_.erase(node);
  }
  std::size_t total = 0;
  {
    const std::scoped_lock lock(registries_mutex_);
    const auto listed = [&](const NodeId& node) { return superseded.contains(node); };
    for (auto& [subnet, registry] : registries_) {
      const std::size_t removed = registry.evict_nodes(listed);
      if (removed > 0) os::report("REPAIR_EVICT:{}: {} superseded row(s)", subnet, removed);
      total += removed;
    }
  }
  if (total > 0) write_snapshots();
  return total;
}

std::size_t RegistryHost::drop_disowned(const trust::SubnetStore& subnets,
                                        const trust::RosterStore& roster) {
  std::size_t total = 0;
  {
    const std::scoped_lock lock(registries_mutex_);
    // Advances by hand, because erase invalidates the current iterator and returns the next one.
    for (auto it = registries_.begin(); it != registries_.end();) {
      if (subnets.find(it->first) != nullptr) {
        ++it;
        continue;
      }
      // A pass that ran since the node left may have written the file again.
      std::ignore = os::remove_file(peer::registry_snapshot_file(home_, it->first));
      os::report("REGISTRY_FORGET:{}: subnet left, {} row(s) dropped", it->first,
                 count_rows(it->second));
      // Labels count here although the line above logs rows only: 3 rows and 1 label add 4. The
      // entry is erased last, since the log and the count still read it.
      total += count_rows(it->second) + it->second.node_labels.size();
      it = registries_.erase(it);
    }
    // Runs inside the block because evict_removed expects the registries' lock to be held already.
    total += evict_removed(roster);
  }
  if (total > 0) write_snapshots();
  return total;
}

std::size_t RegistryHost::evict_removed(const trust::RosterStore& roster) {
  std::size_t total = 0;
  for (auto& [subnet, registry] : registries_) {
    const auto removed_node = [&, &subnet = subnet](const NodeId& node) {
      // Tombstones belong to one subnet, so a node removed from one keeps its rows in another.
      // This node's own rows are spared even if it is tombstoned.
      return node != node_ && roster.is_tombstoned(subnet, node);
    };
    const std::size_t removed = registry.evict_nodes(removed_node);
    if (removed > 0)
      os::report("REGISTRY_EVICT_REMOVED:{}: {} row(s) of removed node(s)", subnet, removed);
    // Labels are part of the total, so that dropping a label alone still makes drop_disowned write
    // the snapshots.
    total += removed + registry.evict_node_labels(removed_node);
  }
  return total;
}

// The temporary hold lives until the call returns, so the roster's writers wait for the whole
// save.
void RegistryHost::write_snapshots() { write_snapshots(RosterHold::take(home_)); }

// Rows merged before a removal would otherwise come back with the next write, after the remover
// has taken them out of the files.
void RegistryHost::write_snapshots(const RosterHold& roster) {
  {
    const std::scoped_lock lock(registries_mutex_);
    // Leaves the function and not just the block: with no registries, the heard times are not
    // saved either.
    if (registries_.empty()) return;
    // Without a hold nothing is evicted, but the save goes ahead.
    if (roster.held) evict_removed(**roster.held);
    if (!os::create_directories(peer::registry_snapshot_dir(home_))) return;
    // Saved under the lock, so that two threads cannot interleave and put an older state over a
    // newer one.
    for (const auto& [subnet, registry] : registries_) {
      std::ignore = peer::save_registry_snapshot(home_, subnet, registry);
    }
  }
  // Taken only after the registries' lock has been released, since the order puts heard before
  // registries.
  const std::scoped_lock lock(heard_mutex_);
  if (!heard_.empty()) std::ignore = peer::save_heard(home_, heard_);
}

}  // namespace kiv::replication
