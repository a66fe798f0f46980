/*
 * Exercises the launch exchange against no daemon, a running drive hub and a bare socket that
 * never answers. Each case checks the error kind as well as the text, since the kind decides
 * whether a caller may launch the shell itself.
 */
#include "service/shell/launch_route.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "base/os/fd.h"
#include "base/os/socket.h"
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

  // The request is written by hand because shell_launch sends the directory of the home whose
  // socket it connects to, and so could not produce a mismatch.
  const home::testing::TestHome other;
  must(start_drive_hub(other, std::make_shared<DriveHub>()));
  auto stream = must(ipc::connect_local(ipc::drive_socket_name(other), std::chrono::seconds(10)));
  must(stream.write_frame(ShellLaunchReq{"bob", "term-0", home.fenery_dir().native()}));
  auto ack = must(must(stream.read_frame()).take<ShellLaunchAck>());
  EXPECT_FALSE(ack.accepted);
  EXPECT_THAT(*ack.reason, StartsWith("LAUNCH_REFUSED_FOREIGN_HOME: this daemon serves fenery "));
  // The connection serves on after a refusal.
  must(stream.write_frame(DriveTakeReq{"bob", "term-0", "t"}));
  // The same stream carries a second, different request, which shows that a refusal does not end
  // the connection.
  EXPECT_EQ(must(must(stream.read_frame()).take<DriveResult>()), DriveResult{});
}

// A listener of a backlog of one that accepts only after a while, and then answers nothing: the
// connect waits for room, and that wait comes out of the five seconds for the acknowledgement.
TEST(LaunchRoute, OneBudgetCoversTheConnectAndTheAcknowledgement) {
  const home::testing::TestHome home;
  const std::string name = ipc::drive_socket_name(home);
  const os::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  // An abstract socket name starts after a leading zero byte. The length passed to bind must end
  // with the name, because trailing zeros would count as part of it.
  name.copy(address.sun_path + 1, name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<os::Socket> waiting;
  // Connects until one attempt finds no room within 100 ms. The fillers are kept open so that the
  // queue stays full.
  while (auto filler = os::Socket::connect_abstract(name, std::chrono::milliseconds(100))) {
    waiting.push_back(*std::move(filler));
  }
  // Declared before the thread, so it is destroyed after the thread has joined and is not written
  // to once gone.
  std::vector<os::Fd> accepted;
  const std::jthread late([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Accepts only as many connections as there are fillers, which makes room for the connect
    // under test but leaves that connection itself unaccepted and unanswered.
    for (std::size_t taken = 0; taken < waiting.size(); ++taken) {
      accepted.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  });

  const auto started = std::chrono::steady_clock::now();
  const auto routed = shell_launch(home, {"bob"_perch, "term-0"_perch});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(routed.error().kind, LaunchRouteKind::unanswered);
  EXPECT_THAT(routed.error().text, StartsWith("LAUNCH_ROUTE_UNANSWERED: no launch ack within 5s"));
  // The connect uses about three of the five seconds and the read gets the rest. Separate budgets
  // would take about eight seconds and break the upper bound.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(6500));
}

}  // namespace
}  // namespace kiv::shell
