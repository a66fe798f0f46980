#include "link/ipc/socket_names.h"

#include <gtest/gtest.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "link/ipc/daemon_files.h"

namespace kiv::ipc {
namespace {

using os::testing::must;

TEST(SocketNames, FollowFromTheHomeHoweverItIsSpelled) {
  for (const char* same :
       {"/home/user/.kiv-core", "/home/user/.kiv-core/", "/home//./user/.kiv-core"}) {
    EXPECT_EQ(seed_socket_name(Home(same)), "kiv-daemon-seed-f12e46b5020acc16.sock");
  }
  const std::pair<const char*, const char*> different[] = {
      {"/ab/c", "/a/bc"}, {"/a/../a", "/a"}, {"./a", "a"}};
  for (const auto& [one, other] : different) {
    EXPECT_NE(hashed_tag(Home(one)), hashed_tag(Home(other)));
  }
}

// Other processes take the daemon's tag from its file, and the hashed one where there is none that
// holds a tag, as for a daemon of an older release.
TEST(SocketNames, FollowTheTagThatTheDaemonPublished) {
  const home::testing::TestHome home;
  const std::string hashed = fmt::format("kiv-daemon-broker-{}.sock", hashed_tag(home));
  EXPECT_EQ(broker_socket_name(home), hashed);
  for (const char* damaged : {"", "0123", "0123456789ABCDEF\n", "0123456789abcdefg"}) {
    home.dir.write("daemon.tag", damaged);
    EXPECT_EQ(broker_socket_name(home), hashed) << damaged;
  }
  home.dir.write("daemon.tag", "0123456789abcdef\n");
  EXPECT_EQ(socket_name(home, SocketRole::digest), "kiv-daemon-digest-0123456789abcdef.sock");
}

TEST(SocketNames, ADaemonNamesItsSocketsWithAFreshTagAndPublishesItPrivately) {
  const home::testing::TestHome home;
  const home::testing::TestHome other;
  home.dir.write("daemon.tag", "0123456789abcdef\n");
  adopt_fresh_tag(home);
  const std::string own = seed_socket_name(home);
  EXPECT_NE(own, "kiv-daemon-seed-0123456789abcdef.sock");
  EXPECT_NE(own, fmt::format("kiv-daemon-seed-{}.sock", hashed_tag(home)));
  EXPECT_EQ(seed_socket_name(other), fmt::format("kiv-daemon-seed-{}.sock", hashed_tag(other)));

  must(publish_tag(home));
  const std::string tag = own.substr(std::string_view("kiv-daemon-seed-").size(), 16);
  EXPECT_EQ(must(os::read_file(socket_tag_path(home))), tag + "\n");
  EXPECT_EQ(must(os::file_info(socket_tag_path(home))).mode, 0600);

  // Another daemon's file is not this one's to remove.
  home.dir.write("daemon.tag", "0123456789abcdef\n");
  withdraw_tag(home);
  EXPECT_TRUE(os::exists(socket_tag_path(home)));
  must(publish_tag(home));
  withdraw_tag(home);
  EXPECT_FALSE(os::exists(socket_tag_path(home)));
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
