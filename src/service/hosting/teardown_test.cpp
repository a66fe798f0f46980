#include "service/hosting/teardown.h"

#include "base/os/process_identity.h"
#include "base/os/testing/results.h"
#include "base/os/thread.h"
#include "core/home/testing/test_home.h"
#include "core/protocol/testing/names.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/testing/fake_broker.h"
#include "service/hosting/session_probe.h"

namespace kiv::hosting {
namespace {

using namespace std::chrono_literals;
using namespace protocol::testing;
using enum TeardownVerdict::Kind;

TEST(Teardown, WithNoSessionTheRecordDecides) {
  home::testing::TestHome home;
  home.make_perch("hosted", {.hosting = {.control = home::Control::by_broker}});
  home.make_perch("other", {.hosting = {.control = home::Control::not_by_broker}});
  EXPECT_EQ(teardown_hosted_session(home, "hosted"_id).kind, no_session);
  EXPECT_EQ(teardown_hosted_session(home, "other"_id).kind, not_hosted);
  EXPECT_EQ(teardown_hosted_session(home, "nobody"_id).kind, not_hosted);
}

TEST(Teardown, ARowThatStaysIsStaleOnlyWhenItsProcessIsGone) {
  const TeardownVerdict cases[] = {
      {stale_row, home::testing::dead_pid()}, {unconfirmed, os::own_pid()}, {unconfirmed}};
  for (const TeardownVerdict& verdict : cases) {
    home::testing::TestHome home;
    ipc::testing::FakeBroker broker(ipc::broker_socket_name(home));
    const auto lister = os::Thread::start("broker", [&] {
      broker.accept();
      while (const auto request = broker.client().read_frame()) {
        if (!request->is<ipc::SessionsReq>()) continue;
        broker.send(ipc::SessionsReply{{{.endpoint = "bob", .pid = verdict.pid}}});
      }
    });
    EXPECT_EQ(teardown_hosted_session(home, "bob"_id, 20ms), verdict);
  }
}

}  // namespace
}  // namespace kiv::hosting
