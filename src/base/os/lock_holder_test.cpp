#include "base/os/lock_holder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <utility>

#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::os::testing {
namespace {

TEST(LockHolder, IsFoundOnlyWhileItHoldsTheLockOnThatVeryFile) {
  const TempDir dir;
  const Path file = dir.write("daemon.lock", "");
  const Path other = dir.write("other.lock", "");
  EXPECT_FALSE(LockHolder::find(own_pid(), file));  // Not held at all.

  auto lock = must(FileLock::acquire(file));
  const auto found = LockHolder::find(own_pid(), file);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid(), own_pid());
  EXPECT_EQ(found->shares_our_network(), true);
  EXPECT_FALSE(LockHolder::find(own_pid(), other));
  EXPECT_FALSE(LockHolder::find(own_pid() + 1, file));  // Another's pid.
  EXPECT_FALSE(LockHolder::find(0, file));
  const Path real = must(os::canonical(file));
  // Among all the holders, and among this process's locks alone.
  const auto held_here = [&] {
    const auto here = [&](const LockHolder::Held& held) {
      return held.holder.pid() == own_pid() && held.file == real;
    };
    return std::pair(std::ranges::count_if(LockHolder::find_all("daemon.lock"), here),
                     std::ranges::count_if(LockHolder::find_in(own_pid(), "daemon.lock"), here));
  };
  EXPECT_EQ(held_here(), std::pair(1L, 1L));
  EXPECT_TRUE(LockHolder::find_in(own_pid(), "other.lock").empty());
  EXPECT_TRUE(LockHolder::find_in(0, "daemon.lock").empty());

  // Open, as a reader of the file would have it, but not locked through this descriptor.
  const Fd opened = must(open_file(file));
  lock.release();
  EXPECT_FALSE(LockHolder::find(own_pid(), file));
  EXPECT_EQ(held_here(), std::pair(0L, 0L));
  EXPECT_FALSE(LockHolder::find(own_pid(), dir / "absent.lock"));
}

TEST(LockHolder, ASignalReachesTheHolderAndNoneOnceItHasEndedAsItTells) {
  const TempDir dir;
  const Path file = dir.write("daemon.lock", "");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto lock = FileLock::acquire(file);
    std::ignore = ::write(ready[1], lock ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(said, 'y');

  const auto holder = LockHolder::find(static_cast<Pid>(child), file);
  ASSERT_TRUE(holder);
  EXPECT_FALSE(holder->has_ended());
  EXPECT_TRUE(holder->signal(SIGTERM));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(holder->has_ended());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(holder->signal(SIGTERM));  // Ended and reaped: nothing is reached, and no error.
  EXPECT_FALSE(LockHolder::find(static_cast<Pid>(child), file));
}

}  // namespace
}  // namespace kiv::os::testing
