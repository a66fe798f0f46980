#include "base/os/file_lock.h"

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

}  // namespace
}  // namespace kiv::os::testing
