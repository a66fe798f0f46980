#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/wait_until.h"
#include "base/text/number.h"
#include "service/broker/testing/test_broker.h"
#include "service/hosting/zombie.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using os::testing::ScopedEnv;
using os::testing::wait_until;
using testing::shell;
using testing::TestBroker;
using testing::TestClient;

TEST(Spawn, AProgramThatEndsAtOnceIsAnnouncedInOrderAndLeavesNoRow) {
  TestBroker broker;
  for (std::uint64_t id = 1; id <= 30; ++id) {
    TestClient client = broker.connect();
    client.send(shell("printf last; exit 3", "bob"));
    ipc::Envelope first = client.next();
    ASSERT_EQ(first.kind, "spawned");
    EXPECT_EQ(must(first.take<ipc::Spawned>()).session_id, id);
    EXPECT_EQ(client.await<ipc::ExitEvent>().code, 3);
    EXPECT_EQ(client.output(), "last");
    EXPECT_TRUE(broker->sessions().all().empty());
  }
}

TEST(Spawn, AnEndpointGetsOneSessionHoweverManyAskAtOnce) {
  TestBroker broker;
  std::vector<TestClient> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(broker.connect());
  for (TestClient& client : clients) client.send(shell("exec cat", "bob"));
  for (TestClient& client : clients) EXPECT_EQ(client.await<ipc::Spawned>().session_id, 1);

  const ipc::Frame fresh(ipc::spawn_fresh_kind, shell("exec cat", "bob"));
  const auto conflict = clients[0].call<ipc::SpawnConflict>(fresh);
  EXPECT_EQ(conflict.endpoint, "bob");
  EXPECT_EQ(conflict.session_id, 1);

  EXPECT_EQ(clients[0].spawn(shell("exec cat")), 2);
  EXPECT_EQ(clients[0].spawn(shell("exec cat")), 3);
}

TEST(Spawn, AFailureTakesNoIdAndKeepsNoClaim) {
  TestBroker broker;
  TestClient client = broker.connect();
  EXPECT_THAT(client.refusal_of(ipc::SpawnReq{.program = "/no/such", .endpoint = "bob"}),
              ::testing::StartsWith("spawn failed: failed to spawn a child under the pty: "));
  EXPECT_EQ(client.spawn(shell("exec cat", "bob")), 1);
}

TEST(Spawn, AnEarlierSessionsIdleMarkerThatCannotBeRemovedRefusesTheSpawn) {
  TestBroker broker;
  const home::Perch perch = *perch_of(broker->home(), "bob");
  must(os::create_directories(perch.idle_file() / "held"));
  TestClient client = broker.connect();
  EXPECT_THAT(client.refusal_of(shell("exec cat", "bob")),
              ::testing::AllOf(::testing::StartsWith("spawn failed: the earlier session's idle "
                                                     "marker "),
                               ::testing::HasSubstr(perch.idle_file().string())));
  EXPECT_THAT(broker->sessions().all(), ::testing::IsEmpty());

  must(os::remove_tree(perch.idle_file()));
  EXPECT_EQ(client.spawn(shell("exec cat", "bob")), 1);
}

TEST(Spawn, AnEndpointMustNameAPerch) {
  TestBroker broker;
  TestClient client = broker.connect();
  for (const char* endpoint : {"../x", "/tmp/abs", "..", "a//b", "bob/shells/.."}) {
    for (const bool fresh : {false, true}) {
      ipc::SpawnReq request = shell("exec cat", endpoint);
      const std::string refusal =
          fresh ? client.refusal_of(ipc::Frame(ipc::spawn_fresh_kind, request))
                : client.refusal_of(request);
      EXPECT_THAT(refusal, ::testing::StartsWith("bad spawn endpoint: ")) << endpoint;
    }
  }
  EXPECT_THAT(broker->sessions().all(), ::testing::IsEmpty());
}

TEST(Spawn, AWedgedClaimIsTakenOverAndCannotUndoItsSuccessor) {
  os::testing::FakeClock clock;
  SessionTable table(clock);
  std::optional stuck = table.find_or_claim("bob");
  std::get<WakeClaimGuard>(*stuck).enter_phase("pty_creating");
  clock.advance(120s);
  std::optional successor = table.find_or_claim("bob");
  stuck.reset();

  os::StopFlag admitted;
  const auto third = must(os::Thread::start("third", [&] {
    table.find_or_claim("bob");
    admitted.stop();
  }));
  EXPECT_TRUE(admitted.sleep(50ms)) << "got past the successor's claim";
  successor.reset();
  EXPECT_FALSE(admitted.sleep(os::testing::patience));
}

TEST(Spawn, AnAdaptersChildlessProgramIsReplacedOnceItsGraceIsOver) {
  TestBroker broker;
  TestClient first = broker.connect();
  ipc::SpawnReq request = shell("exec cat", "bob");
  request.adapter = "demo";
  const os::Pid childless = first.call<ipc::Spawned>(request).pid.value();

  TestClient second = broker.connect();
  broker.home.clock.advance(29'999ms);
  EXPECT_EQ(second.spawn(request), 1);
  EXPECT_FALSE(hosting::session_is_zombie(childless, /*has_adapter=*/false, 60'000));

  broker.home.clock.advance(1ms);
  request.args = {"-c", "sleep 600 & echo up; wait"};
  EXPECT_EQ(second.spawn(request), 2);
  EXPECT_EQ(first.await<ipc::ExitEvent>().session_id, 1);

  second.await_output("up");
  broker.home.clock.advance(1h);
  EXPECT_EQ(second.spawn(request), 2);
}

TEST(Spawn, ADeadSessionThatNobodyReapsIsForcedOut) {
  TestBroker broker;
  TestClient client = broker.connect();
  {
    const ScopedEnv suppressed("KIV_TEST_EXIT_WAITER_SUPPRESSED", "");
    const os::Pid pid = client.call<ipc::Spawned>(shell("true", "bob")).pid.value();
    ASSERT_TRUE(wait_until([&] { return !os::is_process_alive(pid); }));
  }
  EXPECT_EQ(broker->sessions().all().size(), 1);
  EXPECT_EQ(client.spawn(shell("exec cat", "bob")), 2);
}

TEST(Exit, AFailedWaitStillEndsTheSession) {
  const ScopedEnv failing("KIV_TEST_EXIT_WAIT_ERR", "1");
  TestBroker broker;
  TestClient client = broker.connect();
  client.spawn(shell("true"));
  EXPECT_EQ(client.await<ipc::ExitEvent>().code, std::nullopt);
}

TEST(Exit, ALingeringChildDelaysItOnlyWhileItWritesAndSparesTheSuccessorsStamp) {
  TestBroker broker;
  broker.home.make_perch("bob");
  TestClient first = broker.connect();
  const std::uint64_t id = first.spawn(shell("trap '' HUP; sleep 3 & printf bye", "bob"));
  ASSERT_TRUE(broker->sessions().wait_removed(id, os::testing::patience));

  TestClient second = broker.connect();
  second.spawn(shell("exec cat", "bob"));
  EXPECT_EQ(first.await<ipc::ExitEvent>().code, 0);
  EXPECT_EQ(first.output(), "bye");
  EXPECT_TRUE(broker.home.info("bob").seats.controlled);
}

// A child that keeps the terminal open keeps the drain reading, but not the session's log: what it
// writes then has nobody to go to.
TEST(Exit, AChildThatOutlivesTheSessionHoldsNoneOfIt) {
  TestBroker broker;
  TestClient client = broker.connect();
  const std::uint64_t id = client.spawn(
      shell(R"(trap '' HUP; (sleep 1; printf late; exec sleep 30) & echo "[$!]"; read line)"));
  const std::weak_ptr<const OutputLog> log = must(broker->sessions().get(id))->log;
  client.await_output("]");
  const std::string said = client.output();
  const auto child = must(text::parse_unsigned<os::Pid>(
      said.substr(said.find('[') + 1, said.find(']') - said.find('[') - 1)));
  client.type(id, "\r");
  client.await<ipc::ExitEvent>();

  EXPECT_TRUE(wait_until([&] { return log.expired(); }));
  EXPECT_TRUE(os::is_process_alive(child));
  os::kill_pid_tree(child);
}

}  // namespace
}  // namespace kiv::broker
