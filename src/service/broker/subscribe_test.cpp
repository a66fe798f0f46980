#include "base/os/testing/wait_until.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/trust/briefing.h"
#include "core/trust/empowerments.h"
#include "core/trust/engine_room.h"
#include "core/trust/gate.h"
#include "core/trust/node_key.h"
#include "service/broker/control_contest.h"
#include "service/broker/testing/test_broker.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using enum peer::AttachIntent;
using os::testing::must;
using os::testing::wait_until;
using ::testing::HasSubstr;
using testing::shell;
using testing::TestBroker;
using testing::TestClient;

TEST(ControlContest, GoesByOriginAndThenByGeneration) {
  using enum Contest;
  const struct {
    Subscriber holder, asker;
    Contest to_control, to_take;
  } cases[] = {
      {{.by = "a"}, {.gen = 9}, watches, watches},
      {{.gen = 9}, {.by = "a"}, replaces, replaces},
      {{.by = "a"}, {.by = "b", .gen = 9}, refused, displaces},
      {{.gen = 5}, {.gen = 0}, replaces, replaces},
      {{.gen = 0}, {.gen = 5}, replaces, replaces},
      {{.gen = 0}, {.gen = 0}, replaces, replaces},
      {{.gen = 5}, {.gen = 5}, already_holds, already_holds},
      {{.gen = 5}, {.from_seq = 3, .gen = 5}, replaces, replaces},
      {{.by = "a", .gen = 5}, {.by = "a", .gen = 6}, displaces, displaces},
      {{.by = "a", .gen = 5}, {.by = "a", .gen = 4}, refused, refused},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(&one - cases);
    EXPECT_EQ(contest_control(one.holder, one.asker, control), one.to_control);
    EXPECT_EQ(contest_control(one.holder, one.asker, take), one.to_take);
  }
}

struct Subscribe : ::testing::Test {
  Subscribe() {
    broker.home.make_perch("bob");
    id = spawner.spawn(shell("exec cat", "bob"));
  }

  // "<driven_by> <controlled> <viewer_count>"
  std::string stamp() const {
    const home::InfoJson info = broker.home.info("bob");
    return fmt::format("{} {} {}", info.seats.driven_by.value_or("-"), info.seats.controlled,
                       info.seats.viewer_count.value_or(0));
  }

  TestBroker broker;
  TestClient spawner = broker.connect();
  TestClient other = broker.connect();
  std::uint64_t id = 0;
};

TEST_F(Subscribe, TheRecordFollowsTheSeatsUntilTheSessionEnds) {
  EXPECT_EQ(stamp(), "- true 0");
  AttachEdge& edge = broker->stamp_slots().attach_edge();
  EXPECT_TRUE(edge.receive(0s));
  {
    TestClient far = broker.connect();
    EXPECT_EQ(far.subscribe({.session_id = id, .by = "far"}), "controller");
    EXPECT_EQ(far.subscribe({.session_id = id, .intent = viewer, .by = "far"}), "viewer");
    EXPECT_EQ(other.subscribe({.session_id = id, .intent = take}), "viewer");
    EXPECT_EQ(stamp(), "far true 2");
    EXPECT_EQ(attachment_snapshot(broker->sessions()).at("bob"),
              (Attachment{{"far"}, "far", 2, true}));
    EXPECT_TRUE(edge.receive(0s));
  }
  ASSERT_TRUE(wait_until([&] { return stamp() == "- false 1"; }));

  broker.home.make_perch("bob", {.seats = {.driven_by = "stale", .controlled = true}});
  other.call<ipc::SessionsReply>(ipc::SessionsReq{});
  EXPECT_EQ(stamp(), "- false 1");

  other.send(ipc::KillReq{id});
  other.await<ipc::ExitEvent>();
  EXPECT_EQ(stamp(), "- false 0");
}

TEST_F(Subscribe, ALaterGenerationDisplacesAnEarlierOneWhichCannotUndoThat) {
  EXPECT_EQ(spawner.subscribe({.session_id = id, .by = "a", .gen = 5}), "controller");
  EXPECT_EQ(other.subscribe({.session_id = id, .by = "b"}), "busy: a");
  EXPECT_EQ(other.subscribe({.session_id = id, .intent = take, .by = "a", .gen = 6}),
            "took_control");
  EXPECT_EQ(spawner.await<ipc::DisplacedEvent>().by, "a");

  EXPECT_EQ(other.subscribe({.session_id = id, .by = "a", .gen = 6, .seal_ceremony = true}),
            "controller");
  EXPECT_TRUE(must(broker->sessions().get(id))->log->controller()->seal_ceremony);

  other.send(ipc::UnsubscribeReq{id, 5});
  other.sync();
  EXPECT_EQ(stamp(), "a true 0");
  other.send(ipc::UnsubscribeReq{id, 6});
  other.send(ipc::UnsubscribeReq{id + 1});
  other.sync();
  EXPECT_EQ(stamp(), "- false 0");
}

TEST_F(Subscribe, ThirtyTwoMayWatch) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(other.subscribe({id, 0, viewer}), "viewer");
  EXPECT_EQ(other.subscribe({id, 0, viewer}), "busy: viewer cap reached");
}

struct EngineRoomSeat : ::testing::Test {
  EngineRoomSeat() {
    must(trust::provision_engine_room(broker.home, "home", "demo", 1));
    broker.home.make_perch("engine-room", {.session_id = "harness"});
    id = broker.connect().spawn(shell("exec cat", "engine-room"));
    EXPECT_TRUE(wait_until([&] { return !broker.home.info("engine-room").seats.controlled; }));
  }

  std::string ticket(AdmittedAs role = AdmittedAs::member) {
    return broker->bring_ups().mint_bringup_admit(id, {role, "harness"});
  }

  bool is_empowered() const {
    return trust::Empowerments::load(broker.home, SessionKey::of("harness")).holds("home");
  }

  TestBroker broker;
  TestClient client = broker.connect();
  std::uint64_t id = 0;
};

TEST_F(EngineRoomSeat, IsRefusedWithoutALiveTicketForItFromThisNode) {
  const std::string expired = ticket();
  broker.home.clock.advance(30s);
  const std::string spent = ticket();
  const std::pair<ipc::SubscribeReq, const char*> cases[] = {
      {{.intent = viewer, .code = spent}, "has no viewport"},
      {{.intent = take, .by = "far", .code = ticket()}, "from its own node only"},
      {{.code = spent}, "does not admit"},
      {{.code = expired}, "does not admit"},
      {{.code = broker->bring_ups().mint_bringup_admit(id + 1, {})}, "does not admit"},
      {{}, "busy: "},
  };
  for (auto [request, refusal] : cases) {
    request.session_id = id;
    EXPECT_THAT(client.subscribe(request), HasSubstr(refusal));
  }
}

TEST_F(EngineRoomSeat, AnAdminIsEmpoweredForAsLongAsTheyHoldItAndBriefedOnce) {
  const home::Perch perch = broker.home.perch("engine-room");
  must(trust::spool_briefing_at(perch, {}));
  must(trust::load_or_create_node_key(broker.home));
  ipc::SubscribeReq request{.session_id = id,
                            .by = trust::local_node_hex(broker.home)->str(),
                            .gen = 1,
                            .code = ticket(AdmittedAs::admin)};
  EXPECT_EQ(client.call<ipc::SubscribedReply>(request).note,
            "taking its controls. " + trust::admin_bringup_grant_line("home"));
  EXPECT_TRUE(is_empowered());

  request.code.reset();
  request.from_seq = 1;
  EXPECT_EQ(client.subscribe(request), "controller");
  EXPECT_TRUE(is_empowered());

  request.gen = 2;
  request.code = ticket();
  TestClient member = broker.connect();
  EXPECT_EQ(member.call<ipc::SubscribedReply>(request).note, "taking its controls.");
  EXPECT_FALSE(is_empowered());

  const auto briefings = must(home::peek_all(perch));
  ASSERT_EQ(briefings.size(), 1);
  EXPECT_THAT(briefings[0].body, HasSubstr("home"));

  must(trust::grant_session(broker.home, SessionKey::of("harness"), "home"));
  member.send(ipc::UnsubscribeReq{id});
  member.sync();
  EXPECT_FALSE(is_empowered());
}

}  // namespace
}  // namespace kiv::broker
