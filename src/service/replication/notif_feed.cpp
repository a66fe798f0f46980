#include "service/replication/notif_feed.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/os/file.h"
#include "base/os/output.h"
#include "service/notify/notifier.h"

namespace kiv::replication {

Result<std::string> notif_feed_of(const Home& home, std::string_view subnet) {
  auto store = KIV_TRY(mail::NotifStore::open(home));
  return mail::emit_notif_feed(store, subnet);
}

namespace {

using Look = KeptNotifFeeds::Look;

std::optional<Look::File> look_at(const Path& path) {
  const auto info = os::file_info(path);
  if (!info) return std::nullopt;
  return Look::File{info->size, info->modified_ns, info->inode};
}

Look look_at_database(const Home& home) {
  const Path database = home.notifs_file();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return {.database = look_at(database),
          .log = look_at(Path(database.native() + "-wal")),
          .at_ns = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())};
}

// A file's time of change comes from a clock that moves in ticks: a write in the tick in which the
// files were looked at could leave them looking as they were. A look tells of no change only where
// the last change lies well before it.
constexpr std::uint64_t settled_ns = 2'000'000'000;

bool unchanged_since(const Look& then, const Look& now) {
  if (then.database != now.database || then.log != now.log) return false;
  std::uint64_t last = 0;
  for (const auto& file : {then.database, then.log}) {
    if (file) last = std::max(last, file->modified_ns);
  }
  return last + settled_ns < then.at_ns;
}

}  // namespace

Result<std::string> KeptNotifFeeds::feed_of(const Home& home, std::string_view subnet) {
  // Taken before the read, so that what is written meanwhile is read again the next time.
  Look look = look_at_database(home);
  const auto kept = kept_.find(subnet);
  if (kept != kept_.end() && unchanged_since(kept->second.look, look)) return kept->second.feed;
  std::string feed = KIV_TRY(notif_feed_of(home, subnet));
  kept_.insert_or_assign(std::string(subnet), Kept{look, feed});
  return feed;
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
