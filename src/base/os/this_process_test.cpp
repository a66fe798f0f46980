#include "base/os/this_process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "base/os/child.h"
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

}  // namespace
}  // namespace kiv::os::testing
