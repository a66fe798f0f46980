#include "core/mail/short_id.h"

#include <tuple>

#include "base/crypto/hash.h"
#include "base/os/file.h"
#include "base/text/ascii.h"
#include "base/text/binary.h"
#include "base/text/encoding.h"
#include "core/home/lent_databases.h"
#include "core/home/tuning.h"

namespace kiv::mail {
namespace {

constexpr std::size_t shortest_id = 8;
constexpr std::size_t longest_id = 52;  // All 256 bits.

Path index_file(const Home& home) { return home / "messages/index.db"; }

// Every send commits two pages here, so a log of the usual 64 pages was folded in every 32 sends,
// each fold waiting for the disk three times: a tenth of all the waits that a send to a spool
// makes. With 256 it folds a quarter as often, and the log keeps some 1.1 MB of the disk.
constexpr int index_log_pages = 256;

bool has_author_column(sqlite::Database& index) {
  return index
      .value<bool>("SELECT COUNT(*) FROM pragma_table_info('message_ids') WHERE name = 'author'")
      .value_or(false);
}

// An index that an earlier release made grows the column. Of two processes that add it at once,
// one fails, and finds it there.
Result<> add_author_column(sqlite::Database& index) {
  if (has_author_column(index)) return {};
  const auto added = index.execute("ALTER TABLE message_ids ADD COLUMN author TEXT");
  if (!added && !has_author_column(index)) return fail(added.error());
  return {};
}

Result<sqlite::Database> open_index_at(const Path& file) {
  KIV_TRY(os::create_parent_directories(file));
  auto index = KIV_TRY(home::open_tuned(file));
  index.fold_log_every(index_log_pages);
  // Every send comes by here. The message itself is made safe in its spool.
  KIV_TRY(index.write_lazily());
  KIV_TRY(index.execute(R"(
      CREATE TABLE IF NOT EXISTS message_ids (
        short_id TEXT PRIMARY KEY,
        owner TEXT NOT NULL,
        from_id TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        reply_to TEXT))"));
  KIV_TRY(add_author_column(index));
  return index;
}

ByteArray<32> message_digest(const MessageToIndex& message, std::uint64_t counter) {
  return crypto::Sha256()
      .update(text::to_big_endian<std::uint64_t>(message.from_id.size()))
      .update(message.from_id)
      .update(text::to_big_endian<std::uint64_t>(message.body.size()))
      .update(message.body)
      .update(text::to_big_endian<std::uint64_t>(message.created_ms))
      .update(text::to_big_endian<std::uint64_t>(counter))
      .finish();
}

// False when the id is taken. Of two processes that try the same one, the primary key admits one.
Result<bool> claim(sqlite::Database& index, std::string_view id, const MessageToIndex& message) {
  const std::size_t inserted = KIV_TRY(index.execute(
      "INSERT OR IGNORE INTO message_ids (short_id, owner, from_id, created_at, reply_to, author) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      id, message.owner, message.from_id, message.created_ms, message.reply_to, message.author));
  return inserted == 1;
}

}  // namespace

bool is_short_id(std::string_view text) {
  const auto is_base32 = [](char c) { return text::is_ascii_upper(c) || (c >= '2' && c <= '7'); };
  return text.size() >= shortest_id && text.size() <= longest_id &&
         text::all_bytes(text, is_base32);
}

Result<std::string> mint_in(const Home& home, const MessageToIndex& message) {
  const Path file = index_file(home);
  home::LentDatabase lent = KIV_TRY(home::lend(file, [&file] { return open_index_at(file); }));
  sqlite::Database& index = *lent;
  for (std::uint64_t counter = 0; counter < UINT64_MAX; ++counter) {
    const std::string whole = text::base32_encode(message_digest(message, counter));
    for (std::size_t length = shortest_id; length <= longest_id; ++length) {
      std::string id = whole.substr(0, length);
      if (KIV_TRY(claim(index, id, message))) return id;
    }
  }
  return fail("message short-ID space exhausted");
}

Result<bool> index_arrived_in(const Home& home, std::string_view short_id,
                              const MessageToIndex& message) {
  if (!is_short_id(short_id)) return false;
  const Path file = index_file(home);
  home::LentDatabase lent = KIV_TRY(home::lend(file, [&file] { return open_index_at(file); }));
  if (KIV_TRY(claim(*lent, short_id, message))) return true;
  const auto held = KIV_TRY(lent->row<std::string, std::string>(
      "SELECT owner, from_id FROM message_ids WHERE short_id = ?1", short_id));
  return held && std::get<0>(*held) == message.owner && std::get<1>(*held) == message.from_id;
}

Result<sqlite::Database> open_index(const Home& home) { return open_index_at(index_file(home)); }

Result<std::optional<IndexedMessage>> lookup_in(const Home& home, std::string_view short_id) {
  if (!os::exists(index_file(home))) return std::nullopt;
  auto index = KIV_TRY(open_index_at(index_file(home)));
  using std::string;
  using Text = std::optional<string>;
  auto row = KIV_TRY(index.row<string, string, string, std::int64_t, Text, Text>(
      "SELECT short_id, owner, from_id, created_at, reply_to, author FROM message_ids "
      "WHERE short_id = ?1",
      short_id));
  if (!row) return std::nullopt;
  return std::make_from_tuple<IndexedMessage>(*std::move(row));
}

Result<std::uint64_t> index_row_count_in(const Home& home) {
  if (!os::exists(index_file(home))) return 0;
  auto index = KIV_TRY(open_index_at(index_file(home)));
  return index.value<std::uint64_t>("SELECT COUNT(*) FROM message_ids");
}

}  // namespace kiv::mail
