#include "core/home/spool.h"

#include <fcntl.h>

#include <limits>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/json/shape.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/wait_bound.h"
#include "base/text/utf8.h"
#include "core/home/lent_databases.h"
#include "core/home/perch.h"
#include "core/home/spool_holders.h"
#include "core/home/spool_schema.h"
#include "core/protocol/event.h"

namespace kiv::home {
namespace {

using sqlite::Database;

// Conditions on the rows that wait.
constexpr std::string_view any_window = "1";
constexpr std::string_view non_deferred = "deferred = 0";
constexpr std::string_view default_window = R"("window" = 'default')";
constexpr std::string_view not_idle_only = R"("window" != 'idle_only')";

std::string_view condition_of(ClaimWindows windows) {
  switch (windows) {
    case ClaimWindows::all_but_active_only: return non_deferred;
    case ClaimWindows::anytime_only: return default_window;
    case ClaimWindows::all_but_idle_only: return not_idle_only;
  }
  return non_deferred;
}

using Text = std::optional<std::string>;
using Number = std::optional<std::int64_t>;

// The messages that meet the condition, in order of arrival.
Result<std::vector<SpooledMsg>> read_messages(Database& spool, std::string_view condition,
                                              const auto&... parameters) {
  auto rows = KIV_TRY((spool.rows<SpoolId, std::string, std::string, std::int64_t, Text, Text, bool,
                                  Text, Text, Number, Number, bool, bool, bool>(
      fmt::format("SELECT id, from_id, body, created_at, short_id, reply_to, delivered != 0, "
                  "taken_leg, taken_sid, taken_pid, taken_at_ms, in_doubt != 0, "
                  "(in_doubt & 4) != 0, held_pid IS NOT NULL FROM messages WHERE {} ORDER BY id",
                  condition),
      parameters...)));
  std::vector<SpooledMsg> messages;
  messages.reserve(rows.size());
  for (auto& row : rows) {
    messages.push_back(
        std::apply([](auto&... columns) { return SpooledMsg{std::move(columns)...}; }, row));
  }
  return messages;
}

// Runs one statement, and gives the number of rows that it changed.
Result<std::size_t> execute_on(const Perch& perch, std::string_view sql,
                               const auto&... parameters) {
  return KIV_TRY(lend_spool(perch))->execute(sql, parameters...);
}

// No reader would ever return a row that holds anything else.
Result<> require_text(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return {};
  return fail(ErrorKind::invalid_input, "message is not valid UTF-8");
}

// The columns of a new row. A message that this process keeps to hand on is written claimed by
// it, as mark_held would leave it: it never stands waiting, so it enters no index of what waits.
struct NewRow {
  std::string_view from;
  std::string_view body;
  SpoolOptions options;
  const TakerAudit* held_by = nullptr;
  HeldAs held_as = HeldAs::claimed;  // Of one held_by this process.
};

Result<SpoolId> insert_row(Database& spool, const NewRow& row);

Result<> insert_message(Database& spool, std::string_view from, std::string_view body,
                        const SpoolOptions& options) {
  KIV_TRY(insert_row(spool, {.from = from, .body = body, .options = options}));
  return {};
}

Result<bool> mark_seen(Database& spool, std::string_view op_id) {
  return KIV_TRY(spool.execute("INSERT OR IGNORE INTO wan_seen (op_id, at_ms) VALUES (?1, ?2)",
                               op_id, os::now_ms())) == 1;
}

bool first_warning_about(const Perch& perch) {
  static std::mutex mutex;
  static std::set<Path> warned;
  const std::lock_guard lock(mutex);
  return warned.insert(perch.dir()).second;
}

// Made where it is not there (a listener may remove it), and else only opened for writing: a
// watcher of the perch still sees a close after writing for each insert, and it is spared the
// inode's update that truncating even an empty file costs. Its times no longer move.
void touch_has_messages(const Perch& perch) {
  const auto touched = os::open_file(has_messages_file(perch), O_WRONLY | O_CREAT);
  if (touched || !first_warning_about(perch)) return;
  os::report(
      "SPOOL_SENTINEL_CREATE_FAIL:{}: .has-messages create failed ({}: {}) — the drain-hint "
      "sentinel is stale; the spool row IS committed and delivery is unaffected, but a "
      "hint-driven listener may not see it (check read-only attrib / share-lock)",
      perch.dir(), kind_name(touched.error().kind), touched.error());
}

Result<bool> any_row(Database& spool, std::string_view from, const auto&... parameters) {
  return spool.value<bool>(fmt::format("SELECT EXISTS (SELECT 1 {})", from), parameters...);
}

// Only older versions gave messages a lifetime. Even a DELETE that finds nothing takes the write
// lock, so this looks first.
Result<> purge_expired(Database& spool, const os::Clock& clock) {
  constexpr auto expired = "FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
  const auto now = clock.now_secs();
  if (KIV_TRY(any_row(spool, expired, now))) {
    KIV_TRY(spool.execute(fmt::format("DELETE {}", expired), now));
  }
  return {};
}

Result<> mark_row_delivered(Database& spool, SpoolId id) {
  KIV_TRY(spool.execute("UPDATE messages SET delivered = 1 WHERE id = ?1", id));
  return {};
}

// What mark_taken and mark_held write of the taker.
void note_taker(SpooledMsg& message, const TakerAudit& audit) {
  message.taken_leg = std::string(json::name_of(audit.leg));
  message.taken_sid = audit.sid;
  message.taken_pid = audit.pid ? Number(*audit.pid) : std::nullopt;
  message.taken_at_ms = static_cast<std::int64_t>(audit.at_ms);
}

Result<> mark_taken(Database& spool, SpoolId id, const TakerAudit& audit) {
  KIV_TRY(spool.execute(
      "UPDATE messages SET delivered = 1, taken_leg = ?2, taken_sid = ?3, taken_pid = ?4, "
      "taken_at_ms = ?5 WHERE id = ?1",
      id, json::name_of(audit.leg), audit.sid, audit.pid, audit.at_ms));
  return {};
}

Result<> release_row(Database& spool, SpoolId id) {
  KIV_TRY(spool.execute(
      fmt::format("UPDATE messages SET {}, {} WHERE id = ?1", released_columns, doubt_kept), id));
  return {};
}

Result<SpoolId> insert_row(Database& spool, const NewRow& row) {
  KIV_TRY(require_text(row.from));
  KIV_TRY(require_text(row.body));
  const auto event = protocol::parse_event(row.body);
  const auto attribute = [&](std::string_view name) {
    return event ? event->attr(name) : std::nullopt;
  };
  const SpoolOptions& options = row.options;
  SpooledMsg taker;
  std::optional<Holder> holder;
  if (row.held_by) {
    note_taker(taker, *row.held_by);
    holder = this_holder();
  }
  KIV_TRY(spool.execute(
      R"(INSERT INTO messages
           (from_id, body, created_at, deferred, "window", channel, ephemeral, short_id, reply_to,
            delivered, taken_leg, taken_sid, taken_pid, taken_at_ms, held_pid, held_started_at,
            in_doubt)
         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17))",
      row.from, row.body, os::now_secs(), options.window == DeliveryWindow::active_only,
      json::name_of(options.window), options.channel, options.ephemeral, attribute("msg-id"),
      attribute("reply-to"), row.held_by != nullptr, taker.taken_leg, taker.taken_sid,
      taker.taken_pid, taker.taken_at_ms, holder ? Number(holder->pid) : std::nullopt,
      holder ? holder->started_at : std::nullopt,
      holder && row.held_as == HeldAs::marked ? marked_ahead_of_keys : std::int64_t{0}));
  return spool.last_row_id();
}

Result<> mark_held(Database& spool, SpoolId id, const TakerAudit& audit) {
  const Holder holder = this_holder();
  KIV_TRY(spool.execute(
      "UPDATE messages SET delivered = 1, taken_leg = ?2, taken_sid = ?3, taken_pid = ?4, "
      "taken_at_ms = ?5, held_pid = ?6, held_started_at = ?7 WHERE id = ?1",
      id, json::name_of(audit.leg), audit.sid, audit.pid, audit.at_ms, holder.pid,
      holder.started_at));
  return {};
}

Result<> update_each(const Perch& perch, std::span<const SpoolId> ids,
                     Result<> (*update)(Database&, SpoolId)) {
  if (ids.empty()) return {};
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  KIV_TRY(lent.write_lazily());  // As a claim (see claim_rows).
  Database& spool = *lent;
  return spool.transaction([&]() -> Result<> {
    for (const SpoolId id : ids) KIV_TRY(update(spool, id));
    return {};
  });
}

// What follows the columns in a query for the waiting rows that meet the condition.
std::string from_waiting(std::string_view condition) {
  return fmt::format("FROM messages WHERE delivered = 0 AND {}", condition);
}

struct Claim {
  std::string_view condition;
  const TakerAudit* audit = nullptr;
  bool held = false;  // Until its holder settles it.
  std::size_t limit = SIZE_MAX;
  SpoolId after = 0;
};

// Under the write lock. Rows are read one by one, so that a damaged one does not use up the limit
// and for ever hide those behind it.
Result<std::vector<SpooledMsg>> take_rows(Database& spool, const Claim& claim) {
  const auto ids = KIV_TRY(spool.rows<SpoolId>(
      fmt::format("SELECT id {} AND id > ?1 ORDER BY id", from_waiting(claim.condition)),
      claim.after));
  std::vector<SpooledMsg> taken;
  for (const auto& [id] : ids) {
    if (taken.size() == claim.limit) break;
    auto readable = KIV_TRY(read_messages(spool, "id = ?1", id));
    if (readable.empty()) continue;
    SpooledMsg& message = readable.front();
    message.delivered = true;
    if (!claim.audit) {
      KIV_TRY(mark_row_delivered(spool, id));
    } else {
      KIV_TRY(claim.held ? mark_held(spool, id, *claim.audit)
                         : mark_taken(spool, id, *claim.audit));
      note_taker(message, *claim.audit);
    }
    taken.push_back(std::move(message));
  }
  return taken;
}

// What a message does after it has been kept waits for no disk: a process that is killed loses
// nothing that it committed, and a power cut undoes at most the last steps, a claim or a release,
// so that a message is handed over again (it may arrive twice, but never not at all). Only the
// commit that keeps a message waits for the disk, once.
Result<std::vector<SpooledMsg>> claim_rows(const Perch& perch, const Claim& claim) {
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  Database& spool = *lent;
  KIV_TRY(purge_expired(spool, os::system_clock()));
  KIV_TRY(release_orphaned_claims(spool, perch));
  if (!KIV_TRY(any_row(spool, from_waiting(claim.condition) + " AND id > ?1", claim.after))) {
    return {};
  }
  KIV_TRY(lent.write_lazily());
  return spool.transaction([&] { return take_rows(spool, claim); });
}

Result<std::uint64_t> count_waiting(const Perch& perch, std::string_view condition,
                                    const os::Clock& clock) {
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  Database& spool = *lent;
  KIV_TRY(release_orphaned_claims(spool, perch));
  return spool.value<std::uint64_t>(
      fmt::format("SELECT COUNT(*) {} AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                  from_waiting(condition)),
      clock.now_secs());
}

}  // namespace

const json::Names<DeliveryWindow>& shape_of(json::For<DeliveryWindow>) {
  static const json::Names<DeliveryWindow> names{
      {DeliveryWindow::anytime, "default"},
      {DeliveryWindow::active_only, "active_only"},
      {DeliveryWindow::idle_only, "idle_only"},
  };
  return names;
}

const json::Names<TakerLeg>& shape_of(json::For<TakerLeg>) {
  static const json::Names<TakerLeg> names{
      {TakerLeg::relay_backlog, "relay-backlog"},
      {TakerLeg::hook_poll, "hook-poll"},
      {TakerLeg::idle_inject, "idle-inject"},
      {TakerLeg::native_inject, "native-inject"},
      {TakerLeg::psyche, "psyche"},
  };
  return names;
}

const json::Shape<SpooledMsg>& shape_of(json::For<SpooledMsg>) {
  static const json::Shape<SpooledMsg> shape{
      json::required("id", &SpooledMsg::id),
      json::required("from", &SpooledMsg::from_id),
      json::required("delivered", &SpooledMsg::delivered),
      json::nullable("taken_leg", &SpooledMsg::taken_leg),
      json::nullable("taken_sid", &SpooledMsg::taken_sid),
      json::nullable("taken_pid", &SpooledMsg::taken_pid),
      json::nullable("taken_at_ms", &SpooledMsg::taken_at_ms),
      json::required("in_doubt", &SpooledMsg::in_doubt),
      json::required("may_not_have_arrived", &SpooledMsg::may_not_have_arrived),
      json::required("held", &SpooledMsg::held),
  };
  return shape;
}

Result<> spool_message(const Perch& perch, std::string_view from, std::string_view body,
                       const SpoolOptions& options) {
  {
    // Closed before the hint goes out, so that whom it wakes need not wait for the close.
    LentDatabase spool = KIV_TRY(lend_spool(perch));
    KIV_TRY(insert_message(*spool, from, body, options));
  }
  touch_has_messages(perch);
  return {};
}

Result<> spool_bounded(const Perch& perch, std::string_view from, std::string_view body,
                       std::size_t keep) {
  {
    LentDatabase lent = KIV_TRY(lend_spool(perch));
    Database& spool = *lent;
    KIV_TRY(spool.transaction([&]() -> Result<> {
      KIV_TRY(insert_message(spool, from, body, {}));
      KIV_TRY(
          spool.execute("DELETE FROM messages WHERE id IN (SELECT id FROM messages"
                        " WHERE delivered = 0 AND from_id = ?1 ORDER BY id DESC"
                        " LIMIT -1 OFFSET ?2)",
                        from, static_cast<std::int64_t>(keep)));
      return {};
    }));
  }
  touch_has_messages(perch);
  return {};
}

Result<bool> spool_wan_message(const Perch& perch, std::string_view from, std::string_view body,
                               std::string_view op_id) {
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  Database& spool = *lent;
  const bool is_new = KIV_TRY(spool.transaction([&]() -> Result<bool> {
    if (!KIV_TRY(mark_seen(spool, op_id))) return false;
    KIV_TRY(insert_message(spool, from, body, {}));
    return true;
  }));
  if (is_new) touch_has_messages(perch);
  return is_new;
}

Result<bool> wan_mark_seen(const Perch& perch, std::string_view op_id) {
  LentDatabase spool = KIV_TRY(lend_spool(perch));
  KIV_TRY(spool.write_lazily());
  return mark_seen(*spool, op_id);
}

Result<bool> wan_seen(const Perch& perch, std::string_view op_id) {
  LentDatabase spool = KIV_TRY(lend_spool(perch));
  return spool->value<bool>("SELECT COUNT(*) FROM wan_seen WHERE op_id = ?1", op_id);
}

Result<std::vector<SpooledMsg>> claim(const Perch& perch, ClaimWindows windows,
                                      const TakerAudit& audit) {
  return claim_rows(perch, {.condition = condition_of(windows), .audit = &audit});
}

Result<std::vector<SpooledMsg>> claim_held(const Perch& perch, ClaimWindows windows,
                                           const TakerAudit& audit) {
  return claim_rows(perch, {.condition = condition_of(windows), .audit = &audit, .held = true});
}

Result<std::optional<SpooledMsg>> claim_oldest(const Perch& perch) {
  auto messages = KIV_TRY(claim_rows(perch, {.condition = any_window, .limit = 1}));
  if (messages.empty()) return std::nullopt;
  return std::move(messages.front());
}

Result<> release_claims(const Perch& perch, std::span<const SpoolId> ids) {
  return update_each(perch, ids, release_row);
}

Result<> mark_delivered(const Perch& perch, std::span<const SpoolId> ids) {
  return update_each(perch, ids, mark_row_delivered);
}

Result<std::optional<SpooledMsg>> claim_next_held(const Perch& perch, const TakerAudit& audit,
                                                  SpoolId after) {
  auto messages = KIV_TRY(claim_rows(
      perch,
      {.condition = non_deferred, .audit = &audit, .held = true, .limit = 1, .after = after}));
  if (messages.empty()) return std::nullopt;
  return std::move(messages.front());
}

Result<SpoolId> hold_new_message(const Perch& perch, std::string_view from, std::string_view body,
                                 const TakerAudit& audit) {
  return KIV_TRY(SpoolInHand::lend(perch)).hold_new_message(from, body, audit);
}

Result<os::FileLock> lock_typing_order(const Perch& perch, os::Deadline deadline) {
  return os::FileLock::acquire(perch.typing_lock(),
                               {.deadline = deadline, .create_parents = true, .keep_open = true});
}

// Lazily, as a claim (see claim_rows): undone by a power cut, the claim is its holder's again.
Result<bool> take_over_claim(const Perch& perch, SpoolId id, os::Pid holder) {
  const Holder self = this_holder();
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  KIV_TRY(lent.write_lazily());
  return KIV_TRY(lent->execute("UPDATE messages SET held_pid = ?2, held_started_at = ?3 "
                               "WHERE id = ?1 AND delivered = 1 AND held_pid = ?4",
                               id, self.pid, self.started_at, std::int64_t{holder})) == 1;
}

namespace {

// Lazily, as a claim (see claim_rows): a change undone by a power cut leaves the message held by a
// process that has gone, which the next look puts back.
Result<> update_held(const Perch& perch, std::span<const SpoolId> ids, std::string_view change) {
  if (ids.empty()) return {};
  const Holder self = this_holder();
  const std::string sql = fmt::format("{} WHERE id = ?1 AND {}", change, held_here);
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  Database& spool = *lent;
  KIV_TRY(lent.write_lazily());
  return spool.transaction([&]() -> Result<> {
    for (const SpoolId id : ids) KIV_TRY(spool.execute(sql, id, self.pid, self.started_at));
    return {};
  });
}

}  // namespace

Result<> settle_held(const Perch& perch, std::span<const SpoolId> ids) {
  // Between the handing over and this, a kill has the message handed over again.
  return update_held(perch, ids,
                     fmt::format("UPDATE messages SET held_pid = NULL, held_started_at = NULL, {}",
                                 doubt_cleared));
}

// A claim that is given back waits for the lock as long as any, even within a send that is out of
// time: one left claimed by a holder that lives on would never be offered again.
Result<> release_held(const Perch& perch, std::span<const SpoolId> ids) {
  const os::WaitBound::Lifted unbounded;
  return update_held(perch, ids,
                     fmt::format("UPDATE messages SET {}, {}", released_columns, doubt_kept));
}

Result<> withdraw_held(const Perch& perch, SpoolId id) {
  const os::WaitBound::Lifted unbounded;
  return update_held(perch, std::span(&id, 1), "DELETE FROM messages");
}

Result<bool> rewrite_body(const Perch& perch, SpoolId id, std::string_view body) {
  KIV_TRY(require_text(body));
  return KIV_TRY(execute_on(perch, "UPDATE messages SET body = ?2 WHERE id = ?1 AND delivered = 0",
                            id, body)) == 1;
}

Result<std::size_t> drop_undelivered_from(const Perch& perch, std::string_view from) {
  return execute_on(perch, "DELETE FROM messages WHERE delivered = 0 AND from_id = ?1", from);
}

Result<std::size_t> evaporate_ephemeral_non_deferred(const Perch& perch) {
  return execute_on(perch,
                    "DELETE FROM messages WHERE delivered = 0 AND deferred = 0 AND ephemeral = 1");
}

Result<> remove_spool(const Perch& perch) {
  // The file goes first: a spool made again in its place takes a log left behind for stale and
  // deletes it, while a log deleted first could be replayed into the old file's pages.
  const Path file = perch.spool_db();
  for (const Path& each : {file, Path(file.native() + "-wal"), Path(file.native() + "-shm")}) {
    KIV_TRY(os::remove_file_if_present(each));
  }
  return {};
}

Result<std::vector<SpooledMsg>> peek_all(const Perch& perch, const os::Clock& clock) {
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  Database& spool = *lent;
  KIV_TRY(purge_expired(spool, clock));
  KIV_TRY(release_orphaned_claims(spool, perch));
  return read_messages(spool, "delivered = 0");
}

bool may_have_to_offer(const Perch& perch) {
  auto lent = lend_spool(perch);
  if (!lent) return true;
  const auto found = any_row(**lent, "FROM messages WHERE delivered = 0 OR held_pid IS NOT NULL");
  return !found || *found;
}

Result<std::uint64_t> pending_count(const Perch& perch, const os::Clock& clock) {
  return count_waiting(perch, any_window, clock);
}

Result<bool> waits_before(const Perch& perch, std::optional<SpoolId> before) {
  return KIV_TRY(SpoolInHand::lend(perch)).waits_before(before);
}

Result<SpoolInHand> SpoolInHand::lend(const Perch& perch) {
  return SpoolInHand(perch, std::make_unique<LentDatabase>(KIV_TRY(lend_spool(perch))));
}

SpoolInHand::SpoolInHand(Perch perch, std::unique_ptr<LentDatabase> spool)
    : perch_(std::move(perch)), spool_(std::move(spool)) {}
SpoolInHand::SpoolInHand(SpoolInHand&&) noexcept = default;
SpoolInHand& SpoolInHand::operator=(SpoolInHand&&) noexcept = default;
SpoolInHand::~SpoolInHand() = default;

Result<bool> SpoolInHand::waits_before(std::optional<SpoolId> before) {
  Database& spool = **spool_;
  // Composed once: the look is taken for every message typed at once.
  static const std::string waiting = from_waiting(fmt::format("{} AND id < ?1", non_deferred));
  static const std::string look = fmt::format(
      "SELECT EXISTS (SELECT 1 {}), EXISTS (SELECT 1 FROM messages WHERE held_pid IS NOT NULL)",
      waiting);
  const SpoolId bound = before.value_or(std::numeric_limits<SpoolId>::max());
  // Where no row is claimed there is no claim to put back, and one read answers: the usual case
  // for a message typed at once.
  const auto looked = KIV_TRY((spool.row<bool, bool>(look, bound)));
  if (!looked) return fail(ErrorKind::invalid_data, "Query returned no rows");
  const auto& [waits, any_claimed] = *looked;
  if (waits || !any_claimed) return waits;
  KIV_TRY(release_orphaned_claims(spool, perch_));
  return any_row(spool, waiting, bound);
}

Result<SpoolId> SpoolInHand::hold_new_message(std::string_view from, std::string_view body,
                                              const TakerAudit& audit) {
  return insert_row(**spool_, {.from = from, .body = body, .held_by = &audit});
}

// One transaction where the look and the row would take two: the row's commit is the one that waits
// for the disk, and the look under its write lock is as true as one just before it.
Result<std::optional<SpoolId>> SpoolInHand::hold_unless_one_waits(std::string_view from,
                                                                  std::string_view body,
                                                                  const TakerAudit& audit,
                                                                  HeldAs held) {
  return (**spool_).transaction([&]() -> Result<std::optional<SpoolId>> {
    if (KIV_TRY(waits_before())) return std::nullopt;
    return KIV_TRY(
        insert_row(**spool_, {.from = from, .body = body, .held_by = &audit, .held_as = held}));
  });
}

Result<std::uint64_t> pending_count_non_deferred(const Perch& perch, const os::Clock& clock) {
  return count_waiting(perch, non_deferred, clock);
}

Result<std::uint64_t> count_to_hand_over(const Perch& perch) {
  if (!os::exists(perch.spool_db())) return 0;
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  Database& spool = *lent;
  KIV_TRY(release_orphaned_claims(spool, perch));
  return spool.value<std::uint64_t>(
      fmt::format("SELECT COUNT(*) FROM messages WHERE {} AND (delivered = 0 OR held_pid IS NOT "
                  "NULL) AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                  non_deferred),
      os::now_secs());
}

Result<std::vector<SpooledMsg>> audit_rows(const Perch& perch) {
  if (!os::exists(perch.spool_db())) return {};
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  Database& spool = *lent;
  // What a killed holder left claimed is shown as it will be offered: waiting again, and in doubt
  // where the kill fell in the midst of handing it over.
  KIV_TRY(release_orphaned_claims(spool, perch));
  return read_messages(spool, "1");
}

Result<std::optional<SpooledMsg>> read_identified(const Perch& perch, std::string_view short_id) {
  if (!os::exists(perch.spool_db())) return std::nullopt;
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  Database& spool = *lent;
  auto found = KIV_TRY(read_messages(spool, "short_id = ?1", short_id));
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

Result<bool> holds_unidentified_since(const Perch& perch, std::string_view body,
                                      std::uint64_t since_ms) {
  if (!os::exists(perch.spool_db())) return false;
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  // A row's making is kept to the second; one taken before the moment was there before it.
  return lent->value<bool>(
      "SELECT EXISTS (SELECT 1 FROM messages WHERE short_id IS NULL AND body = ?1 AND "
      "created_at >= ?2 AND (taken_at_ms IS NULL OR taken_at_ms >= ?3))",
      body, static_cast<std::int64_t>(since_ms / 1000), static_cast<std::int64_t>(since_ms));
}

Result<IdentityCensus> identity_census(const Perch& perch) {
  if (!os::exists(perch.spool_db())) return {};
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  Database& spool = *lent;
  const auto counts = KIV_TRY(
      spool.row<std::uint64_t, std::uint64_t>("SELECT COUNT(*), COUNT(short_id) FROM messages"));
  const auto& [rows, identified] = counts.value();
  return IdentityCensus{rows, identified};
}

}  // namespace kiv::home
