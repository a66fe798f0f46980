#include "base/os/thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/reused_threads.h"
#include "base/os/stop_flag.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/os/waiting_threads.h"

#if defined(__SANITIZE_ADDRESS__)
// Locals then live on the sanitizer's own stacks, away from their threads' frames, which is where
// giving back a stack below the caller's frame must still find that frame.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace kiv::os::testing {
namespace {

using namespace std::chrono_literals;

TEST(Thread, IsNamedAndAnExceptionEndsOnlyIt) {
  const auto run = run_forked([] {
    Thread thread = must(Thread::start("a-name-of-many-letters", [] {
      print("{}", must(read_file("/proc/thread-self/comm")));
      throw std::logic_error("a bug");
    }));
    EXPECT_FALSE(thread.join());
  });
  EXPECT_THAT(run, ::testing::FieldsAre(0, "a-name-of-many-\n",
                                        "thread 'a-name-of-many-letters' failed: a bug\n"));
}

struct Stack {
  void* lowest = nullptr;
  std::size_t size = 0;
};

Stack stack_of_this_thread() {
  pthread_attr_t attributes;
  EXPECT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
  Stack stack;
  EXPECT_EQ(::pthread_attr_getstack(&attributes, &stack.lowest, &stack.size), 0);
  ::pthread_attr_destroy(&attributes);
  return stack;
}

// Pages of this thread's stack that are in memory.
std::size_t resident_stack_pages() {
  const auto [lowest, size] = stack_of_this_thread();
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident(size / page);
  EXPECT_EQ(::mincore(lowest, size, resident.data()), 0);
  return std::ranges::count_if(resident, [](unsigned char bits) { return bits & 1; });
}

[[gnu::noinline]] void use_stack(std::size_t bytes) {
  volatile char used[64 << 10];
  for (std::size_t at = 0; at < sizeof used; at += 512) used[at] = 1;
  if (bytes > sizeof used) use_stack(bytes - sizeof used);
  used[0] = 0;  // After the call, so that the compiler makes no jump of it that reuses this frame.
}

TEST(Thread, GivesBackTheStackBelowItsFrameAndGrowsIntoItAgain) {
  const Thread thread = must(Thread::start("deep", [] {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    use_stack(1 << 20);
    const std::size_t deep = resident_stack_pages();
    release_stack_below();
    const std::size_t released = resident_stack_pages();
    EXPECT_GE(deep - released, (900U << 10) / page);
    use_stack(1 << 20);
    EXPECT_GE(resident_stack_pages(), deep - 8);
  }));
}

// The library keeps an ended thread's stack for the next thread, mapped, and with it whatever
// pages the thread left in memory.
TEST(Thread, AnEndedThreadLeavesNoneOfTheStackThatItsWorkGrew) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  Stack stack;
  std::uintptr_t body = 0;
  Thread thread = must(Thread::start("deep", [&] {
    stack = stack_of_this_thread();
    body = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    use_stack(256 << 10);
  }));
  ASSERT_TRUE(thread.join());
  // What the thread's own ending may touch lies within a few pages of its body's frame.
  const auto from = reinterpret_cast<std::uintptr_t>(stack.lowest);
  const std::uintptr_t below = ((body - from) & ~(page - 1)) - 2 * page;
  std::vector<unsigned char> resident(below / page);
  if (::mincore(stack.lowest, below, resident.data()) != 0) return;  // Given back whole.
  EXPECT_EQ(std::ranges::count_if(resident, [](unsigned char bits) { return bits & 1; }), 0);
}

// The last thread to wait takes the next job, one past the most ends at once (its end gives back
// its stack), a wait that runs out ends its thread, and one that waited longer than a stack is kept
// for has given back what its job grew.
TEST(WaitingThreads, TheLastToWaitTakesTheNextJobAndTheRestEnd) {
  WaitingThreads<int> waiting(2, stack_kept_between_jobs + 300ms);
  std::mutex mutex;
  std::vector<std::pair<int, std::optional<int>>> taken;  // Which thread took what, if anything.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto waiter = [&](int id) {
    return must(Thread::start("waiter", [&, id] {
      use_stack(1 << 20);
      const std::size_t deep = resident_stack_pages();
      const std::optional<int> job = waiting.next();
      if (id != 3) {
        EXPECT_LT(resident_stack_pages() + (900U << 10) / page, deep);
      }
      const std::lock_guard lock(mutex);
      taken.emplace_back(id, job);
    }));
  };
  int job = 7;
  EXPECT_FALSE(waiting.give(job));
  Thread first = waiter(1);
  std::this_thread::sleep_for(50ms);
  Thread second = waiter(2);
  std::this_thread::sleep_for(stack_kept_between_jobs + 50ms);
  waiter(3).join();  // Two already wait.
  EXPECT_TRUE(waiting.give(job));
  second.join();
  first.join();  // Its wait runs out.
  EXPECT_FALSE(waiting.give(job));
  EXPECT_THAT(taken, ::testing::ElementsAre(::testing::Pair(3, std::nullopt), ::testing::Pair(2, 7),
                                            ::testing::Pair(1, std::nullopt)));
}

// A job that comes soon finds the stack that the last one grew still in memory: nothing is given
// back and faulted in again between two jobs that follow each other closely, as a steady sender's
// connections do, each a message's turn after the last.
TEST(WaitingThreads, KeepsTheStackForAJobThatComesSoon) {
  WaitingThreads<int> waiting(1, 10s);
  std::atomic<bool> asked = false;
  std::optional<int> taken;
  std::optional<Duration> waited;
  std::size_t deep = 0;
  std::size_t after = 0;
  Thread thread = must(Thread::start("waiter", [&] {
    use_stack(1 << 20);
    deep = resident_stack_pages();
    const Instant from = now();
    asked = true;
    taken = waiting.next();
    waited = now() - from;
    after = resident_stack_pages();
  }));
  int job = 3;
  while (!asked) std::this_thread::sleep_for(100us);
  std::this_thread::sleep_for(150ms);
  while (!waiting.give(job)) std::this_thread::sleep_for(100us);
  ASSERT_TRUE(thread.join());
  EXPECT_EQ(taken, 3);
  // A message's turn apart is well within the time a stack is kept.
  ASSERT_LT(*waited, stack_kept_between_jobs);
  EXPECT_GE(after, deep - 8);
}

// A job started while a thread of the kind waits runs on that thread, which has let go of what the
// last job held by then; and a process forked meanwhile runs its jobs on threads of its own.
TEST(ReusedThreads, RunsTheNextJobOnAWaitingThreadThatHoldsNothingOfTheLast) {
  auto* const threads = new ReusedThreads("reused", 1, 10s);
  std::mutex mutex;
  std::vector<std::thread::id> ran;
  const auto record = [&] {
    const std::lock_guard lock(mutex);
    ran.push_back(std::this_thread::get_id());
  };
  const auto ran_count = [&] {
    const std::lock_guard lock(mutex);
    return ran.size();
  };
  auto held = std::make_shared<int>(0);
  Thread::Body first = [&record, held] { record(); };
  must(threads->start(first));
  ASSERT_TRUE(wait_until([&] { return ran_count() == 1 && held.use_count() == 1; }));
  std::this_thread::sleep_for(50ms);  // Until it waits.
  Thread::Body second = record;
  must(threads->start(second));
  ASSERT_TRUE(wait_until([&] { return ran_count() == 2; }));
  EXPECT_EQ(ran[0], ran[1]);
  EXPECT_NE(ran[0], std::this_thread::get_id());

  const ForkedRun run = run_forked([&] {
    std::atomic<bool> done = false;
    Thread::Body job = [&done] { done = true; };
    must(threads->start(job));
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(WaitingThreads, CloseEndsEveryWaitAndAllLater) {
  WaitingThreads<int> waiting(4, 1h);
  std::atomic<int> ended = 0;
  std::vector<Thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(must(Thread::start("waiter", [&] {
      EXPECT_EQ(waiting.next(), std::nullopt);
      ++ended;
    })));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended, 0);
  waiting.close();
  for (Thread& thread : threads) thread.join();
  EXPECT_EQ(waiting.next(), std::nullopt);
  int job = 1;
  EXPECT_FALSE(waiting.give(job));
}

TEST(StopFlag, EndsSleepsAndPollsHoweverLong) {
  StopFlag stop;
  EXPECT_TRUE(stop.sleep(1ms));
  EXPECT_EQ(first_readable({must(stop.fd())}, 0s), std::nullopt);
  const Thread sleeper =
      must(Thread::start("sleeper", [&] { EXPECT_FALSE(stop.sleep(from_ms(UINT64_MAX))); }));
  const Thread poller =
      must(Thread::start("poller", [&] { EXPECT_EQ(first_readable({-1, must(stop.fd())}), 1); }));
  stop.stop();

  StopFlag early;
  early.stop();
  EXPECT_EQ(first_readable({must(early.fd())}, 0s), 0);
}

}  // namespace
}  // namespace kiv::os::testing
