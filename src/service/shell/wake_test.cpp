#include "service/shell/wake.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/shell_process.h"
#include "core/home/shell_records.h"
#include "core/home/testing/test_home.h"
#include "service/shell/waker.h"

namespace kiv::shell {
namespace {

using os::testing::must;

struct WakeTest : ::testing::Test {
  home::testing::TestHome home;
  ShellRef shell;
  Path dir;

  home::Perch perch() const { return shell.perch(home); }

  void SetUp() override {
    shell = {"bob"_perch, must(home::spawn_record(home, "bob"_perch, "term"))};
    dir = shell.perch(home).dir();
  }
  Watcher watcher(std::string script, WakeRoutes routes = {}) const {
    return {shell, {"sh", "-c", std::move(script)}, {.base_ms = 1, .cap_ms = 4}, std::move(routes)};
  }
};

TEST_F(WakeTest, AWakerThatKeepsCrashingIsGivenUpAfterSixInARow) {
  const Path count = home.dir.path() / "runs";
  const std::atomic<bool> stop = false;
  watcher_run(home, watcher(fmt::format("echo x >>{}; exit 0", count.native())), stop);
  EXPECT_EQ(must(os::read_file(count)), "x\nx\nx\nx\nx\nx\n");
  EXPECT_TRUE(gave_up(perch()));
  EXPECT_FALSE(os::exists(dir / "waker.pid"));

  clear_gave_up(perch());
  watcher_run(home, Watcher{shell, {"/no/such/waker"}, {}, {}}, stop);
  EXPECT_TRUE(gave_up(perch()));
}

TEST_F(WakeTest, ExitEightySixWakesAnOwnerElsewhereThroughItsRoute) {
  int forwarded = 0;
  const WakeRoutes routes{
      .forward = [&](const Home&, const PerchName& owner) -> Result<std::string> {
        ++forwarded;
        return fmt::format("forwarded {}", owner.str());
      }};
  const std::atomic<bool> stop = false;
  watcher_run(home, watcher("exit 86", routes), stop);
  EXPECT_EQ(forwarded, 1);
  EXPECT_FALSE(gave_up(perch()));
}

TEST_F(WakeTest, AStoppedWatcherEndsWithoutGivingUp) {
  const std::atomic<bool> stop = true;
  watcher_run(home, watcher("exit 1"), stop);
  EXPECT_FALSE(gave_up(perch()));
}

TEST_F(WakeTest, ADormantOwnerIsLeftInPlaceAndALiveShellIsNotLaunchedTwice) {
  home.make_perch("bob");
  const WakeRoutes routes{
      .read_rest = [](const Home&, const PerchName&) { return std::optional(OwnerRest::dormant); },
  };
  must(home::record_shell_launch(perch(), os::own_pid(), 1));
  EXPECT_THAT(must(resolve_wake(home, shell, routes)),
              ::testing::MatchesRegex("owner dormant \\(left in place\\); already relaunched "
                                      "pid=[0-9]+ \\(online at bind\\)"));

  const WakeRoutes suspended{
      .read_rest = [](const Home&,
                      const PerchName&) { return std::optional(OwnerRest::suspended); },
      .revive = [](const Home&, const PerchName&) -> Result<> { return fail("asleep for good"); },
  };
  EXPECT_EQ(resolve_wake(home, shell, suspended).error().text, "revive owner: asleep for good");
}

}  // namespace
}  // namespace kiv::shell
