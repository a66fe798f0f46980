/*
 * Keeps notifications in an SQLite table. Rows enter through produce, for the node's own notices,
 * or merge_row, for those of a peer; reads share select_rows, and dismissals by condition share
 * dismiss_where. No statement here deletes a row, and no path clears a dismissal. Changes to rows
 * that take more than one statement run in a transaction, so that other processes see them whole
 * or not at all.
 */
#include "core/mail/notif_store.h"

#include <algorithm>
#include <tuple>

#include "base/json/json.h"
#include "base/os/file.h"
#include "base/text/split.h"
#include "core/home/tuning.h"

namespace kiv::mail {
namespace {

using sqlite::Database;

// insert_row binds its values and select_rows unpacks them in this order, so a new column must be
// added in all three places, with one more placeholder.
constexpr std::string_view columns =
    "notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms, scope, "
    "coalesce_key, expires_ms, to_id";

// A new table is made with the first nine columns and then widened like an old one, so both end up
// with the same set.
Result<> prepare_table(Database& database) {
  KIV_TRY(database.execute(R"(
      CREATE TABLE IF NOT EXISTS notifs (
        notif_id TEXT PRIMARY KEY,
        subnet TEXT NOT NULL,
        kind TEXT NOT NULL,
        from_id TEXT NOT NULL,
        body TEXT NOT NULL,
        created_ms INTEGER NOT NULL,
        dismissed INTEGER NOT NULL DEFAULT 0,
        seen TEXT NOT NULL DEFAULT '[]',
        last_surfaced_ms INTEGER NOT NULL DEFAULT 0))"));
  // The later columns. Adding one fails, without taking a lock, when it is there already.
  for (const std::string_view column : {"scope TEXT NOT NULL DEFAULT 'subnet'", "coalesce_key TEXT",
                                        "expires_ms INTEGER", "to_id TEXT"}) {
    // SQLite adds a NOT NULL column only with a default other than null, and rows already there
    // take it: an old row gets the scope subnet.
    std::ignore = database.execute(fmt::format("ALTER TABLE notifs ADD COLUMN {}", column));
  }
  return {};
}

// A column is signed: a larger time from a peer would come back as one long past.
std::uint64_t storable(std::uint64_t ms) { return std::min<std::uint64_t>(ms, INT64_MAX); }

Result<> insert_row(Database& database, const NotifRow& row) {
  const auto expires_ms = row.expires_ms ? std::optional(storable(*row.expires_ms)) : std::nullopt;
  KIV_TRY(database.execute(
      fmt::format("INSERT INTO notifs ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", columns),
      row.notif_id, row.subnet, row.kind, row.from_id, row.body, storable(row.created_ms),
      row.dismissed, json::write(row.seen), storable(row.last_surfaced_ms),
      json::name_of(row.scope), row.coalesce_key, expires_ms, row.to_id));
  return {};
}

// Writes the three columns that can change.
Result<> update_row(Database& database, const NotifRow& row) {
  KIV_TRY(database.execute(
      "UPDATE notifs SET dismissed = ?2, seen = ?3, last_surfaced_ms = ?4 WHERE notif_id = ?1",
      row.notif_id, row.dismissed, json::write(row.seen), row.last_surfaced_ms));
  return {};
}

// The condition is pasted into the SQL, so it must be a literal of this code; outside values go in
// the one bound parameter. Equal times are ordered by id as text, which puts n:10 before n:2.
Result<std::vector<NotifRow>> select_rows(Database& database, std::string_view condition,
                                          std::string_view parameter) {
  using Text = std::string;
  using Ms = std::uint64_t;
  auto selected =
      KIV_TRY(database.rows<Text, Text, Text, Text, Text, Ms, bool, Text, Ms, Text,
                            std::optional<Text>, std::optional<Ms>, std::optional<Text>>(
          fmt::format("SELECT {} FROM notifs WHERE {} ORDER BY created_ms, notif_id", columns,
                      condition),
          parameter));

  std::vector<NotifRow> rows;
  for (auto& values : selected) {
    NotifRow& row = rows.emplace_back();
    Text seen;
    Text scope;
    std::tie(row.notif_id, row.subnet, row.kind, row.from_id, row.body, row.created_ms,
             row.dismissed, seen, row.last_surfaced_ms, scope, row.coalesce_key, row.expires_ms,
             row.to_id) = std::move(values);
    // A seen set or scope that cannot be read falls back to a default, so that one odd cell does
    // not fail the whole query.
    row.seen = json::read<std::set<Text>>(seen).value_or(std::set<Text>());
    row.scope = json::from_name<NotifScope>(scope).value_or(NotifScope::subnet);
  }
  return rows;
}

// Only rows not yet dismissed are touched, so the count is of real changes and a repeated call
// gives 0. A condition with OR would need brackets, since it follows an AND.
Result<std::size_t> dismiss_where(Database& database, std::string_view condition,
                                  const auto&... parameters) {
  return database.execute(
      fmt::format("UPDATE notifs SET dismissed = 1 WHERE dismissed = 0 AND {}", condition),
      parameters...);
}

// The split is at the first colon: "o::" passes, with "o" and ":" as its halves, while "a:" and
// ":b" do not.
bool is_namespaced(std::string_view coalesce_key) {
  const auto halves = text::split_once(coalesce_key, ":");
  return halves && !halves->before.empty() && !halves->after.empty();
}

// Or, union and maximum give the same result in whatever order the rows arrive and however often.
// The other members of the incoming row are ignored.
NotifRow joined(NotifRow stored, const NotifRow& incoming) {
  stored.dismissed |= incoming.dismissed;
  stored.seen.insert(incoming.seen.begin(), incoming.seen.end());
  // The incoming stamp is capped before the comparison. Otherwise UINT64_MAX would beat the stored
  // INT64_MAX at each merge, and merge_row would never find the row unchanged.
  stored.last_surfaced_ms = std::max(stored.last_surfaced_ms, storable(incoming.last_surfaced_ms));
  return stored;
}

}  // namespace

Result<NotifStore> NotifStore::open(const Home& home) {
  // SQLite creates a missing file, but not its directory.
  KIV_TRY(os::create_parent_directories(home.notifs_file()));
  Database database = KIV_TRY(home::open_tuned(home.notifs_file()));
  KIV_TRY(prepare_table(database));
  return NotifStore(std::move(database));
}

Result<NotifRow> NotifStore::produce(std::string_view id_prefix, const trust::EpochSource& epochs,
                                     Notice notice, const os::Clock& clock) {
  if (notice.coalesce_key && !is_namespaced(*notice.coalesce_key)) {
    return fail(ErrorKind::invalid_input,
                "coalesce key must be namespaced as <owner>:<key> (both sides non-empty)");
  }
  // Drawn only after the key was checked, so that a refused notice uses up no epoch.
  const std::uint64_t epoch = KIV_TRY(epochs.next_epoch());
  NotifRow row{std::move(notice), fmt::format("{}:{}", id_prefix, epoch), clock.now_ms()};
  KIV_TRY(database_.transaction([&]() -> Result<> {
    if (row.coalesce_key) {
      // This must precede the insert, since the condition fits the new row as well. If the insert
      // fails, the transaction takes the dismissals back.
      KIV_TRY(dismiss_where(database_,
                            "scope = ?1 AND subnet = ?2 AND kind = ?3 AND coalesce_key = ?4",
                            json::name_of(row.scope), row.subnet, row.kind, row.coalesce_key));
    }
    return insert_row(database_, row);
  }));
  return row;
}

Result<std::optional<NotifRow>> NotifStore::get(std::string_view notif_id) {
  auto rows = KIV_TRY(select_rows(database_, "notif_id = ?1", notif_id));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

Result<std::vector<NotifRow>> NotifStore::list(std::string_view subnet) {
  return select_rows(database_, "subnet = ?1", subnet);
}

Result<std::vector<NotifRow>> NotifStore::undismissed(std::string_view subnet) {
  return select_rows(database_, "subnet = ?1 AND dismissed = 0", subnet);
}

Result<bool> NotifStore::dismiss(std::string_view notif_id) {
  return KIV_TRY(dismiss_where(database_, "notif_id = ?1", notif_id)) > 0;
}

Result<bool> NotifStore::mark_seen(std::string_view notif_id, std::string_view endpoint) {
  // The whole set is read and written back; without the transaction two processes could each
  // overwrite the endpoint that the other added.
  return database_.transaction([&]() -> Result<bool> {
    auto row = KIV_TRY(get(notif_id));
    if (!row || !row->seen.emplace(endpoint).second) return false;
    KIV_TRY(update_row(database_, *row));
    return true;
  });
}

Result<bool> NotifStore::touch_surfaced(std::string_view notif_id, std::uint64_t now_ms) {
  // Check and write are one statement, so this needs no transaction, and an older time cannot move
  // the stamp back.
  const std::size_t moved = KIV_TRY(database_.execute(
      "UPDATE notifs SET last_surfaced_ms = ?2 WHERE notif_id = ?1 AND last_surfaced_ms < ?2",
      notif_id, now_ms));
  return moved > 0;
}

Result<std::size_t> NotifStore::dismiss_by_coalesce_key(std::string_view subnet,
                                                        std::string_view key) {
  // Unlike the replacement in produce, this looks at neither kind nor scope.
  return dismiss_where(database_, "subnet = ?1 AND coalesce_key = ?2", subnet, key);
}

Result<std::size_t> NotifStore::expire_due(std::string_view subnet, std::uint64_t now_ms) {
  // The bound is inclusive, as in has_expired. A row without an expiry holds NULL, for which the
  // comparison is not true, so it stays.
  return dismiss_where(database_, "subnet = ?1 AND expires_ms <= ?2", subnet, now_ms);
}

Result<std::size_t> NotifStore::dismiss_stale_update_rows() {
  return dismiss_where(database_, "from_id = 'kiv-update' AND kind IN ('consent', 'rollback')");
}

Result<MergeOutcome> NotifStore::merge_row(const NotifRow& incoming) {
  return database_.transaction([&]() -> Result<MergeOutcome> {
    const auto stored = KIV_TRY(get(incoming.notif_id));
    if (!stored) {
      KIV_TRY(insert_row(database_, incoming));
      return MergeOutcome::inserted;
    }
    // Ids can be guessed, and the peer was checked only for the subnet that its row names.
    const bool shared = stored->scope == NotifScope::subnet && stored->subnet == incoming.subnet;
    const NotifRow merged = joined(*stored, incoming);
    // An unshared row gives the same answer as one without news, and neither is written.
    if (!shared || merged == *stored) return MergeOutcome::unchanged;
    KIV_TRY(update_row(database_, merged));
    return MergeOutcome::updated;
  });
}

}  // namespace kiv::mail
