/*
 * Tries access decisions against real stores in a temporary home. The fixture writes an access
 * store, a subnet and a roster; a test then changes them on disk and asks the gate, which has to
 * pick the change up from there. Requests made through `expect` run in a forked process so that
 * the printed refusal can be compared as well, while `deliver` stays in this process and uses the
 * fixture's clock. Discovery is asked through a DiscoverGate, which keeps the rules as they were
 * when it was loaded.
 */
#include "core/trust/gate.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "core/home/testing/test_home.h"
#include "core/trust/discover_gate.h"
#include "core/trust/node_key.h"
#include "core/trust/testing/access.h"

namespace kiv::trust {
namespace {

using namespace std::chrono_literals;
using namespace os::testing;
using namespace trust::testing;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using enum GateVerdict;

// A node in the subnet "home", where "member" is a member and "revoked" was one.
class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    // An empty object is a readable store without rules. Tests that need a damaged one write over
    // it.
    home.dir.write(access_file(home), "{}");
    must(SubnetStore::update(home, [&](SubnetStore& store) {
      return store.create_subnet("home"_subnet, std::nullopt, home.clock);
    }));
    must(RosterStore::update(home, [](RosterStore& roster) {
      // Only "home" is created above, so "outsider" belongs to a subnet that this node does not
      // hold, and a wildcard rule for "left" does not let it in.
      roster.members = {{"member", "home"}, {"revoked", "home"}, {"outsider", "left"}};
      roster.tombstone("home", "revoked", "1");
    }));
  }

  // Gives what the gate printed on its way to the expected verdict.
  std::string expect(GateVerdict expected, const GateRequest& request) const {
    // The comparison happens in the child, whose failed expectations this process cannot see by
    // itself. The status and the captured output carry them back.
    const ForkedRun run =
        run_forked([&] { EXPECT_EQ(access_check_with_sender(home, request), expected); });
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return run.err;
  }

  GateVerdict deliver(std::string_view sender, const PerchName& target) const {
    return admit_local_delivery(home, target, surface::msg, sender, home.clock);
  }

  // The `controlled` seat is what makes the engine room count as online in the tests below.
  void seat_engine_room(bool controlled, std::vector<std::string> advertise_to = {}) const {
    home.dir.write(home.engine_room_file(),
                   json::write(EngineRoom{.advertise_to = std::move(advertise_to)}));
    home.make_perch(engine_room_id, {.seats = {.controlled = controlled}});
  }

  home::testing::TestHome home;
  // Has to stay below `home`: members are initialized in the order of their declaration, and
  // making the key needs the directory.
  NodeId own = must(load_or_create_node_key(home)).node_id();
};

// The rows also fix which tier goes first. "foe" gets through as a reply or by bob's rule for amy,
// despite the node's deny; "friend" gets through by the node's rule, although bob is closed.
TEST_F(GateTest, EveryTierHasItsVerdict) {
  change_access(home, [](AccessStore& store) {
    store.endpoints = {
        {"bob",
         {allow(Subject::sender_endpoint("amy"), {"MSG"}), deny(Subject::sender_endpoint("eve")),
          allow(Subject::node("outsider"), {"MSG"}, OriginQualifier::user),
          allow(Subject::subnet_wildcard("home"), {"DIGEST"}),
          allow(Subject::subnet_wildcard("left"), {"DIGEST"})},
         {.all = Mode::closed}}};
    store.node.rules = {allow(Subject::node("friend")), deny(Subject::node("foe"))};
    // "joe" has no entry of its own, so these two modes decide for it. Both are closed to a FORK
    // from "member", and the refusal must name NodeMode, the earlier one.
    store.set_node_surface_mode("FORK", Mode::closed);
    store.capture_subnet_mode("home", Mode::closed);
  });
  const PerchName bob = "bob"_id;
  const PerchName joe = "joe"_id;
  // In a request the fourth value marks a reply, the fifth names the sending endpoint and the
  // sixth is the origin. The origin is matched exactly: "user" passes where "User" does not.
  const struct {
    GateRequest request;
    GateVerdict verdict;
    std::string_view refusing_tier;
  } cases[] = {
      {{bob, own, "MSG"}, admit_local},
      {{bob, own, "MSG", false, "amy"}, admit_rule},
      {{bob, own, "MSG", false, "eve"}, refused, "EndpointRule"},
      {{bob, "", "MSG"}, refused, "EndpointMode"},
      {{bob, "foe", "MSG", true}, admit_reply},
      {{bob, "foe", "MSG", false, "amy"}, admit_rule},
      {{bob, "foe", "MSG"}, refused, "NodeScopeRule"},
      {{bob, "friend", "MSG"}, admit_rule},
      {{bob, "outsider", "MSG", false, std::nullopt, "user"}, admit_rule},
      {{bob, "outsider", "MSG", false, std::nullopt, "User"}, refused, "EndpointMode"},
      {{bob, "member", "DIGEST"}, admit_subnet_rule},
      {{bob, "revoked", "DIGEST"}, refused, "EndpointMode"},
      {{bob, "outsider", "DIGEST"}, refused, "EndpointMode"},
      {{bob, "member", "WEB"}, admit_posture},
      {{joe, "member", "FORK"}, refused, "NodeMode"},
      {{joe, "member", "MSG"}, refused, "CapturedSubnetMode"},
      {{joe, "outsider", "MSG"}, admit_posture},
      {{PerchName(), "member", "WEB"}, admit_posture},
      {{PerchName(), "foe", "WEB"}, refused, "NodeScopeRule"},
  };
  for (const auto& c : cases) {
    // The pointer difference is the row's index, which tells failures in similar rows apart.
    SCOPED_TRACE(&c - cases);
    const std::string refusal =
        fmt::format("ACCESS_REFUSED {} to {} from {} (tier {})\n", c.request.surface,
                    c.request.target, c.request.sender_node, c.refusing_tier);
    // An admitted request must print nothing at all.
    EXPECT_EQ(expect(c.verdict, c.request), c.verdict == refused ? refusal : "");
  }
}

// As paths these lead to bob's directory, but as text they differ from "bob", so a rule kept under
// that name would not be found for them. The parser therefore has to turn them down before any
// lookup.
TEST_F(GateTest, NoOtherSpellingOfAPerchCanBeATarget) {
  for (const char* spelling : {"./bob", "bob/", "bob/.", "../fenery/bob"}) {
    EXPECT_FALSE(decltype(GateRequest::target)::parse(spelling)) << spelling;
  }
}

TEST_F(GateTest, AnUnreadableStoreLetsOnlyLocalSendersAndRepliesThrough) {
  home.dir.write(access_file(home), "damaged");
  EXPECT_THAT(expect(admit_local, {"bob"_id, own, "MSG"}),
              StartsWith("ACCESS_STORE_DEGRADED_LOCAL admitting MSG to bob: access store"));
  EXPECT_THAT(expect(refused, {"bob"_id, "member", "MSG"}),
              AllOf(StartsWith("ACCESS_STORE_DEGRADED refusing MSG to bob from member: access"),
                    HasSubstr("`kiv endpoint access open bob`")));
  // A reply passes even from another node, and without a message about the store.
  EXPECT_EQ(expect(admit_reply, {"bob"_id, "member", "MSG", true}), "");
}

TEST_F(GateTest, TheEngineRoomTakesOnlyRepliesAndOnlyWhileOnline) {
  const PerchName room = engine_room_endpoint();
  seat_engine_room(false);
  // Offline, neither the reply mark nor coming from this very node helps a MSG.
  EXPECT_THAT(expect(refused, {room, own, "MSG", true, "amy"}),
              StartsWith("ENGINE_ROOM_OFFLINE refusing MSG from amy on this node: "));
  // The RC surfaces are not held back with MSG: they pass while the seat is still uncontrolled.
  expect(admit_local, {room, own, "RC_ATTACH"});
  expect(admit_posture, {room, "member", "RC_VIEW"});

  seat_engine_room(true);
  // The alias is another name for the same directory, so the room has to be recognized by where
  // the perch leads and not by the requested name.
  must(os::create_symlink(home.perch(room).dir(), home.perch("alias").dir()));
  EXPECT_THAT(expect(refused, {"alias"_id, "member", "MSG"}),
              StartsWith("ENGINE_ROOM_INBOUND_LOCKED refusing MSG from member: "));
  expect(admit_reply, {room, "member", "MSG", true});
}

TEST_F(GateTest, OnlyAnAdmittedLocalSenderCanBeRepliedTo) {
  // Local delivery has to work without a node key, and the last line checks that it did not make a
  // new one on the way.
  must(os::remove_file(home.node_key_file()));
  add_rule(home, "amy", deny(Subject::sender_endpoint("bob")));
  add_rule(home, "eve", deny(Subject::sender_endpoint("amy")));
  EXPECT_EQ(deliver("amy", "eve"_id), refused);
  // Amy has not yet reached bob, so nothing outweighs her rule against him.
  EXPECT_EQ(deliver("bob", "amy"_id), refused);

  // This admitted message is what gives bob his right to answer.
  EXPECT_EQ(deliver("amy", "bob"_id), admit_local);
  // The limit itself is included: at exactly 15 minutes bob's answer still passes, and one
  // millisecond later amy's rule counts again.
  home.clock.advance(15min);
  EXPECT_EQ(deliver("bob", "amy"_id), admit_reply);
  home.clock.advance(1ms);
  EXPECT_EQ(deliver("bob", "amy"_id), refused);
  EXPECT_FALSE(os::exists(home.node_key_file()));
}

TEST_F(GateTest, DiscoveryFollowsTheRulesForEveryNodeButOurOwn) {
  // Loaded ahead of the rules, so it goes on disclosing bob to "member" after they are written.
  const DiscoverGate before = DiscoverGate::load(home);
  add_rule(home, "bob", deny(Subject::subnet_wildcard("home"), {"DISCOVER"}));
  // A deny for our own node has no effect on discovery, as the check on `own` shows.
  add_rule(home, "bob", deny(Subject::node(own)));
  const DiscoverGate gate = DiscoverGate::load(home);
  EXPECT_TRUE(before.discloses("bob", "member"));
  EXPECT_FALSE(gate.discloses("bob", "member"));
  EXPECT_TRUE(gate.discloses("joe", "member"));
  EXPECT_TRUE(gate.discloses("bob", own));

  home.dir.write(access_file(home), "damaged");
  const DiscoverGate degraded = DiscoverGate::load(home);
  // With a damaged store other nodes learn nothing, not even of joe, whom no rule mentions.
  EXPECT_FALSE(degraded.discloses("joe", "member"));
  EXPECT_TRUE(degraded.discloses("joe", own));
}

TEST_F(GateTest, TheEngineRoomIsDisclosedOnlyOnlineAndToListedNodes) {
  const auto discloses = [&](std::string_view peer) {
    return DiscoverGate::load(home).discloses(engine_room_id, peer);
  };
  seat_engine_room(false, {"member"});
  // Being listed is not enough while the seat is uncontrolled.
  EXPECT_FALSE(discloses("member"));
  seat_engine_room(true, {"member"});
  EXPECT_TRUE(discloses("member"));
  EXPECT_FALSE(discloses("outsider"));
  // Other endpoints are always shown to our own node, but the engine room goes by its list even
  // here.
  EXPECT_FALSE(discloses(own));
  // A deny rule wins over the list.
  add_rule(home, "engine-room", deny(Subject::node("member")));
  EXPECT_FALSE(discloses("member"));
}

}  // namespace
}  // namespace kiv::trust
