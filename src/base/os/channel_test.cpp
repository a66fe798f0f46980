#include "base/os/channel.h"

#include <time.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/os/testing/results.h"
#include "base/os/thread.h"

namespace kiv::os::testing {
namespace {

using namespace std::chrono_literals;

TEST(Channel, RefusesWithoutTakingTheValueAndDrainsAfterClosing) {
  Channel<std::unique_ptr<int>> channel(1);
  EXPECT_EQ(channel.receive(1ms).error(), NotReceived::timed_out);
  EXPECT_EQ(channel.offer(std::make_unique<int>(1)), Sent::accepted);

  auto second = std::make_unique<int>(2);
  EXPECT_EQ(channel.send(std::move(second), 1ms), Sent::full);
  EXPECT_TRUE(second);  // NOLINT(bugprone-use-after-move)

  const Thread blocked =
      must(Thread::start("sender", [&] { EXPECT_EQ(channel.send(nullptr), Sent::closed); }));
  channel.close();
  EXPECT_EQ(*channel.receive().value(), 1);
  EXPECT_EQ(channel.receive().error(), NotReceived::closed);
}

TEST(Channel, KeepsEachSendersOrderAndLosesNothing) {
  constexpr int senders = 4;
  constexpr int each = 1000;
  Channel<std::pair<int, int>> channel(2);
  std::vector<Thread> threads(senders);
  for (int sender = 0; sender < senders; ++sender) {
    threads[sender] = must(Thread::start("sender", [&, sender] {
      for (int number = 0; number < each; ++number) channel.send({sender, number});
    }));
  }
  int next[senders] = {};
  for (int received = 0; received < senders * each; ++received) {
    const auto [sender, number] = channel.receive().value();
    EXPECT_EQ(number, next[sender]++);
  }
}

// Receivers and senders that each wait in turn, for a value or for room, are woken by the change
// that they wait for, and none misses it; a wait that nothing ends ends at its deadline.
TEST(Channel, WakesEachWaiterByItsChangeOrAtItsDeadline) {
  Channel<int> channel(1);
  const Instant began = now();
  EXPECT_EQ(channel.receive(20ms).error(), NotReceived::timed_out);
  EXPECT_GE(now() - began, 20ms);

  constexpr int threads = 4;
  constexpr int each = 2000;
  std::atomic<int> received = 0;
  std::atomic<long> sum = 0;
  std::vector<Thread> receivers(threads);
  for (Thread& receiver : receivers) {
    receiver = must(Thread::start("receiver", [&] {
      while (const auto value = channel.receive(10s)) {
        ++received;
        sum += *value;
      }
    }));
  }
  {
    std::vector<Thread> senders(threads);
    for (Thread& sender : senders) {
      sender = must(Thread::start("sender", [&] {
        for (int number = 1; number <= each; ++number) {
          EXPECT_EQ(channel.send(number, 10s), Sent::accepted);
        }
      }));
    }
  }
  const Instant sent = now();
  while (received < threads * each && now() - sent < 10s) sleep_for(1ms);
  channel.close();
  for (Thread& receiver : receivers) receiver.join();
  EXPECT_EQ(received, threads * each);
  EXPECT_EQ(sum, long{threads} * each * (each + 1) / 2);
  EXPECT_LT(now() - sent, 10s);
}

// Processor time of the calling thread.
Duration thread_time() {
  timespec spent{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

// A wait sleeps until its change comes, whatever its deadline: one that the kernel took for passed
// at once, or could not read, would turn the wait into a spin that burns the core it runs on.
TEST(Channel, SleepsUntilItsChangeWhateverTheDeadline) {
  constexpr auto pause = 100ms;
  for (const Deadline deadline :
       {Deadline::never(), Deadline(10min), Deadline(std::chrono::years(99))}) {
    for (const bool for_room : {false, true}) {
      Channel<int> channel(1);
      if (for_room) {
        EXPECT_EQ(channel.offer(1), Sent::accepted);
      }
      std::atomic<Duration> spent{};
      Thread waiter = must(Thread::start("waiter", [&] {
        const Duration before = thread_time();
        if (for_room) {
          EXPECT_EQ(channel.send(2, deadline), Sent::accepted);
        } else {
          EXPECT_EQ(channel.receive(deadline).value(), 1);
        }
        spent = thread_time() - before;
      }));
      sleep_for(pause);
      if (for_room) {
        EXPECT_EQ(channel.receive(0s).value(), 1);
      } else {
        EXPECT_EQ(channel.offer(1), Sent::accepted);
      }
      waiter.join();
      EXPECT_LT(spent.load(), pause / 4) << "for room: " << for_room;
    }
  }
}

}  // namespace
}  // namespace kiv::os::testing
