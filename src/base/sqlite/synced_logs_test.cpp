#include "base/sqlite/synced_logs.h"

#include <sys/xattr.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kiv::sqlite
