#include "base/os/file_lock.h"

#include <thread>
#include <vector>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::os::testing {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ProcessesTakeTurns) {
  const TempDir dir;
  dir.write("count", "0");
  run_in_processes(4, [&](int) {
    for (int round = 0; round < 25; ++round) {
      const auto lock = must(FileLock::acquire(dir / "locks/l", {.create_parents = true}));
      dir.write("count", std::to_string(std::stoi(dir.read("count")) + 1));
    }
  });
  EXPECT_EQ(dir.read("count"), "100");
}

TEST(FileLock, ReadersShareAndAWriterWaitsToItsDeadline) {
  const TempDir dir;
  const Path path = dir.write("l", "kept");
  auto reader = must(FileLock::acquire(path, {.shared = true}));
  EXPECT_TRUE(FileLock::acquire(path, {.shared = true, .deadline = 0s}));

  const Deadline deadline = 30ms;
  EXPECT_THAT(FileLock::acquire(path, {.deadline = deadline}), FailsWith(ErrorKind::timed_out));
  EXPECT_TRUE(deadline.passed());

  // As a child between fork and exec would hold it.
  const Fd inherited = must(duplicate(reader.fd()));
  reader.release();
  EXPECT_TRUE(FileLock::acquire(path, {.deadline = 0s}));
  EXPECT_EQ(dir.read("l"), "kept");
}

// A file kept open once let go is taken by one lock at a time: threads, and processes forked after
// it was kept, still exclude each other.
TEST(FileLock, KeptOpenStillExcludesThreadsAndForkedProcesses) {
  const TempDir dir;
  dir.write("count", "0");
  const Path path = dir / "locks/l";
  const LockOptions kept{.create_parents = true, .keep_open = true};
  const auto count_up = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      const auto lock = must(FileLock::acquire(path, kept));
      const int count = std::stoi(dir.read("count"));
      std::this_thread::yield();
      dir.write("count", std::to_string(count + 1));
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < 4; ++thread) threads.emplace_back(count_up, 50);
  }
  EXPECT_EQ(dir.read("count"), "200");
  // Each child starts with the file that this process keeps.
  run_in_processes(4, [&](int) { count_up(25); });
  EXPECT_EQ(dir.read("count"), "300");
}

// A file put in the place of the one kept is the one locked.
TEST(FileLock, KeptOpenLocksTheFileThatHasTheNameNow) {
  const TempDir dir;
  const Path path = dir / "l";
  must(FileLock::acquire(path, {.keep_open = true})).release();
  must(remove_file(path));
  const auto other = must(FileLock::acquire(path));
  EXPECT_THAT(FileLock::acquire(path, {.deadline = 0s, .keep_open = true}),
              FailsWith(ErrorKind::timed_out));
}

}  // namespace
}  // namespace kiv::os::testing
