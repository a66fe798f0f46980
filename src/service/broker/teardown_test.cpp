#include "service/hosting/teardown.h"

#include "base/os/process_identity.h"
#include "service/broker/testing/test_broker.h"
#include "service/hosting/session_probe.h"

namespace kiv::broker {
namespace {

using namespace protocol::testing;
using hosting::SessionTruth;
using enum hosting::TeardownVerdict::Kind;

TEST(Teardown, EndsASessionThatNeverBound) {
  testing::TestBroker broker;
  broker.home.make_perch("bob", {.status = home::Status::unbound});
  auto client = broker.connect();
  const auto spawned = client.call<ipc::Spawned>(testing::shell("sleep 600", "bob"));
  EXPECT_EQ(hosting::session_truth(broker.home, "bob"), SessionTruth::live);

  EXPECT_EQ(hosting::teardown_hosted_session(broker.home, "bob"_id).kind, confirmed);
  EXPECT_FALSE(os::is_process_alive(spawned.pid.value()));
  EXPECT_EQ(hosting::session_truth(broker.home, "bob"), SessionTruth::absent);
}

}  // namespace
}  // namespace kiv::broker
