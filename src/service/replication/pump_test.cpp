#include "service/replication/pump.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>

namespace kiv::replication {
namespace {

using namespace ::testing;
using namespace std::chrono_literals;

// A run that fails, one that throws, one that ends of itself, and one during which the pump is
// stopped: only the last goes unlogged, and nothing runs after it.
TEST(Supervisor, LogsEachEndAndRunsAgainUntilStopped) {
  os::StopFlag stop;
  int runs = 0;
  const auto run = [&]() -> Result<> {
    switch (++runs) {
      case 1: return fail("broker gone");
      case 2: throw std::runtime_error("bug");
      case 3: return {};
      default: stop.stop(); return fail("stopped meanwhile");
    }
  };
  ::testing::internal::CaptureStderr();
  supervise_pump(stop, 1ms, run);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(log,
            "PEER_PUMP_FAIL: broker gone\n"
            "PEER_PUMP_RESTART: supervised restart in 0s\n"
            "PEER_PUMP_PANIC: bug\n"
            "PEER_PUMP_RESTART: supervised restart in 0s\n"
            "PEER_PUMP_EXIT: loop returned without stop — restarting\n"
            "PEER_PUMP_RESTART: supervised restart in 0s\n");
}

TEST(Supervisor, AStopEndsTheWaitAtOnce) {
  os::StopFlag stop;
  std::thread stopper;
  const auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  supervise_pump(stop, 300s, [&]() -> Result<> {
    stopper = std::thread([&] { stop.stop(); });
    return fail("down");
  });
  ::testing::internal::GetCapturedStderr();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace kiv::replication
