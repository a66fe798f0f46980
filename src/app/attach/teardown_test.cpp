/*
 * Checks the verdicts of teardown_hosted_session in three situations: no session at all, a live
 * session that can be ended, and a session whose row never goes away. The first needs only perches
 * in a test home. The second runs a real shell under a test broker, and the third scripts the
 * broker's answers with a fake one.
 */
#include "app/attach/teardown.h"

#include "app/attach/session_probe.h"
#include "base/os/process_identity.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/testing/fake_broker.h"
#include "service/broker/testing/test_broker.h"

namespace kiv::attach {
namespace {

using namespace std::chrono_literals;
using namespace protocol::testing;
using enum TeardownVerdict::Kind;

TEST(Teardown, WithNoSessionTheRecordDecides) {
  home::testing::TestHome home;
  home.make_perch("hosted", {.controllable = true});
  home.make_perch("other", {.controllable = false});
  EXPECT_EQ(teardown_hosted_session(home, "hosted"_id).kind, no_session);
  EXPECT_EQ(teardown_hosted_session(home, "other"_id).kind, not_hosted);
  EXPECT_EQ(teardown_hosted_session(home, "nobody"_id).kind, not_hosted);
}

// The shell would sleep for 600 seconds on its own, so its death right after the call can only
// come from the teardown.
TEST(Teardown, EndsASessionThatNeverBound) {
  broker::testing::TestBroker broker;
  broker.home.make_perch("bob", {.status = home::status_unbound});
  auto client = broker.connect();
  const auto spawned = client.call<ipc::Spawned>(broker::testing::shell("sleep 600", "bob"));
  EXPECT_EQ(session_truth(broker.home, "bob"), SessionTruth::live);

  EXPECT_EQ(teardown_hosted_session(broker.home, "bob"_id).kind, confirmed);
  EXPECT_FALSE(os::is_process_alive(spawned.pid.value()));
  EXPECT_EQ(session_truth(broker.home, "bob"), SessionTruth::absent);
}

TEST(Teardown, ARowThatStaysIsStaleOnlyWhenItsProcessIsGone) {
  // Each verdict is both input and expectation: its pid goes into the broker's row and must come
  // back in the result. The third has no pid, so nothing can prove the process gone.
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
}  // namespace kiv::attach
