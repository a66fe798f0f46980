#include "service/replication/notif_feed.h"

#include <vector>

#include <fmt/format.h>

#include "base/os/output.h"
#include "service/notify/notifier.h"

namespace kiv::replication {

Result<std::string> notif_feed_of(const Home& home, std::string_view subnet) {
  auto store = KIV_TRY(mail::NotifStore::open(home));
  return mail::emit_notif_feed(store, subnet);
}

Result<std::size_t> apply_notif_batch(const Home& home, const notify::NotifPolicy& policy,
                                      const NodeId& peer,
                                      std::span<const mail::NotifRecord> batch) {
  // Opened for each batch, so that it surfaces by the trust stores of the moment.
  auto notifier = KIV_TRY(notify::Notifier::open(home));
  std::vector<const mail::NotifRow*> fresh;
  for (const mail::NotifRecord& record : batch) {
    const mail::NotifRow& row = std::get<mail::NotifRecord::Row>(record).row;
    if (!policy.admits(row.subnet, peer.str())) continue;
    const auto merged = notifier.store().merge_row(row);
    if (!merged) return fail("notif join {}: {}", row.notif_id, merged.error());
    if (*merged == mail::MergeOutcome::inserted && !row.dismissed) fresh.push_back(&row);
  }
  for (const mail::NotifRow* row : fresh) {
    const auto fired = notifier.first_fire(*row);
    if (!fired) os::report("NOTIF_FEED_SURFACE_FAIL:{}: {}", row->notif_id, fired.error());
  }
  return batch.size();
}

Result<std::string> serve_notif_feed(const Home& home, dispatch::InboundStream& stream) {
  KIV_TRY(mail::NotifStore::open(home));
  const auto policy = notify::NotifPolicy::load(home);
  auto records = stream.records<mail::NotifRecord>();
  std::size_t count = 0;
  while (true) {
    const auto batch = KIV_TRY(records.next_batch());
    if (batch.empty()) break;
    count += KIV_TRY(apply_notif_batch(home, policy, stream.peer, batch));
  }
  return fmt::format("notif feed: {} record(s)", count);
}

}  // namespace kiv::replication
