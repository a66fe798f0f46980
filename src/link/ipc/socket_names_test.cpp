#include "link/ipc/socket_names.h"

#include <gtest/gtest.h>

#include "core/home/testing/test_home.h"
#include "link/ipc/daemon_files.h"

namespace kiv::ipc {
namespace {

TEST(SocketNames, FollowFromTheHomeHoweverItIsSpelled) {
  for (const char* same :
       {"/home/user/.kiv-core", "/home/user/.kiv-core/", "/home//./user/.kiv-core"}) {
    EXPECT_EQ(seed_socket_name(Home(same)), "kiv-daemon-seed-f12e46b5020acc16.sock");
  }
  const std::pair<const char*, const char*> different[] = {
      {"/ab/c", "/a/bc"}, {"/a/../a", "/a"}, {"./a", "a"}};
  for (const auto& [one, other] : different) EXPECT_NE(home_tag(Home(one)), home_tag(Home(other)));
}

TEST(PumpHeartbeat, IsOneUnsignedNumberOrNothing) {
  const home::testing::TestHome home;
  EXPECT_EQ(read_pump_heartbeat(home), std::nullopt);
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {" 1700000000000\n", 1700000000000}, {"-1", {}}, {"1.5", {}}, {"soon", {}}};
  for (const auto& [text, beat] : cases) {
    home.dir.write("identity/pump-heartbeat.json", text);
    EXPECT_EQ(read_pump_heartbeat(home), beat) << text;
  }
}

// A heartbeat written at its pace, and read just before the next is due, shows a live pump; one
// that is three periods late shows a stalled one.
TEST(PumpHeartbeat, ComesOftenEnoughNeverToReadAsStalled) {
  using std::chrono::milliseconds;
  for (const std::uint64_t period_ms : {1000, 1700, 5000, 30'000, 600'000}) {
    const std::uint64_t beat_ms = os::to_ms(pump_heartbeat_period(milliseconds(period_ms)));
    EXPECT_FALSE(is_pump_stalled(beat_ms, period_ms)) << period_ms;
    EXPECT_TRUE(is_pump_stalled(3 * period_ms + 1, period_ms)) << period_ms;
  }
}

}  // namespace
}  // namespace kiv::ipc
