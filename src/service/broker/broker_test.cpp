#include <atomic>
#include <vector>

#include "base/os/testing/scoped_env.h"
#include "base/os/testing/threads.h"
#include "base/os/testing/wait_until.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"
#include "service/broker/testing/test_broker.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::patience;
using ::testing::ElementsAre;
using testing::shell;
using ::testing::StartsWith;
using testing::TestBroker;
using testing::TestClient;

TEST(Broker, ARefusalLeavesTheConnectionOpen) {
  const os::testing::ScopedEnv older("KIV_TEST_SPAWN_FRESH_UNSUPPORTED", "");
  TestBroker broker;
  TestClient client = broker.connect();
  using enum ipc::Refusal;
  const std::tuple<ipc::Frame, const char*, ipc::Refusal> cases[] = {
      {ipc::Frame("no\"pe"), R"(unknown command kind "no\"pe")", unknown_command_kind},
      {ipc::Frame("spawn-fresh", shell("true")), R"(unknown command kind "spawn-fresh")",
       unknown_command_kind},
      {ipc::Frame("spawn"), "bad spawn payload: ", other},
      {ipc::Frame("user-input-report"), "bad USER_INPUT report: ", other},
      {ipc::Frame("user-input-paths-reply"), "bad input paths reply: ", other},
      {ipc::InputReq{9, "!"}, "bad input base64: ", other},
      {ipc::Frame("endpoint-input", must(json::parse(R"({"endpoint":"bob","data_b64":"!"})"))),
       "bad endpoint-input payload: ", other},
      {ipc::InputReq{9}, "no such session 9", no_such_session},
      {ipc::KillReq{9}, "no such session 9", no_such_session},
      {ipc::ResizeReq{9}, "no such session 9", no_such_session},
      {ipc::SubscribeReq{9}, "no such session 9", no_such_session},
  };
  for (const auto& [request, text, kind] : cases) {
    const ipc::ErrorEvent refusal = client.refused(request);
    EXPECT_THAT(refusal.message, StartsWith(text));
    EXPECT_EQ(refusal.kind, kind) << text;
  }
}

TEST(Broker, HasItsSocketToItselfAndAnswersNobodyWithoutAHello) {
  TestBroker broker;
  broker.serve();
  EXPECT_THAT(Broker::bind(broker.home), FailsWith(ErrorKind::address_in_use));

  ipc::FrameStream rude(
      must(os::Socket::connect_abstract(ipc::broker_socket_name(broker.home), patience)));
  must(rude.write_frame(ipc::SessionsReq{}));
  EXPECT_THAT(rude.read_frame(patience), FailsWith(ErrorKind::unexpected_eof));
}

TEST(Broker, AnAddedFamilyKeepsItsStateByConnectionAndIsClosedEvenAfterAFault) {
  struct Count {
    int calls = 0;
  };
  os::Channel<int> closed_with(2);
  TestBroker broker;
  broker->kinds().on_envelope("count", [](Client& client, ipc::Envelope&) -> Result<> {
    if (++client.state<Count>().calls == 3) throw std::logic_error("a bug");
    return {};
  });
  broker->kinds().on_close([&](Client& client) { closed_with.offer(client.state<Count>().calls); });

  broker.connect().send(ipc::Frame("count"));
  EXPECT_EQ(closed_with.receive(patience), 1);
  TestClient client = broker.connect();
  for (int i = 0; i < 3; ++i) client.send(ipc::Frame("count"));
  EXPECT_EQ(closed_with.receive(patience), 3);
}

// Beyond the few that wait for another connection, a connection that asks nothing holds no
// thread; it is answered when it asks again, and closed when it ends, as it was.
TEST(Broker, AConnectionThatAsksNothingHoldsNoThreadAndIsAnsweredAndClosedAsBefore) {
  std::atomic<int> closed = 0;
  TestBroker broker(4096, 20ms);
  broker->kinds().on_close([&](Client&) { ++closed; });
  std::vector<TestClient> clients;
  for (int count = 0; count < 8; ++count) clients.push_back(broker.connect());
  for (TestClient& client : clients) client.sync();
  EXPECT_TRUE(
      os::testing::wait_until([] { return os::testing::threads_named("broker-conn") <= 4; }));

  for (int round = 0; round < 2; ++round) {
    for (TestClient& client : clients) {
      EXPECT_TRUE(client.call<ipc::SessionsReply>(ipc::SessionsReq{}).sessions.empty());
    }
    os::sleep_for(50ms);
  }
  clients.clear();
  EXPECT_TRUE(os::testing::wait_until([&] { return closed == 8; }));
}

TEST(Broker, ListsItsSessionsAndTheBringUpsThatHaveNotLapsedOrArrived) {
  TestBroker broker;
  broker->bring_ups().note_bringup_in_flight("lapsed");
  broker.home.clock.advance(29s);
  broker->bring_ups().note_bringup_in_flight("bob");
  broker->bring_ups().note_bringup_in_flight("coming");

  TestClient client = broker.connect();
  ipc::SpawnReq request = shell("exec cat", "bob");
  request.adapter = "demo";
  const auto spawned = client.call<ipc::Spawned>(request);
  client.subscribe({.session_id = spawned.session_id, .by = "far"});
  broker.home.clock.advance(1s);

  const auto reply = client.call<ipc::SessionsReply>(ipc::SessionsReq{});
  EXPECT_THAT(reply.sessions,
              ElementsAre(::testing::FieldsAre(1, "bob", 0, "far", spawned.pid, "demo", 1000)));
  EXPECT_THAT(reply.bringing_up, ElementsAre("coming"));
}

TEST(Broker, BelievesOnlyTheBrainThatIsSupervised) {
  std::atomic<int> restarts = 0;
  TestBroker broker;
  TestClient client = broker.connect();
  const auto accepts = [&](const ipc::Frame& announcement) {
    return client.call<ipc::CoordinatorImageAnnounceReply>(announcement).accepted;
  };
  const auto version = [&] {
    return client.call<ipc::CoordinatorImageReply>(ipc::CoordinatorImageReq{}).version;
  };
  EXPECT_FALSE(accepts(ipc::CoordinatorImageAnnounce{"1.0", 0}));
  EXPECT_FALSE(client.call<ipc::BrainRestarted>(ipc::BrainRestartReq{}).honored);

  broker->coordinator().set_supervised_generation(4);
  broker->coordinator().on_restart_request([&] { ++restarts; });
  EXPECT_FALSE(accepts(ipc::Frame("coordinator-image-announce")));
  EXPECT_FALSE(accepts(ipc::CoordinatorImageAnnounce{"2.0", 5}));
  EXPECT_TRUE(accepts(ipc::CoordinatorImageAnnounce{"1.0", 4}));
  EXPECT_EQ(version(), "1.0");

  EXPECT_TRUE(client.call<ipc::BrainRestarted>(ipc::BrainRestartReq{}).honored);
  EXPECT_EQ(restarts, 1);
  broker->coordinator().set_supervised_generation(5);
  EXPECT_EQ(version(), std::nullopt);
}

}  // namespace
}  // namespace kiv::broker
