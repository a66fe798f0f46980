#include "base/os/this_process.h"

#include <sys/resource.h>

#include <cstring>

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

}  // namespace
}  // namespace kiv::os::testing
