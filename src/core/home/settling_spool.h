// A settling spool: the connection that a holder keeps to its spool for the settles, marks and
// releases of the messages that it hands on one after another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/database_file.h"
#include "core/home/perch.h"
#include "core/home/spool.h"

namespace kiv::sqlite {
class Database;
}

namespace kiv::home {

// Why a message that is settled may not have arrived as it was sent.
enum class Doubt {
  may_repeat,   // It may have arrived, twice where it was handed over before.
  may_be_lost,  // What was handed over of it may have been thrown away unread, or cut.
};

// settle_held on a spool that stays open, for a holder that settles message after message and
// must do it in the least time. For one thread at a time, of the process that opened it. Where the
// process keeps connections open (keep_connections_open), each settle takes the one that kept a
// message last, so that the settles and the commits that keep messages follow one another on one
// connection, and neither reads again what the other wrote.
class SettlingSpool {
 public:
  explicit SettlingSpool(Perch perch);
  SettlingSpool(SettlingSpool&&) noexcept;
  ~SettlingSpool();

  // Opens the spool ahead of the first settle, which must then take no time for it.
  Result<> open();
  Result<> settle(SpoolId id);
  // Settled though it may never have arrived whole: the audit shows it in doubt for good, and, for
  // one that may have been thrown away unread (Doubt::may_be_lost), as one that may not have come.
  Result<> settle_in_doubt(SpoolId id, Doubt doubt = Doubt::may_repeat);
  // Settled in doubt as its holder's mark says: where what was handed over may have been all of it
  // (mark_in_doubt), it may have arrived; else it did not arrive whole. Which of the two, or none
  // where this process holds no such row.
  Result<std::optional<Doubt>> settle_as_marked(SpoolId id);
  // What this process has handed over so far may be the whole message, which cannot be told
  // afterwards: should it end before the settle, the message is offered again, and the audit
  // shows that it was in doubt. Until clear_doubt says that more is to follow. Like every settling,
  // the mark does not wait for the disk: a crash of the machine may undo it, and the message then
  // comes again unmarked, to a program that did not live through the crash either.
  Result<> mark_in_doubt(SpoolId id);
  Result<> clear_doubt(SpoolId id);
  // The keys that may complete a message that was marked with its row (HeldAs::marked) have gone:
  // its row says now what mark_in_doubt would have, and an end of this process that leaves them
  // in a terminal which outlives it is judged as of one so marked (settle_taken_after_holder).
  Result<> confirm_mark(SpoolId id);
  // A message settled as handed over, which no holder holds, may not have arrived after all: the
  // audit shows it in doubt, as one that may not have come (Doubt::may_be_lost). Whether there was
  // such a row to mark: one that a holder still holds, or that is waiting again, is left alone.
  Result<bool> doubt_settled(SpoolId id);
  // Each waits again, as release_held has it, though it may have been handed over all the same: its
  // row says so for good.
  Result<> release_in_doubt(std::span<const SpoolId> ids);
  // As release_held and release_claims have it, in the file that holds this process's rows: a
  // late release by the path would put back the row of that number in a spool made again since.
  Result<> release(std::span<const SpoolId> ids);
  Result<> release_claims(std::span<const SpoolId> ids);
  // As release, for one of which nothing that may complete it was handed over, whatever its row's
  // mark says: the mark was made with the row, ahead of the keys (HeldAs::marked), and none went.
  Result<> release_unmarked(std::span<const SpoolId> ids);

 private:
  // The connection that one settle runs on, lazily written: lent, or the spool's own.
  class InUse;
  Result<InUse> in_use();
  // Runs one of the statements on the row, if this process holds it.
  Result<> update(SpoolId id, std::string_view sql);
  // The same on each of the rows, in one transaction; on those that no one holds too, unless
  // `held` says that the statement names its holder.
  Result<> update_rows(std::span<const SpoolId> ids, std::string_view sql, bool held = true);

  Perch perch_;
  Path file_name_;  // perch_.spool_db(), made once.
  std::unique_ptr<sqlite::Database> spool_;
  // The spool's file as it was opened. One made again since numbers its rows afresh: a row of the
  // same number there is another message.
  std::optional<DatabaseFile> file_;
  // This process, as the holder of its rows: read once, as the spool is opened.
  std::int64_t holder_pid_ = 0;
  std::optional<std::int64_t> holder_started_at_;
};

}  // namespace kiv::home
