#include "core/home/spool_schema.h"

#include <cstdint>
#include <iterator>
#include <string_view>

#include "base/crypto/random.h"
#include "base/os/file.h"
#include "core/home/perch.h"
#include "core/home/tuning.h"

namespace kiv::home {
namespace {

using sqlite::Database;

// The table as the first version made it. A new spool grows from this as an old one does.
constexpr std::string_view create_messages = R"(
    CREATE TABLE IF NOT EXISTS messages (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      from_id TEXT NOT NULL,
      body TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      ttl_seconds INTEGER NOT NULL DEFAULT 0))";

struct Column {
  std::string_view name;
  std::string_view declaration;
};

constexpr Column later_columns[] = {
    {"delivered", "INTEGER NOT NULL DEFAULT 0"},
    {"deferred", "INTEGER NOT NULL DEFAULT 0"},
    {"window", "TEXT NOT NULL DEFAULT 'default'"},
    {"channel", "TEXT NOT NULL DEFAULT 'any'"},
    {"ephemeral", "INTEGER NOT NULL DEFAULT 0"},
    {"short_id", "TEXT"},
    {"reply_to", "TEXT"},
    {"taken_leg", "TEXT"},
    {"taken_sid", "TEXT"},
    {"taken_pid", "INTEGER"},
    {"taken_at_ms", "INTEGER"},
    // Who holds an open claim: a message that is being handed on, and waits again should its holder
    // end first. Cleared once it has been handed over.
    {"held_pid", "INTEGER"},
    {"held_started_at", "INTEGER"},
    // 1 while its holder hands it over in a step that cannot be undone nor told done afterwards
    // (the last keys typed into a session). A holder that ends meanwhile has it offered again and
    // marked 2 for good: it may have been handed over twice.
    {"in_doubt", "INTEGER NOT NULL DEFAULT 0"},
};

// Delivered rows are kept for good; the indexes are how a query passes them by.
constexpr std::string_view later_objects[] = {
    "TABLE IF NOT EXISTS wan_seen (op_id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)",
    "INDEX IF NOT EXISTS messages_waiting ON messages (id) WHERE delivered = 0",
    "INDEX IF NOT EXISTS messages_expiring ON messages (ttl_seconds) WHERE ttl_seconds > 0",
    "INDEX IF NOT EXISTS messages_identified ON messages (short_id) WHERE short_id IS NOT NULL",
    "INDEX IF NOT EXISTS messages_held ON messages (held_pid) WHERE held_pid IS NOT NULL",
};

struct Version {
  bool tables = false;  // All that a spool of this version holds.
  bool numbered = false;
};

// An upgrade is one transaction, so where these are the columns are too, and the file's number.
Result<Version> version_of(Database& spool) {
  const auto present = KIV_TRY(spool.value<std::size_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
      "('wan_seen', 'messages_waiting', 'messages_expiring', 'messages_identified', "
      "'messages_held')"));
  const bool has_last_column = KIV_TRY(spool.value<bool>(
      "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'in_doubt'"));
  return Version{
      .tables = present == std::size(later_objects) && has_last_column,
      .numbered = KIV_TRY(spool.value<std::int32_t>("PRAGMA application_id")) != 0,
  };
}

// Under the write lock, so that of two processes that open a spool of an older version at once,
// the second finds the first one's number.
Result<> give_number(Database& spool) {
  if (KIV_TRY(spool.value<std::int32_t>("PRAGMA application_id")) != 0) return {};
  std::int32_t number = 0;
  while (number == 0) crypto::fill_random(&number, sizeof number);
  KIV_TRY(spool.execute(fmt::format("PRAGMA application_id = {}", number)));
  return {};
}

Result<> add_if_missing(Database& spool, const Column& column) {
  const bool present = KIV_TRY(spool.value<bool>(
      "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = ?1", column.name));
  if (present) return {};
  KIV_TRY(spool.execute(
      fmt::format(R"(ALTER TABLE messages ADD COLUMN "{}" {})", column.name, column.declaration)));
  return {};
}

Result<> upgrade(Database& spool) {
  KIV_TRY(spool.execute(create_messages));
  for (const Column& column : later_columns) KIV_TRY(add_if_missing(spool, column));
  for (const auto object : later_objects) KIV_TRY(spool.execute(fmt::format("CREATE {}", object)));
  return give_number(spool);
}

// A message typed into a session takes three commits of a page or two each beside the one that
// keeps it, so a spool's log of the usual 64 pages was folded in every nine such messages, each
// fold waiting for the disk three times. With 256 it folds a quarter as often, and the log of each
// spool keeps some 1.1 MB of the disk in place of 0.3 MB.
constexpr int spool_log_pages = 256;

}  // namespace

Result<Database> open_spool(const Perch& perch) {
  KIV_TRY(os::create_directories(perch.dir()));
  Database spool = KIV_TRY(open_tuned(perch.spool_db()));
  spool.fold_log_every(spool_log_pages);
  const Version version = KIV_TRY(version_of(spool));
  if (version.tables && version.numbered) return spool;
  // One that an earlier version made, that this process may only read, is read as it was before
  // it was numbered: a process that cannot write it holds none of its rows, and never comes back
  // to the very file for one.
  if (version.tables && spool.read_only()) return spool;
  KIV_TRY(spool.transaction([&] { return upgrade(spool); }));
  return spool;
}

Result<LentDatabase> lend_spool(const Perch& perch) { return lend_spool(perch, perch.spool_db()); }

Result<LentDatabase> lend_spool(const Perch& perch, const Path& spool_db) {
  return lend(spool_db, [&perch] { return open_spool(perch); });
}

Result<LentDatabase> lend_spool(const Perch& perch, const Path& spool_db,
                                const DatabaseFile& file_of) {
  return lend_of(spool_db, file_of, [&perch] { return open_spool(perch); });
}

}  // namespace kiv::home
