#include "base/sqlite/database.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <sqlite3.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/temp_dir.h"
#include "base/os/wait_bound.h"
#include "base/sqlite/synced_logs.h"

namespace kiv::sqlite {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() { db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n, note)").value(); }

  std::int64_t count() { return db.value<std::int64_t>("SELECT COUNT(*) FROM t").value(); }

  os::testing::TempDir dir;
  Database db = Database::open(dir / "test.db").value();
};

TEST_F(DatabaseTest, ValuesComeBackAsTheyWent) {
  using Note = std::optional<std::string>;
  const std::vector<Note> notes = {std::string("a\0b", 3), std::nullopt, "'); DROP TABLE t"};
  for (const Note& note : notes) {
    EXPECT_EQ(db.execute("INSERT INTO t (n, note) VALUES (?1, ?2)", true, note).value(), 1);
  }
  db.execute("INSERT INTO t (n, note) VALUES (0, ?1)", std::string_view()).value();
  EXPECT_THAT((db.rows<bool, Note>("SELECT n, note FROM t ORDER BY id").value()),
              ElementsAre(std::tuple(true, notes[0]), std::tuple(true, notes[1]),
                          std::tuple(true, notes[2]), std::tuple(false, Note(""))));
  EXPECT_EQ(db.value<int>("SELECT n FROM t WHERE id = ?1", 9).error().kind, ErrorKind::not_found);
  EXPECT_EQ(db.execute("DELETE FROM t WHERE id = ?1").error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(db.execute("DELETE FROM u").error().text, "no such table: u");
}

TEST_F(DatabaseTest, ADamagedFileIsNamedInTheError) {
  const auto file = dir / "damaged.db";
  os::write_file(file, std::string(8192, 'x')).value();
  Database damaged = Database::open(file).value();
  const std::string expected = fmt::format("{}: file is not a database", file.string());
  EXPECT_EQ(damaged.tune().error().text, expected);
  EXPECT_EQ(damaged.execute("CREATE TABLE IF NOT EXISTS t (n)").error().text, expected);
}

// Where logs are kept at close, as in a process that holds its connections open.
TEST_F(DatabaseTest, LazyWritesAreSeenByTheNextAndTheLogStaysShort) {
  const auto file = dir / "lazy.db";
  const auto run = os::testing::run_forked([&] {
    keep_logs_at_close();
    std::uint64_t longest_log = 0;
    for (int written = 0; written < 200; ++written) {
      Database lazy = Database::open(file).value();
      lazy.tune().value();
      lazy.write_lazily().value();
      lazy.execute("CREATE TABLE IF NOT EXISTS t (n)").value();
      ASSERT_EQ(lazy.value<int>("SELECT COUNT(*) FROM t").value(), written);
      lazy.execute("INSERT INTO t VALUES (1)").value();
      longest_log = std::max(longest_log, os::file_info(dir / "lazy.db-wal").value().size);
    }
    EXPECT_GT(longest_log, 100'000);
    EXPECT_LT(longest_log, 300'000);
  });
  EXPECT_EQ(run.status, 0) << run;
}

// A connection kept open commits into a log that has its room from the start: the file keeps its
// size through folds, at the usual length and at a longer one that the connection was given before
// it moved, and what is in the log reads the same from every other connection.
TEST_F(DatabaseTest, ALogGivenRoomKeepsItsSizeAndItsRows) {
  for (const int pages : {Database::default_log_pages, 256}) {
    const auto file = dir / fmt::format("roomy-{}.db", pages);
    const auto run = os::testing::run_forked([&] {
      keep_logs_at_close();
      const auto log_size = [&] { return os::file_info(file.native() + "-wal").value().size; };
      Database opened = Database::open(file).value();
      opened.tune().value();
      opened.fold_log_every(pages);
      Database kept = std::move(opened);
      kept.keep_log().value();
      kept.execute("CREATE TABLE t (n)").value();
      kept.execute("INSERT INTO t VALUES (0)").value();
      kept.make_room_in_log().value();
      const auto room = log_size();
      EXPECT_GT(room, pages * 4096U);
      EXPECT_LT(room, (pages + 16) * 4096U);
      Database other = Database::open(file).value();
      other.tune().value();
      other.fold_log_every(pages);
      other.execute("INSERT INTO t VALUES (1)").value();
      for (int n = 2; n < 3 * pages; ++n) {
        kept.execute("INSERT INTO t VALUES (?1)", n).value();
        ASSERT_EQ(log_size(), room) << n;
      }
      kept.make_room_in_log().value();  // Room once: nothing more is written.
      EXPECT_EQ(log_size(), room);
      EXPECT_EQ(other.value<int>("SELECT COUNT(*) FROM t").value(), 3 * pages);
      EXPECT_EQ(other.value<int>("SELECT SUM(n) FROM t").value(), (3 * pages - 1) * 3 * pages / 2);
    });
    EXPECT_EQ(run.status, 0) << pages << ": " << run.err;
    // Another process, once the first has ended, finds every row.
    EXPECT_EQ(Database::open(file).value().value<int>("SELECT COUNT(*) FROM t").value(), 3 * pages);
  }
}

// A kept log outlives its connection, as it is, where the process keeps logs at close or another
// connection holds the file; else the last to close folds it in and leaves it empty, so that
// nothing is lost whatever becomes of the side files.
TEST_F(DatabaseTest, AKeptLogIsFoldedInByTheLastToCloseUnlessLogsAreKept) {
  const std::pair<std::function<Result<>(Database&)>, bool> ways[] = {
      {&Database::keep_log, false},
      {&Database::write_lazily, true},
      // Set one way and then another, each as last asked.
      {[](Database& db) -> Result<> {
         KIV_TRY(db.write_lazily());
         return db.keep_log();
       },
       false},
      {[](Database& db) -> Result<> {
         KIV_TRY(db.keep_log());
         KIV_TRY(db.write_lazily());
         KIV_TRY(db.write_waiting());
         KIV_TRY(db.write_lazily());
         return db.write_lazily();
       },
       true},
  };
  // Writes a row, closes, and gives the size of the log left.
  const auto log_after_writing = [](const std::filesystem::path& file, const auto& keep,
                                    bool lazily) {
    {
      Database kept = Database::open(file).value();
      kept.tune().value();
      keep(kept).value();
      EXPECT_EQ(kept.writes_lazily(), lazily);
      kept.execute("CREATE TABLE IF NOT EXISTS t (n)").value();
      kept.execute("INSERT INTO t VALUES (1)").value();
    }
    return os::file_info(file.native() + "-wal").value().size;
  };
  const auto rows_in = [](const std::filesystem::path& file) {
    return Database::open(file).value().value<int>("SELECT COUNT(*) FROM t").value();
  };
  for (std::size_t way = 0; way < std::size(ways); ++way) {
    const auto& [keep, lazily] = ways[way];
    const auto alone = dir / fmt::format("alone-{}.db", way);
    EXPECT_EQ(log_after_writing(alone, keep, lazily), 0U);
    EXPECT_EQ(log_after_writing(alone, keep, lazily), 0U);
    for (const char* side : {"-wal", "-shm"}) {
      os::write_file(alone.native() + side, std::string(40'000, 'x')).value();
    }
    EXPECT_EQ(rows_in(alone), 2);

    const auto held = dir / fmt::format("held-{}.db", way);
    {
      Database holder = Database::open(held).value();
      holder.tune().value();
      holder.keep_log().value();
      holder.execute("CREATE TABLE h (n)").value();  // Else the file is not yet in the log's mode.
      EXPECT_GT(log_after_writing(held, keep, lazily), 0U);
    }
    EXPECT_EQ(os::file_info(held.native() + "-wal").value().size, 0U);
    EXPECT_EQ(rows_in(held), 1);

    const auto kept = dir / fmt::format("kept-{}.db", way);
    const auto run = os::testing::run_forked([&] {
      keep_logs_at_close();
      EXPECT_GT(log_after_writing(kept, keep, lazily), 0U);
    });
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_GT(os::file_info(kept.native() + "-wal").value().size, 0U);
  }
}

TEST_F(DatabaseTest, ALogFoundLongUnderLaterFoldsIsFoldedOnceTheyEnd) {
  const auto file = dir / "later.db";
  const auto folded_size = [&] { return os::file_info(file).value().size; };
  Database kept = Database::open(file).value();
  kept.tune().value();
  kept.keep_log().value();
  kept.execute("CREATE TABLE t (note)").value();
  const auto write = [&](int rows) {
    for (int row = 0; row < rows; ++row) {
      kept.execute("INSERT INTO t VALUES (?1)", std::string(4000, 'x')).value();
    }
  };
  {
    const LaterFolds folds;
    write(100);
    EXPECT_LT(folded_size(), 10 * 4096);
  }
  EXPECT_GT(folded_size(), 100 * 4096);
  write(100);  // Without them, in the commit.
  EXPECT_GT(folded_size(), 170 * 4096);
  EXPECT_EQ(kept.value<int>("SELECT COUNT(*) FROM t").value(), 200);

  {
    const LaterFolds folds;
    write(100);
    for (const char* suffix : {"", "-wal", "-shm"})
      os::remove_file_if_present(file.native() + suffix).value();
  }
  EXPECT_FALSE(os::exists(file));
}

// What a kept log holds is in the file itself once folded, whatever becomes of the log then; the
// log is removed unless another connection holds the file.
TEST_F(DatabaseTest, AFoldedLogIsInTheFileAndGoneWithTheLastConnection) {
  const auto file = dir / "folded.db";
  const auto log = [&] { return os::file_info(file.native() + "-wal"); };
  const auto write = [&](Database& kept, int rows) {
    for (int row = 0; row < rows; ++row) kept.execute("INSERT INTO t VALUES (?1)", row).value();
  };
  const auto run = os::testing::run_forked([&] {
    keep_logs_at_close();
    Database kept = Database::open(file).value();
    kept.tune().value();
    kept.keep_log().value();
    kept.execute("CREATE TABLE t (n)").value();
    write(kept, 20);
  });
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_GT(log().value().size, 0U);
  Database::fold_log(file, 1s).value();
  EXPECT_FALSE(log());

  Database holder = Database::open(file).value();
  holder.tune().value();
  holder.keep_log().value();
  write(holder, 20);
  Database::fold_log(file, 1s).value();
  EXPECT_EQ(log().value().size, 0U);
  os::write_file(file.native() + "-wal", std::string(1000, 'x')).value();
  EXPECT_EQ(Database::open(file).value().value<int>("SELECT COUNT(*) FROM t").value(), 40);

  Database::fold_log(dir / "missing.db", 1s).value();
  EXPECT_FALSE(os::exists(dir / "missing.db"));
}

TEST_F(DatabaseTest, ListingsSkipUnreadableRowsAndLookupsRefuseThem) {
  db.execute(R"(INSERT INTO t (n, note) VALUES (-1, 'a'), (4294967296, 'a'), ('7', 'a'),
                (1.5, 'a'), (NULL, 'a'), (1, x'00'), (1, CAST(x'ff' AS TEXT)), (7, 'fine'))")
      .value();
  EXPECT_THAT((db.rows<std::uint32_t, std::string>("SELECT n, note FROM t").value()),
              ElementsAre(std::tuple(7U, "fine")));
  EXPECT_EQ(db.row<std::uint32_t>("SELECT n FROM t").error().kind, ErrorKind::invalid_data);
}

TEST_F(DatabaseTest, AFailedTransactionLeavesNothing) {
  const auto insert_two = [&](int second) {
    return db.transaction([&]() -> Result<std::size_t> {
      KIV_TRY(db.execute("INSERT INTO t (id) VALUES (1)"));
      return db.execute("INSERT INTO t (id) VALUES (?1)", second);
    });
  };
  EXPECT_FALSE(insert_two(1));
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(insert_two(2));
  EXPECT_EQ(count(), 2);
}

TEST_F(DatabaseTest, TuningOutlastsALockForTheBusyTimeoutInAll) {
  auto other = Database::open(dir / "test.db").value();
  db.execute("BEGIN EXCLUSIVE").value();

  // Its attempts are one wait, however many there are.
  const auto began = std::chrono::steady_clock::now();
  const auto waited = other.tune({.busy_timeout = 200ms, .wal_attempts = 1000});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 400ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ErrorKind::would_block);
  EXPECT_EQ(waited.error().text,
            fmt::format("another process has held the lock of {} for 200ms", other.file()));
  EXPECT_EQ(other.execute("DELETE FROM t").error().kind, ErrorKind::would_block);

  const auto release = [&] { db.execute("COMMIT").value(); };
  const auto outlasted =
      other.tune({.busy_timeout = 2s, .long_wait = 50ms, .on_long_wait = release}).value();
  EXPECT_TRUE(outlasted.ready);
  EXPECT_EQ(other.value<std::string>("PRAGMA journal_mode").value(), "wal");
}

TEST_F(DatabaseTest, AStatementThatWaitsOutALockSaysWhoseAndIsToldOfItOnce) {
  Database other = Database::open(dir / "test.db").value();
  int told = 0;
  other.tune({.busy_timeout = 300ms, .long_wait = 100ms, .on_long_wait = [&] { ++told; }}).value();
  db.execute("BEGIN IMMEDIATE").value();

  const auto began = std::chrono::steady_clock::now();
  const auto failed = other.execute("DELETE FROM t");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::would_block);
  EXPECT_EQ(failed.error().text,
            fmt::format("another process has held the lock of {} for 300ms", other.file()));
  EXPECT_EQ(told, 1);

  db.execute("COMMIT").value();
  EXPECT_TRUE(other.execute("DELETE FROM t"));
  EXPECT_EQ(told, 1);  // No wait, nothing told.
}

TEST_F(DatabaseTest, TheThreadsBoundEndsAWaitSoonerCountedFromItsFirstWait) {
  Database other = Database::open(dir / "test.db").value();
  other.tune({.busy_timeout = 2s}).value();
  db.execute("BEGIN IMMEDIATE").value();

  const os::WaitBound bound(500ms);
  std::this_thread::sleep_for(300ms);  // Not waiting for anyone: not counted.
  const auto began = std::chrono::steady_clock::now();
  const auto failed = other.execute("DELETE FROM t");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::would_block);
  EXPECT_THAT(failed.error().text, ::testing::MatchesRegex(".* for (400|500)ms"));
  // The bound is spent: what waits after it gives up at once.
  EXPECT_FALSE(other.execute("DELETE FROM t"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
}

TEST_F(DatabaseTest, AWaitThatTheBoundLeavesNoTimeNamesTheWaitThatTookIt) {
  Database index = Database::open(dir / "index.db").value();
  index.tune({.busy_timeout = 2s}).value();
  index.execute("CREATE TABLE ids (id)").value();
  Database index_holder = Database::open(dir / "index.db").value();
  index_holder.execute("BEGIN IMMEDIATE").value();
  Database spool = Database::open(dir / "test.db").value();
  spool.tune({.busy_timeout = 2s}).value();
  db.execute("BEGIN IMMEDIATE").value();

  const os::WaitBound bound(300ms);
  const auto on_index = index.execute("INSERT INTO ids VALUES (1)");
  ASSERT_FALSE(on_index);
  EXPECT_THAT(on_index.error().text, ::testing::MatchesRegex(".*/index.db for (200|300)ms"));
  const auto on_spool = spool.execute("DELETE FROM t");
  ASSERT_FALSE(on_spool);
  EXPECT_EQ(on_spool.error().text, on_index.error().text);
}

// A notice is given from within SQLite, which nothing may be thrown through.
TEST_F(DatabaseTest, WhatTheLongWaitsNoticeThrowsEndsTheWaitAndReachesTheCaller) {
  Database other = Database::open(dir / "test.db").value();
  const auto notice = [] { throw std::bad_alloc(); };
  other.tune({.busy_timeout = 10s, .long_wait = 50ms, .on_long_wait = notice}).value();
  db.execute("BEGIN IMMEDIATE").value();

  const auto began = std::chrono::steady_clock::now();
  EXPECT_THROW(std::ignore = other.execute("INSERT INTO t (n) VALUES (1)"), std::bad_alloc);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  db.execute("COMMIT").value();
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(other.execute("INSERT INTO t (n) VALUES (1)").value(), 1);

  // A write into a reading that another's commit made stale fails at once, with no wait: that
  // earlier wait is not named for it.
  other.execute("BEGIN").value();
  EXPECT_EQ(other.value<std::int64_t>("SELECT COUNT(*) FROM t").value(), 1);
  db.execute("INSERT INTO t (n) VALUES (2)").value();
  const auto stale = other.execute("INSERT INTO t (n) VALUES (3)");
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error().text, ::testing::Not(::testing::HasSubstr("held the lock")));
  other.execute("ROLLBACK").value();
}

// Each statement is prepared once for the connection and run again: nothing of a run may last into
// the next, nor keep another connection's writes or its schema from showing.
TEST_F(DatabaseTest, AStatementRunAgainStartsAfresh) {
  const auto file = dir / "again.db";
  Database one = Database::open(file).value();
  one.tune().value();
  one.execute("CREATE TABLE t (n)").value();
  Database other = Database::open(file).value();
  other.tune().value();
  constexpr std::string_view insert = "INSERT INTO t (n) VALUES (?1)";
  constexpr std::string_view numbers = "SELECT n FROM t ORDER BY n";
  const auto all = [&](Database& db) {
    std::vector<int> found;
    const auto rows = db.rows<int>(numbers).value();
    for (const auto& [n] : rows) found.push_back(n);
    return found;
  };
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(one.execute(insert, n).value(), 1);
  // Left after its first row, then run again from the start; it kept no reading of the file open,
  // so another connection's row and its change of the table show.
  EXPECT_EQ(one.value<int>(numbers).value(), 1);
  other.execute(insert, 0).value();
  EXPECT_THAT(all(one), ElementsAre(0, 1, 2, 3));
  other.execute("ALTER TABLE t ADD COLUMN m DEFAULT 7").value();
  EXPECT_THAT((one.rows<int, int>("SELECT * FROM t WHERE n = ?1", 2).value()),
              ElementsAre(std::tuple(2, 7)));
  EXPECT_THAT((one.rows<int, int>("SELECT * FROM t WHERE n = ?1", 3).value()),
              ElementsAre(std::tuple(3, 7)));
  // No parameter of the last run is left bound, and a failed run leaves the statement usable.
  EXPECT_EQ(one.execute(insert).error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(one.execute("INSERT INTO t (n) VALUES (?1)").error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(one.execute(insert, 4).value(), 1);
  EXPECT_EQ(one.execute("DELETE FROM t WHERE n > ?1", 2).value(), 2);
  EXPECT_EQ(one.execute("DELETE FROM t WHERE n > ?1", 2).value(), 0);
  // A connection moved keeps its statements, and one moved over closes with its own.
  Database moved = std::move(one);
  EXPECT_THAT(all(moved), ElementsAre(0, 1, 2));
  moved = std::move(other);
  EXPECT_THAT(all(moved), ElementsAre(0, 1, 2));
}

TEST_F(DatabaseTest, OpeningAFolderFails) {
  EXPECT_EQ(Database::open(dir.path()).error().text,
            "unable to open database file: " + dir.path().string());
}

// Records each sync that reaches the kernel, by the name of the file synced, while one lives:
// SQLite and every file system above it sync through these two, which stand in for the C library's.
namespace recorded {

std::atomic<bool> on{false};
std::vector<std::string> syncs;

void note(int fd) {
  if (!on) return;
  std::error_code unknown;
  const auto file = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), unknown);
  syncs.push_back(file.filename().string());
}

}  // namespace recorded

struct RecordedSyncs {
  RecordedSyncs() {
    recorded::syncs.clear();
    recorded::on = true;
  }
  ~RecordedSyncs() { recorded::on = false; }
  RecordedSyncs(const RecordedSyncs&) = delete;
  RecordedSyncs& operator=(const RecordedSyncs&) = delete;
};

// A connection that waits for the disk at each commit, to a new database of one table, `t`.
Database waiting_with_a_table(const std::filesystem::path& file) {
  Database db = Database::open(file).value();
  db.tune().value();
  db.keep_log().value();
  db.execute("CREATE TABLE t (n)").value();
  return db;
}

// A lazy connection's commits wait for the next commit to the file that waits for the disk, on any
// connection: it syncs the log that holds them, which a sync of another file, or none, would leave
// to be undone by a power cut.
TEST(SyncedLog, ALazyCommitIsSyncedByTheNextCommitThatWaits) {
  os::testing::TempDir dir;
  const auto run = os::testing::run_forked([&] {
    Database db = waiting_with_a_table(dir / "synced.db");
    const RecordedSyncs recording;
    db.execute("INSERT INTO t VALUES (1)").value();
    const auto waited = recorded::syncs;
    EXPECT_THAT(waited, ElementsAre("synced.db-wal"));

    Database lazy = Database::open(dir / "synced.db").value();
    lazy.tune().value();
    lazy.write_lazily().value();
    recorded::syncs.clear();
    lazy.execute("INSERT INTO t VALUES (2)").value();
    EXPECT_TRUE(recorded::syncs.empty());
    db.execute("INSERT INTO t VALUES (3)").value();
    EXPECT_EQ(recorded::syncs, waited);
  });
  EXPECT_EQ(run.status, 0) << run;
}

// A connection that wrote lazily and is then asked to wait for the disk waits at its very next
// commit, however that commit begins, and within a transaction from its commit; asked to write
// lazily again, it waits at none.
TEST(SyncedLog, EveryCommitAfterALazyUseWaitsOnceAskedTo) {
  os::testing::TempDir dir;
  const auto run = os::testing::run_forked([&] {
    Database db = waiting_with_a_table(dir / "synced.db");
    const RecordedSyncs recording;
    const std::pair<const char*, std::function<void(std::function<void()>)>> ways[] = {
        {"a statement",
         [&](const auto& ask) {
           ask();
           db.execute("INSERT INTO t VALUES (1)").value();
         }},
        {"one in lower case after a blank",
         [&](const auto& ask) {
           ask();
           db.execute("\n  insert into t values (2)").value();
         }},
        {"a transaction",
         [&](const auto& ask) {
           ask();
           db.transaction([&] { return db.execute("INSERT INTO t VALUES (3)"); }).value();
         }},
        {"a BEGIN after a read",
         [&](const auto& ask) {
           ask();
           std::ignore = db.value<int>("SELECT COUNT(*) FROM t").value();
           db.execute("BEGIN IMMEDIATE").value();
           db.execute("INSERT INTO t VALUES (4)").value();
           db.execute("COMMIT").value();
         }},
        {"asked within the transaction",
         [&](const auto& ask) {
           db.execute("BEGIN IMMEDIATE").value();
           db.execute("INSERT INTO t VALUES (5)").value();
           ask();
           db.execute("COMMIT").value();
         }},
    };
    for (const auto& [way, commit] : ways) {
      SCOPED_TRACE(way);
      recorded::syncs.clear();
      commit([&] { db.write_lazily().value(); });
      EXPECT_TRUE(recorded::syncs.empty());
      EXPECT_TRUE(db.writes_lazily());
      commit([&] { db.write_waiting().value(); });
      EXPECT_THAT(recorded::syncs, ElementsAre("synced.db-wal"));
      EXPECT_FALSE(db.writes_lazily());
    }
  });
  EXPECT_EQ(run.status, 0) << run;
}

// A lazy commit leaves out its own sync and no other: a log begun again from its top has its
// header synced first, and a log folded in is synced before the fold and the file after it, as
// they are for a commit that waits.
TEST(SyncedLog, ALazyCommitLeavesOutItsOwnSyncAlone) {
  os::testing::TempDir dir;
  for (const bool lazily : {false, true}) {
    SCOPED_TRACE(lazily);
    const auto file = dir / fmt::format("folded-{}.db", lazily);
    const auto run = os::testing::run_forked([&] {
      Database db = waiting_with_a_table(file);
      db.fold_log_every(1);
      db.execute("INSERT INTO t VALUES (0)").value();  // Folds in all that the log holds.
      if (lazily) db.write_lazily().value();
      const RecordedSyncs recording;
      db.execute("INSERT INTO t VALUES (1)").value();
      const std::string log = file.filename().string() + "-wal";
      const std::string folded = file.filename().string();
      if (lazily) {
        EXPECT_THAT(recorded::syncs, ElementsAre(log, log, folded));
      } else {
        EXPECT_THAT(recorded::syncs, ElementsAre(log, log, log, folded));
      }
    });
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(Database::open(file).value().value<int>("SELECT COUNT(*) FROM t").value(), 2);
  }
}

// A change of how it writes asked for within a transaction, before the connection has ever been
// set to either, fails at once: SQLite cannot be set there.
TEST_F(DatabaseTest, HowAConnectionFirstWritesCannotBeSetWithinATransaction) {
  db.execute("BEGIN IMMEDIATE").value();
  db.execute("INSERT INTO t (n) VALUES (1)").value();
  EXPECT_FALSE(db.write_waiting().has_value());
  EXPECT_FALSE(db.writes_lazily());
  db.execute("COMMIT").value();
  db.write_lazily().value();
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace kiv::sqlite

// The C library's, recorded (see recorded::note).
extern "C" int fdatasync(int fd) {
  kiv::sqlite::recorded::note(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
extern "C" int fsync(int fd) {
  kiv::sqlite::recorded::note(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
