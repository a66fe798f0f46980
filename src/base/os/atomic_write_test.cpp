#include "base/os/atomic_write.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "base/os/testing/wait_until.h"

namespace kiv::os::testing {
namespace {

using ::testing::ElementsAre;

// The unnamed files that this process holds open in the folder.
int files_ahead_in(const Path& folder) {
  int held = 0;
  for (const auto& open : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const Path target = std::filesystem::read_symlink(open.path(), ignored);
    // An unnamed file shows as "#<inode> (deleted)".
    held += target.parent_path() == folder && target.filename().native().starts_with('#');
  }
  return held;
}

// Whether the thread that makes files ahead waits to be asked again, in futex(2): the file it
// made is open and also filed where the next write takes it.
bool maker_waits() {
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    if (read_file(task.path() / "comm").value_or("") != "files ahead\n") continue;
    long number = -1;
    return std::istringstream(read_file(task.path() / "syscall").value_or("")) >> number &&
           number == SYS_futex;
  }
  return false;
}

// Until the file is ready to be taken, not only made: the next write must find it.
void wait_for_a_file_ahead(const Path& folder) {
  make_files_ahead();
  ASSERT_TRUE(wait_until([&] { return files_ahead_in(folder) == 1 && maker_waits(); }));
}

TEST(AtomicWrite, RacingWritersAndReadersSeeOnlyWholeFiles) {
  for (const WriteOptions& options : {WriteOptions{}, WriteOptions{.may_be_lost = true},
                                      WriteOptions{.may_be_lost = true, .made_ahead = true}}) {
    const TempDir dir;
    run_in_processes(4, [&](int writer) {
      for (int round = 0; round < 50; ++round) {
        const std::string bytes(50'000 + writer, static_cast<char>('a' + writer));
        if (options.made_ahead && round % 2 == 0) make_files_ahead();
        must(atomic_write(dir / "f", bytes, options));
        const std::string seen = dir.read("f");
        ASSERT_TRUE(seen == std::string(50'000 + (seen[0] - 'a'), seen[0]));
      }
    });
    EXPECT_THAT(dir.names(), ElementsAre("f"));
  }
}

TEST(AtomicWrite, SetsTheExactModeAndCanRefuseToReplace) {
  const TempDir dir;
  const WriteOptions once{.durable = true, .mode = 0666, .replace = false, .create_parents = true};
  must(atomic_write(dir / "new/f", "first", once));
  EXPECT_THAT(atomic_write(dir / "new/f", "second", once), FailsWith(ErrorKind::already_exists));
  EXPECT_EQ(dir.read("new/f"), "first");
  EXPECT_EQ(must(file_info(dir / "new/f")).mode, 0666);
  EXPECT_THAT(dir.names("new"), ElementsAre("f"));
}

// The file made ahead is named only once whole, in a new inode: a reader of the old one keeps it.
// The thread that makes files ahead never ends, so it runs in a child, beside no other test.
TEST(AtomicWrite, AFileMadeAheadTakesThePlaceOfTheOldAsAFreshWriteWould) {
  const TempDir dir;
  const ForkedRun run = run_forked([&] {
    const WriteOptions options{.mode = 0640, .may_be_lost = true, .made_ahead = true};
    must(atomic_write(dir / "f", "first", options));  // None is ready: this write asks for one.
    const Fd reader = must(open_file(dir / "f"));
    wait_for_a_file_ahead(dir.path());
    must(atomic_write(dir / "f", "second", options));
    EXPECT_EQ(files_ahead_in(dir.path()), 0);
    EXPECT_EQ(dir.read("f"), "second");
    EXPECT_EQ(must(file_info(dir / "f")).mode, 0640);
    EXPECT_EQ(must(read_from(reader.get(), 0)), "first");
    EXPECT_THAT(dir.names(), ElementsAre("f"));

    // A folder gone since: the write goes the common way, and creates it.
    wait_for_a_file_ahead(dir.path());
    std::filesystem::remove_all(dir.path());
    must(atomic_write(dir / "f", "third", {.create_parents = true, .made_ahead = true}));
    EXPECT_EQ(dir.read("f"), "third");
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// A process that ends, however, leaves the file as it was and nothing beside it.
TEST(AtomicWrite, AFileMadeAheadLeavesNothingWhenTheProcessIsKilled) {
  const TempDir dir;
  dir.write("f", "old");
  const ForkedRun run = run_forked([&] {
    must(atomic_write(dir / "f", "new", {.made_ahead = true}));
    wait_for_a_file_ahead(dir.path());
    ::kill(::getpid(), SIGKILL);
  });
  EXPECT_EQ(run.status, 128 + SIGKILL);
  EXPECT_EQ(dir.read("f"), "new");
  EXPECT_THAT(dir.names(), ElementsAre("f"));
}

TEST(AtomicWrite, AFailureLeavesNothingBehind) {
  const TempDir dir;
  dir.write("directory/inside", "");
  dir.write("f", "old");
  EXPECT_THAT(atomic_write(dir / "missing/f", "new"), FailsWith(ErrorKind::not_found));
  EXPECT_FALSE(atomic_write(dir / "directory", "new"));
  EXPECT_FALSE(atomic_write(dir / "directory", "new", {.may_be_lost = true}));
  EXPECT_TRUE(os::is_directory(dir / "directory"));
  run_in_processes(1, [&](int) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit one_byte{1, 1};
    ::setrlimit(RLIMIT_FSIZE, &one_byte);
    EXPECT_FALSE(atomic_write(dir / "f", "new"));
  });
  EXPECT_EQ(dir.read("f"), "old");
  EXPECT_THAT(dir.names(), ElementsAre("directory", "f"));
}

}  // namespace
}  // namespace kiv::os::testing
