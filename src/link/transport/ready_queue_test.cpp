#include "link/transport/ready_queue.h"

#include <future>
#include <thread>

#include "base/os/testing/results.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using os::testing::must;

bool is_woken(const ReadyQueue& queue) { return os::wait_readable(queue.fd(), 0s).has_value(); }

// A poster serves in the taker's place only while the taker waits, and in no case is a post lost:
// one made while wakes were held wakes a taker that is busy.
TEST(ReadyQueue, LetsAPosterServeWhileTheTakerWaitsAndElseWakesIt) {
  const auto queue = must(ReadyQueue::create());
  auto turn = queue->take_turn();
  std::thread::id served_on;
  std::set<ReadyQueue::Token> served;
  queue->serve_in_turn([&]() -> std::optional<ReadyQueue::Token> {
    served_on = std::this_thread::get_id();
    served = queue->take(os::Deadline(0s));
    return 9;
  });

  const auto post_and_help = [&](ReadyQueue::Token token) {
    std::async(std::launch::async, [&] {
      {
        const ReadyQueue::HoldingWakes held;
        queue->post(token);
      }
      queue->help();
    }).get();
  };
  // Busy: the token waits for the taker, which is woken for it.
  post_and_help(1);
  EXPECT_TRUE(served.empty());
  EXPECT_TRUE(is_woken(*queue));
  EXPECT_EQ(queue->take(0s), std::set<ReadyQueue::Token>{1});
  EXPECT_FALSE(is_woken(*queue));

  // Waiting: the poster serves, on its own thread, and the token that serving names wakes the
  // taker.
  turn.unlock();
  post_and_help(2);
  EXPECT_EQ(served, std::set<ReadyQueue::Token>{2});
  EXPECT_NE(served_on, std::this_thread::get_id());
  EXPECT_TRUE(is_woken(*queue));
  EXPECT_EQ(queue->take(0s), std::set<ReadyQueue::Token>{9});
  EXPECT_FALSE(is_woken(*queue));

  // Once the taker has stopped serving, help only wakes it.
  turn.lock();
  queue->serve_in_turn(nullptr);
  turn.unlock();
  served.clear();
  post_and_help(3);
  EXPECT_TRUE(served.empty());
  EXPECT_EQ(queue->take(0s), std::set<ReadyQueue::Token>{3});
  EXPECT_FALSE(is_woken(*queue));
}

}  // namespace
}  // namespace kiv::transport
