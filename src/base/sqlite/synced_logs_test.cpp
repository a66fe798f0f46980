#include "base/sqlite/synced_logs.h"

#include <sys/xattr.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/temp_dir.h"
#include "base/sqlite/database.h"

namespace kiv::sqlite {
namespace {

// Where the file system keeps no marks, logs go unmarked and every connection syncs the folder.
bool keeps_marks(const Path& dir) {
  const Path probe = dir / "probe";
  os::write_file(probe, "").value();
  return ::setxattr(probe.c_str(), "user.kiv.probe", "", 0, 0) == 0;
}

bool is_marked(const Path& log) {
  return ::getxattr(log.c_str(), "user.kiv.folder-synced", nullptr, 0) >= 0;
}

void write_one(const Path& file) {
  Database db = Database::open(file).value();
  db.tune().value();
  db.keep_log().value();
  db.execute("CREATE TABLE IF NOT EXISTS t (n)").value();
  db.execute("INSERT INTO t VALUES (1)").value();
}

// The mark is what lets later connections skip the folder sync, so only a log made under this layer
// may carry it: not one that another program made in its place.
// As in a process that keeps logs at close: a command removes the log with its last connection.
TEST(SyncedLogs, OnlyALogMadeHereIsMarked) {
  os::testing::TempDir dir;
  const Path file = dir / "marks.db";
  const Path log = file.native() + "-wal";
  const bool marks = keeps_marks(dir.path());
  const auto run = os::testing::run_forked([&] {
    keep_logs_at_close();
    write_one(file);
    EXPECT_EQ(is_marked(log), marks);

    const std::string kept = os::read_file(log).value();
    os::remove_file(log).value();
    os::write_file(log, kept).value();
    write_one(file);
    EXPECT_FALSE(is_marked(log));

    // The last connection to close folds the log in, unless it was asked to keep it.
    EXPECT_EQ(Database::open(file).value().value<int>("SELECT COUNT(*) FROM t").value(), 2);
    ASSERT_FALSE(os::exists(log));
    write_one(file);
    EXPECT_EQ(is_marked(log), marks);
    EXPECT_EQ(Database::open(file).value().value<int>("SELECT COUNT(*) FROM t").value(), 3);
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// Frames are held until the one that ends a commit: whatever comes, each byte lands where SQLite
// wrote it, and a read sees all that was written before it.
TEST(SyncedLogs, FramesHeldBackLandWhereTheyWereWrittenWhateverComesNext) {
  os::testing::TempDir dir;
  const Path file = dir / "frames.db";
  os::write_file(file, "").value();
  const Path log = file.native() + "-wal";
  // A frame's header gives the database's size in its bytes 4 to 7 where it ends a commit.
  const std::string inside = std::string(4, 'a') + std::string(4, '\0') + std::string(16, 'b');
  const std::string ending = std::string(24, 'c');
  const std::string page(4096, 'p');
  const std::string other(4096, 'q');
  struct Step {
    const std::string* bytes;  // None: a read of the first 24 bytes.
    sqlite3_int64 at = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Step> long_one;  // Longer than one write of SQLite's own file system may be.
  for (sqlite3_int64 at = 0; at < (200 << 10); at += 4120) {
    long_one.insert(long_one.end(), {{&inside, at}, {&page, at + 24}});
  }
  long_one.insert(long_one.end(),
                  {{&ending, long_one.back().at + 4096}, {&other, long_one.back().at + 4120}});
  std::vector<Case> cases = {
      {"a frame that ends a commit", {{&ending, 0}, {&page, 24}}},
      {"a transaction's frames, then its last",
       {{&inside, 0}, {&page, 24}, {&ending, 4120}, {&other, 4144}}},
      {"a header, then a page elsewhere", {{&ending, 0}, {&page, 8192}}},
      {"frames of a transaction written over",
       {{&inside, 0}, {&page, 24}, {&ending, 0}, {&other, 24}}},
      {"frames of a transaction, then a read", {{&inside, 0}, {&page, 24}, {nullptr}}},
      {"a header, then a read", {{&ending, 0}, {nullptr}}},
      {"a header, then the close", {{&ending, 0}}},
  };
  cases.push_back({"a long transaction", long_one});
  sqlite3_vfs* vfs = sqlite3_vfs_find(synced_logs_vfs());
  ASSERT_NE(vfs, nullptr);
  for (const Case& next : cases) {
    SCOPED_TRACE(next.name);
    std::vector<char> memory(static_cast<std::size_t>(vfs->szOsFile));
    auto* opened = reinterpret_cast<sqlite3_file*>(memory.data());
    int out = 0;
    ASSERT_EQ(vfs->xOpen(vfs, log.c_str(), opened,
                         SQLITE_OPEN_WAL | SQLITE_OPEN_CREATE | SQLITE_OPEN_READWRITE, &out),
              SQLITE_OK);
    std::string expected;
    for (const Step& step : next.steps) {
      if (step.bytes == nullptr) {
        std::string read(24, '\0');
        ASSERT_EQ(opened->pMethods->xRead(opened, read.data(), 24, 0), SQLITE_OK);
        EXPECT_EQ(read, expected.substr(0, 24));
        continue;
      }
      const auto at = static_cast<std::size_t>(step.at);
      ASSERT_EQ(opened->pMethods->xWrite(opened, step.bytes->data(),
                                         static_cast<int>(step.bytes->size()), step.at),
                SQLITE_OK);
      if (expected.size() < at + step.bytes->size()) expected.resize(at + step.bytes->size(), '\0');
      expected.replace(at, step.bytes->size(), *step.bytes);
    }
    ASSERT_EQ(opened->pMethods->xClose(opened), SQLITE_OK);
    const std::string kept = os::read_file(log).value();
    EXPECT_EQ(kept.size(), expected.size());
    EXPECT_TRUE(kept == expected) << "the log holds other bytes than were written";
    os::remove_file(log).value();
  }
}

// The frames written whole are what SQLite's own file system reads from the log, commit after
// commit, before the log is folded in.
TEST(SyncedLogs, AnotherConnectionReadsTheLogAsWritten) {
  os::testing::TempDir dir;
  const Path file = dir / "whole.db";
  Database db = Database::open(file).value();
  db.tune().value();
  db.execute("CREATE TABLE t (n INTEGER PRIMARY KEY, text TEXT)").value();
  db.execute("CREATE INDEX t_text ON t (text)").value();
  for (int n = 0; n < 200; ++n) {
    db.execute("INSERT INTO t VALUES (?1, ?2)", n,
               std::string(static_cast<std::size_t>(n * 7), 'x'))
        .value();
  }
  // With a cache of a few pages, a transaction spills its pages into the log before its commit;
  // one rolled back after its spill is written over by the next.
  db.execute("PRAGMA cache_size = 4").value();
  for (const char* end : {"ROLLBACK", "COMMIT"}) {
    db.execute("BEGIN").value();
    for (int n = 1000; n < 1300; ++n) {
      db.execute("INSERT INTO t VALUES (?1, ?2)", n, std::string(500, 'y')).value();
    }
    db.execute(end).value();
  }
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &plain, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
  const auto ask = [plain](const char* query) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(plain, query, -1, &statement, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    std::string answer(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return answer;
  };
  EXPECT_GT(os::file_info(Path(file.native() + "-wal")).value().size, 32U);
  EXPECT_EQ(ask("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(ask("SELECT COUNT(*) || ' ' || SUM(LENGTH(text)) FROM t"), "500 289300");
  sqlite3_close(plain);
}

}  // namespace
}  // namespace kiv::sqlite
