#include "service/shell/launch_route.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/shell_records.h"
#include "core/home/testing/test_home.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"
#include "service/shell/drive_hub.h"

namespace kiv::shell {
namespace {

using os::testing::must;
using ::testing::StartsWith;

TEST(LaunchRoute, WithoutADaemonNothingIsLaunchedThere) {
  const home::testing::TestHome home;
  const auto routed = shell_launch(home, {"bob"_perch, "term-0"_perch});
  EXPECT_EQ(routed.error().kind, LaunchRouteKind::not_launched);
  EXPECT_THAT(routed.error().text,
              StartsWith("LAUNCH_ROUTE_NO_DAEMON: no daemon answered the drive control socket"));
}

TEST(LaunchRoute, TheDaemonRefusesWhatIsNotItsToLaunch) {
  const home::testing::TestHome home;
  must(start_drive_hub(home, std::make_shared<DriveHub>()));
  const auto unknown = shell_launch(home, {"bob"_perch, "term-0"_perch});
  EXPECT_EQ(unknown.error().kind, LaunchRouteKind::not_launched);
  EXPECT_THAT(unknown.error().text,
              StartsWith("LAUNCH_REFUSED_UNRESOLVED: bob/term-0 does not resolve to a launchable "
                         "instance here"));

  const home::testing::TestHome other;
  must(start_drive_hub(other, std::make_shared<DriveHub>()));
  auto stream = must(ipc::connect_local(ipc::drive_socket_name(other), std::chrono::seconds(10)));
  must(stream.write_frame(ShellLaunchReq{"bob", "term-0", home.fenery_dir().native()}));
  auto ack = must(must(stream.read_frame()).take<ShellLaunchAck>());
  EXPECT_FALSE(ack.accepted);
  EXPECT_THAT(*ack.reason, StartsWith("LAUNCH_REFUSED_FOREIGN_HOME: this daemon serves fenery "));
  // The connection serves on after a refusal.
  must(stream.write_frame(DriveTakeReq{"bob", "term-0", "t"}));
  EXPECT_EQ(must(must(stream.read_frame()).take<DriveResult>()), DriveResult{});
}

}  // namespace
}  // namespace kiv::shell
