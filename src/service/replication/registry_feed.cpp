/*
 * Serves the stream on which a peer pushes its registry records. The server collects records into
 * batches and commits each through the shared RegistryHost, which decides what is admitted;
 * endpoints that came online on the sender are then rested here, once per stream.
 */
#include "service/replication/registry_feed.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/os/file.h"
#include "base/os/output.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "service/live/rest.h"

namespace kiv::replication {

namespace {

// Records held at once before they are merged.
constexpr std::size_t batch_limit = 4096;

void add(FeedBatch& batch, peer::RegistryFeedRecord record) {
  if (auto* row = std::get_if<peer::RegistryUpdate>(&record)) {
    batch.rows.push_back(std::move(*row));
  } else {
    batch.labels.push_back(std::get<peer::NodeLabelUpdate>(std::move(record)));
  }
}

// An id without an info file has no perch here and is skipped. A failed shift is logged and does
// not fail the feed.
void shift_to_dormant(const Home& home, const PerchName& id) {
  const home::Perch perch(home, id);
  if (!os::exists(perch.info_file())) return;
  const auto shifted = live::daemon_rest_event(home, id, live::RestEvent::rest_shift,
                                               {.liveness = home::is_perch_alive(perch)});
  if (!shifted) os::report("REST_SHIFT_FAIL:{}:{}", id, shifted.error().text);
}

}  // namespace

std::size_t commit_feed_batch(RegistryHost& host, const NodeId& sender,
                              const RegistryGatePolicy& policy, const FeedBatch& batch,
                              std::vector<PerchName>& shifted) {
  // The host has released its locks by the time this returns, so the rest events below run without
  // them.
  const FeedApplied applied = host.apply_feed_batch(sender, batch.labels, batch.rows, policy);
  for (const PerchName& id : applied.came_online) {
    if (std::ranges::find(shifted, id) != shifted.end()) continue;
    shift_to_dormant(host.home(), id);
    // Recorded even if the shift failed or did not apply, so an id is tried once per stream.
    shifted.push_back(id);
  }
  return applied.records;
}

dispatch::Server registry_feed_server(std::shared_ptr<RegistryHost> host) {
  return [host = std::move(host)](dispatch::InboundStream& stream) -> Result<std::string> {
    const auto policy = RegistryGatePolicy::load(host->home());
    auto reader = stream.records<peer::RegistryFeedRecord>();
    FeedBatch batch;
    std::vector<PerchName> shifted;
    std::size_t total = 0;
    while (true) {
      // A read error ends the stream with that error. Batches already committed stay merged;
      // records still held are not applied.
      auto records = KIV_TRY(reader.next_batch());
      if (records.empty()) break;
      for (auto& record : records) add(batch, std::move(record));
      // Tested after a whole read, so a batch can pass the limit: 4000 held and 200 read are
      // committed as 4200.
      if (batch.size() >= batch_limit) {
        // The exchange leaves an empty batch behind for the next reads.
        total += commit_feed_batch(*host, stream.peer, policy, std::exchange(batch, {}), shifted);
      }
    }
    if (batch.size() > 0) total += commit_feed_batch(*host, stream.peer, policy, batch, shifted);
    return fmt::format("registry feed: {} record(s)", total);
  };
}

}  // namespace kiv::replication
