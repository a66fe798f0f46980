/*
 * Runs the pump's steps for one peer and one subnet: feeds are built and pushed whole, while
 * context branches are pulled and merged into the local store. A factory captures what its workers
 * share and builds a worker from the setup that it is given. A pull works out its refs first, then
 * takes an op id, and tells the conflict hook only once the merge is done; an error on the way
 * ends the step before the hook runs.
 */
#include "service/replication/feed_workers.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context/context_store.h"
#include "service/live/rest.h"
#include "service/replication/branch_sync.h"
#include "service/replication/notif_feed.h"
#include "service/replication/seal_feed.h"
#include "service/replication/servers.h"

namespace kiv::replication {

Result<> FeedWorker::peer_step(const PeerIo& peer, const SubnetName& subnet, const NodeId&,
                               const RoundCtx&) {
  const std::string feed = KIV_TRY(feed_(home_, subnet.str()));
  return feed.empty() ? Result<>() : peer.push_feed(feed);
}

SyncWorker::SyncWorker(Home home, os::Duration cadence, RegistrySnapshots snapshots,
                       SyncConflictHook sync_conflict)
    : home_(std::move(home)),
      cadence_(cadence),
      snapshots_(std::move(snapshots)),
      sync_conflict_(std::move(sync_conflict)) {}

bool SyncWorker::poll_wake() { return consume_trigger(live::sync_pull_now_file(home_)); }

Result<> SyncWorker::peer_step(const PeerIo& peer, const SubnetName& subnet, const NodeId& node,
                               const RoundCtx& round) {
  const auto store = KIV_TRY(context::ContextStore::open_or_init(home_));
  const auto policy = SyncPolicy::from(round.subnets, round.roster, round.visibility);
  // Both a missing snapshot function and a subnet without a registry end as a null pointer below,
  // so the refs then come from the store and the policy alone.
  const auto registry = snapshots_ ? snapshots_(subnet) : std::nullopt;
  const auto refs = KIV_TRY(
      branches_to_pull(store.branch_store(), policy, node.str(), registry ? &*registry : nullptr));
  if (refs.empty()) return {};
  // Taken only once there is something to ask for, so a step without refs uses up no epoch.
  const std::uint64_t op_id = KIV_TRY(peer.epoch.next_epoch());
  const SyncPullReport report =
      KIV_TRY(request_sync(peer.broker, peer.conn_id, refs, {op_id, ipc::Minter::pump}, store,
                           pulling_scratch_dir(home_)));
  std::vector<std::pair<std::string, std::string>> conflicts;
  for (const context::ApplyReport& merged : report.merged) {
    // One pair for each file: conflicts in x and y on branch a-bob become (a-bob, x) and (a-bob,
    // y).
    for (const std::string& file : merged.conflicts) conflicts.emplace_back(merged.branch, file);
  }
  // Also called with an empty list, which tells the hook that this pull left no conflicts.
  if (sync_conflict_) sync_conflict_(node, conflicts);
  return {};
}

namespace {

WorkerFactory feed_worker(FeedWorker::Feed feed) {
  return [feed = std::move(feed)](const WorkerSetup& setup) {
    return std::make_unique<FeedWorker>(setup.home, setup.config.notif_period, feed);
  };
}

}  // namespace

WorkerFactory notif_worker() {
  return [](const WorkerSetup& setup) {
    // Shared because the function that holds it may be copied, and each copy must find the same
    // kept feeds. It is made anew for each setup, so two workers never share one.
    auto feeds = std::make_shared<KeptNotifFeeds>();
    return std::make_unique<FeedWorker>(setup.home, setup.config.notif_period,
                                        [feeds](const Home& home, std::string_view subnet) {
                                          return feeds->feed_of(home, subnet);
                                        });
  };
}
WorkerFactory seal_worker() { return feed_worker(seal_feed_of); }

WorkerFactory sync_worker(RegistrySnapshots snapshots) {
  return [snapshots = std::move(snapshots)](const WorkerSetup& setup) {
    return std::make_unique<SyncWorker>(setup.home, setup.config.sync_period, snapshots,
                                        setup.sync_conflict);
  };
}

}  // namespace kiv::replication
