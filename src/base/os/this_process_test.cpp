#include "base/os/this_process.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/os/child.h"
#include "base/os/fd.h"
#include "base/os/spawn.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"

namespace kiv::os::testing {
namespace {

constexpr std::size_t usual_limit = 8 << 20;

void set_stack_limit(rlim_t soft, rlim_t hard) {
  const rlimit limit{.rlim_cur = soft, .rlim_max = hard};
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &limit), 0) << std::strerror(errno);
}

// Touches every page of `bytes` of stack, a frame at a time.
[[gnu::noinline]] int dig(std::size_t bytes) {
  volatile char frame[64 << 10];
  frame[0] = 1;
  frame[sizeof frame - 1] = 1;
  return bytes <= sizeof frame ? frame[0] : dig(bytes - sizeof frame) + frame[sizeof frame - 1];
}

TEST(MainStack, GrowsPastTheLimitItStartedWithAndChildrenGetThatLimitBack) {
  const ForkedRun run = run_forked([] {
    set_stack_limit(usual_limit, RLIM_INFINITY);
    ASSERT_TRUE(allow_main_stack(16 << 20));
    EXPECT_GT(dig(12 << 20), 0);
    const Child child = must(spawn({"sh", {"-c", "ulimit -s"}}, {.out = Stdio::pipe}));
    EXPECT_EQ(must(read_to_end(child.out, 100, patience)), "8192\n");
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(MainStack, IsLeftAloneWhereTheLimitIsHigherAndRefusedWhereTheHardLimitIsLower) {
  const ForkedRun run = run_forked([] {
    set_stack_limit(RLIM_INFINITY, RLIM_INFINITY);
    EXPECT_TRUE(allow_main_stack(16 << 20));
    rlimit limit{};
    ::getrlimit(RLIMIT_STACK, &limit);
    EXPECT_EQ(limit.rlim_cur, RLIM_INFINITY);
    // Only a privileged process may raise a hard limit again, so this comes last.
    set_stack_limit(usual_limit, 12 << 20);
    EXPECT_FALSE(allow_main_stack(16 << 20));
    EXPECT_TRUE(allow_main_stack(usual_limit));
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(OpenFiles, ReachTheHardLimitAndChildrenGetTheLimitThatWeWereGivenBack) {
  const ForkedRun run = run_forked([] {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, 512U) << "too low a hard limit to raise one under it";
    const rlimit usual{.rlim_cur = 256, .rlim_max = limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0) << std::strerror(errno);
    allow_open_files();
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    const Child child = must(spawn({"sh", {"-c", "ulimit -n"}}, {.out = Stdio::pipe}));
    EXPECT_EQ(must(read_to_end(child.out, 100, patience)), "256\n");
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(ThisExecutable, IsToldOfThisProcessAndItsForksNotOfAnotherProgramNorOfTheGone) {
  EXPECT_TRUE(runs_this_executable(own_pid()));
  const pid_t forked = ::fork();
  if (forked == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(forked, 0);
  const Child same = must(Child::adopt(static_cast<Pid>(forked)));
  EXPECT_TRUE(runs_this_executable(same.pid()));
  const Child other = must(spawn({"sleep", {"30"}}));
  // Until its exec, the child still runs this file.
  EXPECT_TRUE(wait_until([&] { return !runs_this_executable(other.pid()); }));
  for (const Child* child : {&same, &other}) {
    must(child->signal(SIGKILL));
    must(child->wait());
  }
  EXPECT_FALSE(runs_this_executable(same.pid()));
}

// The number is kept once asked: a child of fork, and that child's own, each tell their own, and
// the parent still tells its.
TEST(OwnPid, IsEachForksOwnOnceAParentHasKeptIt) {
  const Pid parent = own_pid();
  ASSERT_EQ(parent, static_cast<Pid>(::getpid()));
  const auto run = testing::run_forked([&] {
    EXPECT_EQ(own_pid(), static_cast<Pid>(::getpid()));
    EXPECT_NE(own_pid(), parent);
    const Pid child = own_pid();
    const auto grandchild = testing::run_forked([&] {
      EXPECT_EQ(own_pid(), static_cast<Pid>(::getpid()));
      EXPECT_NE(own_pid(), child);
    });
    EXPECT_EQ(grandchild.status, 0) << grandchild;
    EXPECT_EQ(own_pid(), child);
  });
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_EQ(own_pid(), parent);
}

// Whether a thread of this process waits in read(2).
bool waits_in_read(pid_t thread) {
  std::ifstream said(fmt::format("/proc/self/task/{}/syscall", thread));
  long number = -1;
  return said >> number && number == SYS_read;
}

// A child forked beside another thread, and that child's own, end with nothing said: a build with
// the address sanitizer would check them for leaks, and could not stop the thread that the first
// parent has and they do not.
TEST(ExitProcess, SaysNothingInAChildForkedBesideAnotherThread) {
  Pipe gate = must(make_pipe());
  std::atomic<pid_t> beside_id = 0;
  std::thread beside([&] {
    beside_id = ::gettid();
    char byte = 0;
    std::ignore = ::read(gate.reader.get(), &byte, 1);
  });
  // Forked only once the thread holds no lock that the children would need.
  EXPECT_TRUE(wait_until([&] { return beside_id != 0 && waits_in_read(beside_id); }));
  const ForkedRun run = run_forked([] {
    const ForkedRun inner = run_forked([] {});
    EXPECT_EQ(inner.status, 0);
    EXPECT_EQ(inner.err, "");
  });
  gate.writer.reset();
  beside.join();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace kiv::os::testing
