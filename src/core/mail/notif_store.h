// The node's notifications, in one database that any number of processes may use at once. Rows
// are never deleted, and dismissal is final. A NotifStore is for one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os/clock.h"
#include "base/sqlite/database.h"
#include "core/home/home.h"
#include "core/mail/notif_row.h"
#include "core/trust/epoch.h"

namespace kiv::mail {

enum class MergeOutcome { inserted, updated, unchanged };

class NotifStore {
 public:
  static Result<NotifStore> open(const Home& home);

  // Stores the notice under the id "<id_prefix>:<next epoch>". The prefix is the node's key.
  Result<NotifRow> produce(std::string_view id_prefix, const trust::EpochSource& epochs,
                           Notice notice, const os::Clock& clock = os::system_clock());

  Result<std::optional<NotifRow>> get(std::string_view notif_id);
  // Both oldest first.
  Result<std::vector<NotifRow>> list(std::string_view subnet);
  Result<std::vector<NotifRow>> undismissed(std::string_view subnet);

  // These tell whether they changed anything.
  Result<bool> dismiss(std::string_view notif_id);
  Result<bool> mark_seen(std::string_view notif_id, std::string_view endpoint);
  Result<bool> touch_surfaced(std::string_view notif_id, std::uint64_t now_ms);

  // These give the number of rows dismissed.
  Result<std::size_t> dismiss_by_coalesce_key(std::string_view subnet, std::string_view key);
  Result<std::size_t> expire_due(std::string_view subnet, std::uint64_t now_ms);
  // The self-update's consent and rollback notices, in every subnet.
  Result<std::size_t> dismiss_stale_update_rows();

  // Takes in a peer's row. Of one that is stored already only the dismissal, the seen set and the
  // stamp move, and only if it is replicated in the subnet that the peer speaks for.
  Result<MergeOutcome> merge_row(const NotifRow& incoming);

 private:
  explicit NotifStore(sqlite::Database database) : database_(std::move(database)) {}

  sqlite::Database database_;
};

}  // namespace kiv::mail
