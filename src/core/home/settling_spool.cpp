#include "core/home/settling_spool.h"

#include <utility>

#include "base/os/wait_bound.h"
#include "base/sqlite/database.h"
#include "core/home/lent_databases.h"
#include "core/home/spool_holders.h"
#include "core/home/spool_schema.h"

namespace kiv::home {
namespace {

using sqlite::Database;

// What a settling spool runs, composed once: each runs as a statement prepared once on its kept
// connection.
struct SettlingStatements {
  std::string settle;
  std::string settle_in_doubt;
  std::string settle_maybe_lost;
  std::string settle_as_marked;
  std::string mark_in_doubt;
  std::string clear_doubt;
  std::string confirm_mark;
  std::string release_in_doubt;
  std::string release;
  std::string release_unmarked;
  std::string release_claim;
};

const SettlingStatements& settling_statements() {
  static const SettlingStatements statements = [] {
    const auto on_held_row = [](std::string_view change) {
      return fmt::format("UPDATE messages SET {} WHERE id = ?1 AND {}", change, held_here);
    };
    return SettlingStatements{
        .settle =
            on_held_row(fmt::format("held_pid = NULL, held_started_at = NULL, {}", doubt_cleared)),
        .settle_in_doubt = on_held_row("held_pid = NULL, held_started_at = NULL, in_doubt = 2"),
        .settle_maybe_lost =
            on_held_row("held_pid = NULL, held_started_at = NULL, in_doubt = (in_doubt & 2) | 4"),
        .settle_as_marked =
            on_held_row("held_pid = NULL, held_started_at = NULL, in_doubt = CASE WHEN "
                        "in_doubt & 1 THEN 2 ELSE (in_doubt & 2) | 4 END") +
            " RETURNING in_doubt",
        .mark_in_doubt = on_held_row("in_doubt = (in_doubt & ~8) | 1"),
        .clear_doubt = on_held_row(doubt_cleared),
        .confirm_mark = on_held_row("in_doubt = in_doubt & ~8") + " AND in_doubt & 8",
        .release_in_doubt = on_held_row(fmt::format("{}, in_doubt = 2", released_columns)),
        .release = on_held_row(fmt::format("{}, {}", released_columns, doubt_kept)),
        .release_unmarked = on_held_row(fmt::format("{}, {}", released_columns, doubt_cleared)),
        .release_claim =
            fmt::format("UPDATE messages SET {}, {} WHERE id = ?1", released_columns, doubt_kept),
    };
  }();
  return statements;
}

}  // namespace

// A settle that fails leaves its connection unlike the others: it is closed, and the next settle
// opens one afresh.
class SettlingSpool::InUse {
 public:
  explicit InUse(LentDatabase lent) : lent_(std::move(lent)) {}
  explicit InUse(std::unique_ptr<Database>& own) : own_(&own) {}

  Database* operator->() { return lent_ ? &**lent_ : own_->get(); }

  template <class T>
  Result<T> kept_unless_failed(Result<T> result) {
    if (result) return result;
    if (lent_) {
      lent_->discard();
    } else {
      own_->reset();
    }
    return result;
  }

 private:
  std::optional<LentDatabase> lent_;
  std::unique_ptr<Database>* own_ = nullptr;
};

SettlingSpool::SettlingSpool(Perch perch)
    : perch_(std::move(perch)), file_name_(perch_.spool_db()) {}
SettlingSpool::SettlingSpool(SettlingSpool&&) noexcept = default;
SettlingSpool::~SettlingSpool() = default;

Result<> SettlingSpool::open() {
  if (holder_pid_ != 0 && (spool_ || keeps_connections_open())) return {};
  if (keeps_connections_open()) {
    // Lent and given back, so that the first settle finds it kept.
    const LentDatabase warmed = KIV_TRY(lend_spool(perch_, file_name_));
    file_ = warmed.file();
  } else {
    Database opened = KIV_TRY(open_spool(perch_));
    KIV_TRY(opened.write_lazily());
    spool_ = std::make_unique<Database>(std::move(opened));
  }
  const Holder self = this_holder();
  holder_pid_ = self.pid;
  holder_started_at_ = self.started_at;
  return {};
}

Result<SettlingSpool::InUse> SettlingSpool::in_use() {
  KIV_TRY(open());
  if (spool_) return InUse(spool_);
  // One kept for the file that holds this process's rows, wherever its path leads now: only where
  // none is kept does the lend look at what the path names.
  LentDatabase lent =
      KIV_TRY(file_ ? lend_spool(perch_, file_name_, *file_) : lend_spool(perch_, file_name_));
  // Settled there, a late settle could take another message of the same number for this one.
  if (file_ && lent.file() && !file_->is_same_file(*lent.file())) {
    return fail("{} was made again since its messages were held", file_name_);
  }
  KIV_TRY(lent.write_lazily());
  return InUse(std::move(lent));
}

Result<> SettlingSpool::settle(SpoolId id) { return update(id, settling_statements().settle); }

Result<> SettlingSpool::settle_in_doubt(SpoolId id, Doubt doubt) {
  const SettlingStatements& statements = settling_statements();
  return update(
      id, doubt == Doubt::may_be_lost ? statements.settle_maybe_lost : statements.settle_in_doubt);
}

Result<std::optional<Doubt>> SettlingSpool::settle_as_marked(SpoolId id) {
  InUse spool = KIV_TRY(in_use());
  const auto settled = KIV_TRY(spool.kept_unless_failed(spool->row<std::int64_t>(
      settling_statements().settle_as_marked, id, holder_pid_, holder_started_at_)));
  if (!settled) return std::optional<Doubt>();
  return std::get<0>(*settled) & 4 ? Doubt::may_be_lost : Doubt::may_repeat;
}

// Lazily, as every settling: the next commit that keeps a message in this spool waits for the disk,
// and with it for the mark, which is before it in the log. A machine that stops first takes the
// program that read the keys with it, and the message, unmarked, is typed into the next one as not
// yet typed (one that resumes the first from its own files may hold it already). A kill of the
// daemon loses nothing committed: the kernel still holds the log.
Result<> SettlingSpool::mark_in_doubt(SpoolId id) {
  return update(id, settling_statements().mark_in_doubt);
}

Result<> SettlingSpool::clear_doubt(SpoolId id) {
  return update(id, settling_statements().clear_doubt);
}

Result<> SettlingSpool::confirm_mark(SpoolId id) {
  return update(id, settling_statements().confirm_mark);
}

Result<bool> SettlingSpool::doubt_settled(SpoolId id) {
  InUse spool = KIV_TRY(in_use());
  return KIV_TRY(spool.kept_unless_failed(
             spool->execute("UPDATE messages SET in_doubt = (in_doubt & 2) | 4 "
                            "WHERE id = ?1 AND delivered = 1 AND held_pid IS NULL",
                            id))) == 1;
}

// A release waits for the lock as long as any, even within a send that is out of time: a message
// left claimed by a holder that lives on would never be offered again.
Result<> SettlingSpool::release_in_doubt(std::span<const SpoolId> ids) {
  const os::WaitBound::Lifted unbounded;
  return update_rows(ids, settling_statements().release_in_doubt);
}

Result<> SettlingSpool::release(std::span<const SpoolId> ids) {
  const os::WaitBound::Lifted unbounded;
  return update_rows(ids, settling_statements().release);
}

Result<> SettlingSpool::release_unmarked(std::span<const SpoolId> ids) {
  const os::WaitBound::Lifted unbounded;
  return update_rows(ids, settling_statements().release_unmarked);
}

Result<> SettlingSpool::release_claims(std::span<const SpoolId> ids) {
  return update_rows(ids, settling_statements().release_claim, false);
}

Result<> SettlingSpool::update_rows(std::span<const SpoolId> ids, std::string_view sql, bool held) {
  if (ids.empty()) return {};
  InUse spool = KIV_TRY(in_use());
  return spool.kept_unless_failed(spool->transaction([&]() -> Result<> {
    for (const SpoolId id : ids) {
      KIV_TRY(held ? spool->execute(sql, id, holder_pid_, holder_started_at_)
                   : spool->execute(sql, id));
    }
    return {};
  }));
}

Result<> SettlingSpool::update(SpoolId id, std::string_view sql) {
  InUse spool = KIV_TRY(in_use());
  KIV_TRY(spool.kept_unless_failed(spool->execute(sql, id, holder_pid_, holder_started_at_)));
  return {};
}

}  // namespace kiv::home
