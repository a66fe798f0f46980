#include "base/os/channel.h"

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

}  // namespace
}  // namespace kiv::os::testing
