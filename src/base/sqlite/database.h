// One connection to an SQLite file, for one thread at a time.
//
//   auto db = KIV_TRY(sqlite::Database::open(path));
//   KIV_TRY(db.tune());
//   KIV_TRY(db.execute("DELETE FROM agents WHERE id = ?1", id));
//   const auto rows = KIV_TRY(db.rows<std::string, std::uint32_t>("SELECT id, pid FROM agents"));
//
// Parameters and columns are integers, booleans, texts and optionals of those. An error carries
// SQLite's text, or for a lock waited out ours; a busy or locked database has the kind
// `would_block`, and a damaged file `invalid_data`.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/sqlite/value.h"
#include "base/text/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::sqlite {

// How far the switch to the write-ahead log has come.
struct WalProgress {
  bool ready = false;
  int attempts = 0;
  std::chrono::milliseconds slept{0};
};

struct Tuning {
  // How long each statement waits for another process's lock. One that waits it out fails with
  // `would_block`, its text naming the file and the wait.
  std::chrono::milliseconds busy_timeout{5000};
  int wal_attempts = 200;
  // Told of each attempt that met a lock, before the sleep that follows it.
  std::function<void(const WalProgress&, std::chrono::milliseconds next_sleep)> on_busy;
  // Told once in each wait of a statement that lasts `long_wait`, on the statement's thread. What
  // it throws ends the wait, and the statement throws it.
  std::chrono::milliseconds long_wait{3000};
  std::function<void()> on_long_wait;
};

// While one lives on a thread, a log that a commit of that thread finds long is folded in once it
// ends, instead of in the commit: for a thread that answers first, so that whoever waits for the
// answer does not wait for the disk twice more. What is committed is the same either way, and a
// process that ends before the fold leaves the log to the next commit's fold.
class LaterFolds {
 public:
  LaterFolds();
  LaterFolds(const LaterFolds&) = delete;
  LaterFolds& operator=(const LaterFolds&) = delete;
  // Folds each, on a connection of its own.
  ~LaterFolds();

  // For the commit's hook: whether the fold of `file` waits for the end of one.
  static bool take(const char* file) noexcept;

 private:
  std::vector<std::string> files_;
  LaterFolds* outer_;
};

// For a process that keeps connections open between uses: how a LaterFolds folds `file` on one of
// them, true once it has. Where it returns false, or none is set, the fold opens a connection of
// its own, which reads the file's schema again. Set once, before any fold.
using KeptFold = bool (*)(const std::string& file);
void fold_later_on(KeptFold fold);

// For a process that holds its connections open for its whole life and folds their logs in as it
// ends (Database::fold_log): from now on, a connection that keeps its log keeps it at close too,
// even as the file's last. Any thread may call it.
void keep_logs_at_close();

class Database {
 public:
  // Opens the file for reading and writing, creating it (but not its folder) when it is missing.
  static Result<Database> open(const std::filesystem::path& path);

  // Folds the file's write-ahead log into it, and empties the log, waiting at most `patience` for
  // whoever reads or writes it; then closes, as the last connection to the file removes the log.
  // Where another connection holds it, the empty log stays. A file without a log is left alone,
  // and a missing one is not made.
  static Result<> fold_log(const std::filesystem::path& path, std::chrono::milliseconds patience);

  // The path of the file, as SQLite opened it.
  std::string file() const;

  // Sets the busy timeout and asks for the write-ahead log. That request can meet a lock without
  // waiting for it, so it is retried; when the attempts run out the file keeps the journal it has,
  // which is no error.
  Result<WalProgress> tune(const Tuning& tuning = {});

  // For a file that process after process opens for one small write, while a process that lives
  // long holds it too: the write-ahead log stays when the connection closes, so that the next
  // process neither makes it again nor waits for the disk to fold it in, and it is folded into the
  // file once some dozens of pages have gathered. Each commit still waits for the disk once.
  // Whoever deletes the file deletes its log with it.
  //
  // The last connection to the file to close folds the log in and leaves it empty, unless the
  // process has asked to keep logs at close (keep_logs_at_close): so a file that nobody holds open
  // has every row in it, whatever becomes of its side files meanwhile.
  Result<> keep_log();

  // As `keep_log`, and commits do not wait for the disk. A power cut may then lose the latest, but
  // never damages the file; the next commit to the file that waits, on any connection, keeps them.
  Result<> write_lazily();
  // Commits wait for the disk again, as they do once the log is kept.
  Result<> write_waiting();
  // Whether its commits from now on are left not waiting for the disk.
  bool writes_lazily() const { return wanted_ == Writes::lazily; }

  // For a connection that is kept open while many commits go through a log that it keeps (see
  // keep_logs_at_close): gives the log's file, now, the blocks that the log fills before it is
  // folded in, so that its commits write over blocks that the file has and their syncs wait for
  // those alone, not for the file's new size as well. Done under the log's write lock, past all
  // that the log holds, once for the file: a log cut short since, by a process that closed the file
  // last, is given them again by the next call. Without a log, or in a transaction, it does
  // nothing.
  Result<> make_room_in_log();
  // How many pages the log gathers before a commit folds it in: kept_log_pages by default. A file
  // that takes many small commits in a row folds less often with more, and its log then keeps more
  // room on the disk (make_room_in_log) and takes longer for the first to open the file to read.
  // Every process that writes the file sets it alike, as the one place that opens it does.
  void fold_log_every(int pages);
  static constexpr int default_log_pages = 64;

  // Between a BEGIN and its COMMIT or ROLLBACK.
  bool in_transaction() const;
  // Opened for reading only, as SQLite opens a file that this process may not write.
  bool read_only() const;

  // The memory that the connection's page cache holds now, which `PRAGMA cache_size` bounds.
  std::size_t cache_bytes() const;

  // Runs one statement. For INSERT, UPDATE and DELETE, gives the number of rows changed.
  Result<std::size_t> execute(std::string_view sql, const auto&... parameters) {
    KIV_TRY(run(sql, {to_value(parameters)...}, [](Row) { return true; }));
    return changes();
  }

  // The rowid of the last row that an INSERT of this connection made.
  std::int64_t last_row_id() const;

  // Every row, leaving out those whose columns cannot be read as these types.
  template <class... Columns>
  Result<std::vector<std::tuple<Columns...>>> rows(std::string_view sql,
                                                   const auto&... parameters) {
    std::vector<std::tuple<Columns...>> all;
    KIV_TRY(run(sql, {to_value(parameters)...}, [&](Row row) {
      if (auto columns = read<Columns...>(row)) all.push_back(*std::move(columns));
      return true;
    }));
    return all;
  }

  // The first row, if there is one. It is an error if that cannot be read.
  template <class... Columns>
  Result<std::optional<std::tuple<Columns...>>> row(std::string_view sql,
                                                    const auto&... parameters) {
    bool found = false;
    std::optional<std::tuple<Columns...>> first;
    KIV_TRY(run(sql, {to_value(parameters)...}, [&](Row row) {
      found = true;
      first = read<Columns...>(row);
      return false;
    }));
    if (found && !first) return fail(ErrorKind::invalid_data, "Invalid column type");
    return first;
  }

  // The one column of the first row. Fails with `not_found` when there is no row.
  template <class T>
  Result<T> value(std::string_view sql, const auto&... parameters) {
    auto first = KIV_TRY(row<T>(sql, parameters...));
    if (!first) return fail(ErrorKind::not_found, "Query returned no rows");
    return std::get<0>(*std::move(first));
  }

  // Runs `body`, which returns a Result, under the write lock. Commits if it succeeds and rolls
  // back otherwise.
  template <class Body>
  std::invoke_result_t<Body> transaction(Body body) {
    KIV_TRY(execute("BEGIN IMMEDIATE"));
    const Rollback unless_committed{*this};
    auto outcome = body();
    if (outcome) KIV_TRY(execute("COMMIT"));
    return outcome;
  }

 private:
  friend class LaterFolds;
  static Result<Database> open_with(const std::filesystem::path& path, int more_flags);

  using Row = std::span<const Value>;

  // What the hook that folds a long log in keeps, where it stays put as the connection moves.
  struct LogHook {
    int pages = default_log_pages;  // fold_log_every
    // Since how the log is kept at close was last set: a connection that has folded a long log
    // folds what is left of it as it closes, as the last to close the file.
    bool found_long = false;
  };
  static int fold_in_a_long_log(void* context, sqlite3* connection, const char* schema, int pages);
  LogHook& log_hook();
  // Owns the hook's state, which goes with the connection.
  struct Close {
    std::unique_ptr<LogHook> hook;
    void operator()(sqlite3* connection) const;
  };
  struct BusyWait;
  class AsThisConnection;

  struct Rollback {
    Database& database;
    ~Rollback();
  };

  template <class... Columns>
  static std::optional<std::tuple<Columns...>> read(Row row) {
    std::tuple<Columns...> columns;
    std::size_t next = 0;
    const auto read_all = [&](auto&... out) { return (read_value(row[next++], out) && ...); };
    if (row.size() < sizeof...(Columns) || !std::apply(read_all, columns)) return std::nullopt;
    return columns;
  }

  struct Finalize {
    void operator()(sqlite3_stmt* statement) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

  Database() = default;

  // Shows `visit` each row until it answers false.
  Result<> run(std::string_view sql, std::initializer_list<Value> parameters,
               const std::function<bool(Row)>& visit);
  std::size_t changes() const;
  // What keep_log sets besides the commits' wait for the disk.
  Result<> keep_log_as_set();

  // Each statement is prepared once, and kept for the connection's life: a connection that is held
  // open runs the same few again and again. One is taken out while it runs, leaving its place, so
  // a statement run from within a visit of its own rows is prepared anew.
  Result<Statement> take_prepared(std::string_view sql);
  void give_back(std::string_view sql, Statement statement);
  // What the connection's last failure was.
  std::unexpected<Error> failure();
  // That of a wait for a lock that lasted the busy timeout.
  std::unexpected<Error> waited_out() const;

  // Where the busy handler keeps its wait, which stays put when the connection is moved.
  std::shared_ptr<BusyWait> busy_;
  std::unique_ptr<sqlite3, Close> connection_;
  // After the connection, so that they go first; a connection closed before them waits for them.
  std::map<std::string, Statement, std::less<>> prepared_;
  // How the connection is to write from its next commit (writes_as). SQLite is set once to sync
  // every commit, before the first statement that may write; a lazy commit then leaves out its
  // sync in the file system beneath (leave_commits_unsynced_on_this_thread), so that a kept
  // connection, asked one way and the other at each lend, never has SQLite set again.
  enum class Writes { unset, waiting, lazily };
  Result<> writes_as(Writes wanted);
  Result<> set_writes();
  Writes wanted_ = Writes::unset;
  bool syncs_every_commit_ = false;  // SQLite has been set so, by this object.
  bool log_kept_whole_ = false;      // The log's file stays, emptied, once it is folded in.
};

}  // namespace kiv::sqlite
