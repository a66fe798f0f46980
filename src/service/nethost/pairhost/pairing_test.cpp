/*
 * Tests pairing from the request at the joiner's broker to the rows in both nodes' stores, with
 * real endpoints on private networks. The Pairing fixture hands the member's address to the
 * joiner, so those tests need no search; StalledJoiner speaks the ceremony's frames by hand to
 * hold a member's turn for as long as a test wants. The Rendezvous fixture joins two networks to
 * test finding by id, the rotation of listeners and the meet that waits for a code. Results that a
 * node writes after the reply are polled for, not read at once.
 */
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "base/json/json.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/wait_until.h"
#include "core/peer/snapshots.h"
#include "core/protocol/testing/names.h"
#include "core/trust/access_store.h"
#include "core/trust/attachment.h"
#include "core/trust/peer_addrs.h"
#include "core/trust/testing/subnets.h"
#include "link/pairing/ceremony_stream.h"
#include "link/pairing/meet.h"
#include "link/pairing/rendezvous.h"
#include "link/pairing/totp.h"
#include "link/transport/testing/connected_pair.h"
#include "service/nethost/own_row.h"
#include "service/nethost/pairhost/meet_rotation.h"
#include "service/nethost/pairhost/pairing_kinds.h"
#include "service/nethost/testing/test_node.h"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;
using namespace protocol::testing;
using ipc::PairJoinReply;
using os::testing::must;
using os::testing::patience;
using os::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::TestNode;
using transport::testing::bind_loopback;
using transport::testing::PrivateNetwork;
using trust::Mode;
using trust::RosterStore;
using trust::SubnetStore;
using trust::testing::hold_subnet;

// With time left in its step to be used in.
std::string code_of(const trust::SubnetRecord& subnet, std::uint64_t steps_back = 0) {
  // Steps last 30 seconds, so from second 26 on this waits for the next one, and the caller has
  // about four seconds before the code changes.
  EXPECT_TRUE(wait_until([] { return os::now_secs() % pairing::step_secs < 26; }));
  return pairing::code_at_step(*subnet.seed_bytes(), pairing::step_of(os::now_secs()) - steps_back);
}

// Writes to the store directly, as a revocation from outside the ceremony would, so it needs no
// turn at the member.
void revoke(const Home& home, std::string_view whom) {
  must(RosterStore::update(home, [&](auto& roster) { roster.tombstone("home", whom, "1"); }));
}

// A node with the pairing kinds.
struct Joiner : TestNode {
  // The callback holds `this`, so a Joiner has to stay where it was made.
  explicit Joiner(const HostLimits& limits = {}) : TestNode(limits) {
    add_pairing_kinds(broker->kinds(), host, [this](mail::Notice notice) -> Result<> {
      notices.push_back(std::move(notice));
      return {};
    });
  }

  // The member's address goes along, so one connection is tried and nothing is looked for.
  PairJoinReply join(std::string subnet, std::string code, const transport::NodeAddr& member) {
    return broker.connect().call<PairJoinReply>(
        ipc::PairJoinReq{std::move(subnet), std::move(code), json::to_value(member)});
  }

  std::vector<mail::Notice> notices;
};

// A member of "home" and a stranger, on loopback.
struct Pairing : ::testing::Test {
  Pairing() {
    member.bind();
    joiner.bind();
  }

  PairJoinReply join(std::string code) {
    return joiner.join("home", std::move(code), member.addr());
  }
  // The joiner may have its reply before the member has saved the roster, so this polls the stored
  // file.
  bool member_lists(std::string_view node) {
    return wait_until([&] { return RosterStore::load(member->home()).is_member("home", node); });
  }

  // Declared before the nodes, so that it exists when they bind and outlives them.
  PrivateNetwork network;
  TestNode member;
  Joiner joiner;
  // Made from the member's home, so it must be declared after `member`.
  trust::SubnetRecord subnet = hold_subnet(member->home(), "home", Mode::closed);
};

TEST_F(Pairing, BothSidesRecordEachOtherAndCanThenConnect) {
  const PairJoinReply reply = join(code_of(subnet));
  EXPECT_EQ(json::write(reply), R"({"ok":true,"detail":"Pinned"})");
  ASSERT_TRUE(member_lists(joiner->node_id()));

  const auto held = SubnetStore::load(joiner->home()).subnets.at(0);
  // The admin seed and the mode travel with the seed, so the new node holds the subnet just as the
  // member does.
  EXPECT_EQ(std::tie(held.seed_hex, held.admin_seed_hex, held.mode),
            std::tie(subnet.seed_hex, subnet.admin_seed_hex, subnet.mode));
  EXPECT_EQ(trust::AccessStore::load(joiner->home()).captured_subnet_mode("home"), Mode::closed);
  EXPECT_THAT(joiner.notices, IsEmpty());
  for (const auto& [node, peer] :
       {std::pair(member.host, joiner.host), std::pair(joiner.host, member.host)}) {
    const auto roster = RosterStore::load(node->home());
    EXPECT_TRUE(roster.is_member("home", node->node_id()));
    const trust::RosterEntry& row = *roster.find("home", peer->node_id());
    EXPECT_FALSE(row.label.empty() || row.machine_id.empty());
    // Row and address book take the address from the same connection, so they must agree to the
    // letter.
    EXPECT_EQ(trust::PeerAddrStore::load(node->home()).addrs.at(row.pubkey_hex), row.address);
  }
  const auto book = trust::PeerAddrStore::load(member->home());
  // The joiner is the one peer in the member's book, so the first entry is its address, and it
  // must be good enough to dial.
  must(member->dial(must(json::from_value<transport::NodeAddr>(book.addrs.begin()->second))));
}

// One step back gives the code shown just before the present one, which a slow user may still be
// typing.
TEST_F(Pairing, TakesACodeThatHasJustChanged) { EXPECT_TRUE(join(code_of(subnet, 1)).ok); }

TEST_F(Pairing, AWrongCodeWritesNothingAndEarnsAPause) {
  EXPECT_EQ(
      json::write(join("wrong")),
      R"x({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})x");
  // The joiner must save no seed before the code is confirmed, and the member must not list a node
  // that failed, nor even itself.
  EXPECT_THAT(SubnetStore::load(joiner->home()).subnets, IsEmpty());
  EXPECT_THAT(RosterStore::load(joiner->home()).members, IsEmpty());
  EXPECT_THAT(RosterStore::load(member->home()).members, IsEmpty());

  PairJoinReply limited;
  // Until the first ceremony is wound up, the member may answer that it is busy, which has the
  // same class but no retry time. Waiting for the retry time singles out the pause.
  ASSERT_TRUE(wait_until([&] { return (limited = join("wrong")).retry_after_secs.has_value(); }));
  EXPECT_EQ(limited.failure_class, "rate-limited");
  EXPECT_EQ(limited.detail, fmt::format("rate-limited — retry in {}s", *limited.retry_after_secs));
}

TEST_F(Pairing, ADetachedSubnetCannotBeJoined) {
  must(trust::AttachmentStore::reset_to(member->home(), {"home"}));
  // The code does not matter: the member refuses the name before a code could be judged, as if it
  // had never held the subnet.
  const PairJoinReply reply = join("123456");
  EXPECT_EQ(std::tie(reply.failure_class, reply.detail),
            std::tuple("unknown-subnet", "responder holds no subnet 'home'"));
}

TEST_F(Pairing, ARevokedNodeThatPairsAgainStaysAMember) {
  revoke(member->home(), joiner->node_id());
  ASSERT_TRUE(join(code_of(subnet)).ok);
  ASSERT_TRUE(member_lists(joiner->node_id()));
  // Being listed is not enough: a tombstone left behind would still count against the node, so the
  // dial and the empty list are both checked.
  must(joiner->dial(member.addr()));
  EXPECT_THAT(RosterStore::load(member->home()).tombstones, IsEmpty());
}

TEST_F(Pairing, AMachineWithANewKeySupersedesItsOldOneButNeverTheMember) {
  const trust::RosterEntry machine = own_row(joiner->home(), joiner->node_id());
  peer::SubnetRegistry registry;
  // All three instances carry the joiner's machine id. Node a has its label too, node b has
  // another label, and the third is the member itself.
  const auto advertise = [&](const NodeId& node, std::string label) {
    registry.merge_instance("bob"_perch,
                            {.node = node, .node_label = label, .machine_id = machine.machine_id});
  };
  advertise(node_id('a'), machine.label);
  advertise(node_id('b'), "elsewhere");
  advertise(member->node_id(), machine.label);
  must(peer::save_registry_snapshot(member->home(), subnet.name, registry));

  ASSERT_TRUE(join(code_of(subnet)).ok);
  ASSERT_TRUE(member_lists(joiner->node_id()));
  const auto tombstones = RosterStore::load(member->home()).tombstones;
  // Just node a matches in both label and machine id without being the member. Node b shows that
  // the machine id alone is not enough.
  ASSERT_EQ(tombstones.size(), 1);
  EXPECT_EQ(tombstones[0].pubkey_hex, node_id('a').str());
  // Of bob's three instances the one on node a is gone from the snapshot, and its eviction is
  // queued to be taken once by whoever asks.
  EXPECT_EQ(peer::load_registry_snapshot(member->home(), subnet.name)->instances("bob").size(), 2);
  EXPECT_THAT(peer::take_repair_evictions(member->home()), ElementsAre(node_id('a')));
}

TEST_F(Pairing, AModeCapturedEarlierStaysAndTheUserIsTold) {
  {
    // The block ends the lock before the join starts, which has to reach the same store.
    auto access = must(trust::AccessStore::lock(joiner->home()));
    access->capture_subnet_mode("home", Mode::open);
    must(access.save());
  }
  ASSERT_TRUE(join(code_of(subnet)).ok);
  // The subnet is closed, yet the mode that this node captured first stands; the difference is
  // told in a notice instead of being applied.
  EXPECT_EQ(trust::AccessStore::load(joiner->home()).captured_subnet_mode("home"), Mode::open);
  ASSERT_EQ(joiner.notices.size(), 1);
  EXPECT_THAT(joiner.notices[0].body,
              StartsWith("subnet 'home' now declares its control surfaces closed — this node "
                         "joined under open and is UNCHANGED"));
}

TEST_F(Pairing, ADamagedStoreFailsTheJoinAndIsLeftAsItIs) {
  // Half an object is not valid JSON, so the store cannot be loaded for the update.
  joiner.broker.home.dir.write("identity/subnet.json", "{");
  EXPECT_THAT(join(code_of(subnet)).detail, StartsWith("seed save: "));
  // The join stops at the seed, so no roster row is left for a subnet that the node does not hold.
  EXPECT_THAT(RosterStore::load(joiner->home()).members, IsEmpty());
}

// Has begun a ceremony, and so holds the member's one turn, when it is made.
struct StalledJoiner {
  explicit StalledJoiner(const TestNode& member)
      : connection(must(endpoint.connect_with_alpn(member.addr(), transport::pair_alpn, patience))),
        stream(must(pairing::CeremonyStream::open(connection, patience))) {
    must(stream.write(pairing::frame::Hello{"home", step}));
    // The member's answer proves that it has taken its turn for this ceremony. Without waiting for
    // it, another join could slip in first.
    must(stream.expect<pairing::frame::Announce>());
  }

  // Proves the code of the step named in Hello, even if the clock has moved on since. It returns
  // once the tag is written, so the caller still has to wait for the member to record the joiner.
  void finish(const trust::SubnetRecord& subnet) const {
    const pairing::Initiator initiator(
        {"home", subnet.epoch, step, endpoint.node_id(), connection.remote_key()},
        pairing::code_at_step(*subnet.seed_bytes(), step));
    must(stream.write(pairing::frame::Spake1{initiator.message()}));
    const auto answers = must(stream.expect<pairing::frame::Spake2>());
    must(stream.write(pairing::frame::Confirm{must(initiator.finish(answers.answers.at(0))).tag}));
  }

  // Members are made in the order of declaration: the connection needs the endpoint, and the
  // stream needs the connection.
  const std::uint64_t step = pairing::step_of(os::now_secs());
  const transport::NetEndpoint endpoint = bind_loopback();
  const transport::Connection connection;
  const pairing::CeremonyStream stream;
};

TEST_F(Pairing, ACeremonyKeepsOthersOutAndUndoesNoRevocationMadeMeanwhile) {
  const StalledJoiner first(member);
  // The reply has no retry time, which tells a busy member from a paused subnet.
  EXPECT_EQ(
      json::write(join("123456")),
      R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})");

  revoke(member->home(), "thief");
  // The second revocation hits the very node that is pairing, after the member loaded its roster
  // and before the code is proven.
  revoke(member->home(), first.endpoint.node_id_hex());
  first.finish(subnet);
  // The member's own row reaches the stored roster in the same update that records a joiner, so
  // its presence shows that the update is done. The joiner's row would not do as a sign, since it
  // is revoked.
  ASSERT_TRUE(member_lists(member->node_id()));
  EXPECT_EQ(RosterStore::load(member->home()).tombstones.size(), 2);
}

TEST_F(Pairing, AJoinUndoesNothingThatTheJoinerDidMeanwhile) {
  hold_subnet(joiner->home(), "work");
  // A bare endpoint that answers when the test says so, which leaves time to change the joiner's
  // stores while its join is waiting.
  const auto slow_member = bind_loopback({transport::pair_alpn});
  auto client = joiner.broker.connect();
  // Sent without waiting for the reply, because the same thread has to play the member below.
  client.send(ipc::PairJoinReq{"home", code_of(subnet), json::to_value(slow_member.addr())});
  const auto connection = must(slow_member.accept(patience));

  // By now the joiner is connected and its join is under way, so these changes fall within the
  // ceremony.
  must(SubnetStore::update(joiner->home(), [](auto& all) { return all.rotate_seed("work", {}); }));
  revoke(joiner->home(), "thief");
  pairing::PairingRateLimiter limiter;
  // Runs the member's side by hand, with the subnets of the fixture's member, so that the code
  // from `subnet` is the right one.
  must(pairing::run_responder(
      connection,
      {slow_member.node_id(), SubnetStore::load(member->home()), {}, limiter, os::now_secs()},
      patience));
  ASSERT_TRUE(client.await<PairJoinReply>().ok);
  // Had the join saved a store loaded before the ceremony, this rotation and the revocation below
  // would be undone.
  EXPECT_EQ(SubnetStore::load(joiner->home()).find("work")->epoch, 2);
  const auto roster = RosterStore::load(joiner->home());
  EXPECT_TRUE(roster.is_tombstoned("home", "thief"));
  EXPECT_TRUE(roster.is_member("home", slow_member.node_id_hex()));
}

TEST(PairingLimits, NeitherSideWaitsForTheOtherBeyondThem) {
  const PrivateNetwork network;
  Joiner node({.pairing = {.ceremony = 1s}});
  hold_subnet(node->home(), "home");
  node.bind();
  // Takes part in no ceremony, so the joiner's own limit has to end the wait.
  const auto mute = bind_loopback({transport::pair_alpn});
  EXPECT_EQ(node.join("work", "123456", mute.addr()).detail, "ceremony exceeded 1s");

  // Takes the node's turn and sends nothing more, so the turn comes free only when the responder's
  // limit of 1s ends the ceremony.
  const StalledJoiner stalled(node);
  Joiner next;
  next.bind();
  // While the turn is taken the class is "rate-limited". "unknown-subnet" can come only from a
  // ceremony of its own, so it shows that the node is free again.
  EXPECT_TRUE(wait_until(
      [&] { return next.join("work", "123456", node.addr()).failure_class == "unknown-subnet"; }));
}

TEST(PairingKinds, SayWhyNoMemberWasReached) {
  const PrivateNetwork network;
  Joiner node({.pairing = {.search = 0s}});
  auto client = node.broker.connect();
  // Without an endpoint the request is refused outright, which is not the same as a join that
  // failed with a reply.
  EXPECT_THAT(client.refusal_of(ipc::PairMeetReq{"home"}), StartsWith("net disabled: this broker"));
  node.bind();
  EXPECT_THAT(client.refusal_of(ipc::PairJoinReq{"home", "1", json::Value(1)}),
              StartsWith("bad pair-join responder_addr: "));

  const NodeId nobody = protocol::Identity::generate().node_id();
  // Each pattern has to match the whole detail. Dots stand in for the parentheses, and the plain
  // meet must keep to one line. With a search of 0s the verbose one counts two attempts: the
  // sweep's one, and one after the clock was refreshed.
  const std::pair<ipc::Frame, std::string> failures[] = {
      {ipc::PairMeetReq{"home"}, "rendezvous meet: connect failed: [^\n]*"},
      {ipc::PairJoinReq{"home", "1"}, "rendezvous meet: connect failed: .*"},
      {ipc::PairJoinReq{"home", "1", json::to_value(transport::NodeAddr{nobody})},
       "connect failed: .*"},
      {ipc::PairMeetReq{"home", true},
       "no member answered after 2 rendezvous attempt.s. over [0-9]+s .deadline 0s.\\.\n"
       "  bound families: IPv4.*\n  joiner clock: TOTP step [0-9]+, offset \\+0s, UNCORRECTED .*"
       "\n  last error: rendezvous meet: .*"},
  };
  for (const auto& [request, why] : failures) {
    const auto reply = client.call<PairJoinReply>(request);
    EXPECT_EQ(reply.failure_class, "no-seed-holder");
    EXPECT_THAT(reply.detail, MatchesRegex("no seed-holder found: " + why));
  }
}

// Two ends of a cable, across which nodes find each other by id.
struct Rendezvous : ::testing::Test {
  Rendezvous() { here.connect_to(there); }

  PrivateNetwork here;
  PrivateNetwork there;
  // Keeps the ceremony clock on the system's time, which the tests use to work out steps and
  // codes.
  const os::testing::ScopedEnv no_time_server{"KIV_NTP_SERVER", "off"};
};

TEST_F(Rendezvous, AListenerLastsForItsStepAndTheNext) {
  const home::testing::TestHome home;
  hold_subnet(home, "home");
  hold_subnet(home, "detached");
  must(trust::AttachmentStore::reset_to(home, {"detached"}));
  // Bound before the thread enters `there`, and the answering endpoint after, so the two sit at
  // different ends of the cable.
  const auto seeker = must(transport::NetEndpoint::bind_scoped(protocol::Identity::generate(), {}));
  there.enter();
  const auto endpoint = bind_loopback();
  // Not spawned, so the steps move only when the test calls advance().
  MeetRotation rotation(home, endpoint, {});
  // Finds a listener as a joiner would: the subnet and the step give the token, and the token
  // gives the id to look for.
  const auto answer = [&](std::string_view subnet, std::uint64_t step, os::Duration wait) {
    const NodeId id =
        pairing::rendezvous_identity(pairing::rendezvous_token(subnet, step)).node_id();
    return pairing::meet_at(seeker, {id}, wait);
  };

  rotation.advance(7);
  // Step 8 is now the current one and 7 the previous, so both are served; advancing to 9 closes 7
  // and keeps 8.
  rotation.advance(8);
  EXPECT_EQ(must(answer("home", 7, patience)), endpoint.addr());
  // A missing listener shows only by silence, so this wait is short, while the ones that expect an
  // answer get full patience.
  EXPECT_FALSE(answer("detached", 8, 300ms));
  rotation.advance(9);
  EXPECT_FALSE(answer("home", 7, 300ms));
  EXPECT_TRUE(answer("home", 8, patience));

  // A subnet made within a step is served from that step.
  hold_subnet(home, "lab");
  // Adds what step 9 lacks without moving on a step, so the listener for "home" at 9 stays open.
  rotation.catch_up(9);
  EXPECT_TRUE(answer("lab", 9, patience));
  EXPECT_TRUE(answer("home", 9, patience));
}

// The rotation waits for the step after the one it serves, so that listeners opened slowly across
// a boundary (a new subnet's codes are derived with Argon2id) are followed at once by the next
// step's, and no step goes unserved.
TEST(MeetRotation, WaitsForTheStepAfterTheOneServed) {
  constexpr std::uint64_t step = 1000;
  constexpr std::uint64_t start = step * pairing::step_secs;
  // Step 1000 runs from 30000 to 30030. In the last case the time is 29400, and the plain
  // difference of 630s is cut down to one step, or the rotation would sleep through twenty steps
  // of the corrected clock.
  for (const auto& [now, wait] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {start, 30},        // at the step's start
           {start + 29, 1},    // in its last second
           {start + 30, 0},    // the next one began while listeners were opened
           {start + 95, 0},    // several steps later
           {start - 600, 30},  // the clock went back
       }) {
    EXPECT_EQ(secs_until_after(step, now), wait) << now - start;
  }
}

TEST_F(Rendezvous, AMeetOutlastsAWrongCodeButNotFiveMinutesNorAJoin) {
  Joiner joiner;
  joiner.bind(transport::BindScope::any);
  there.enter();
  TestNode member;
  const auto subnet = hold_subnet(member->home(), "home");
  member.bind(transport::BindScope::any);

  here.enter();
  auto client = joiner.broker.connect();
  const auto submit = [&](const ipc::MetMember& met, std::string code) {
    return client.call<PairJoinReply>(ipc::PairCodeSubmit{met.session_id, std::move(code)});
  };
  const auto expired = StartsWith("the meet expired");
  // Two meets one second apart: the first is made at 0s and the second at 1s of the broker's
  // clock, which the test moves by hand.
  const auto stale = client.call<ipc::MetMember>(ipc::PairMeetReq{"home"});
  EXPECT_EQ(stale.member_hex, member->node_id().str());
  joiner.broker.home.clock.advance(1s);
  const auto met = client.call<ipc::MetMember>(ipc::PairMeetReq{"home"});
  joiner.broker.home.clock.advance(299s);
  // At 300s the first meet is exactly at its deadline and gone, while the second has one second
  // left.
  EXPECT_THAT(submit(stale, "123456").detail, expired);

  EXPECT_EQ(submit(met, "wrong").failure_class, "wrong-code");
  // The wrong code has earned a pause at the member, which runs in real time. Submitting within it
  // would fail as rate-limited, and that would end the meet.
  const std::uint64_t pause_ends = os::now_secs() + 2;
  ASSERT_TRUE(wait_until([&] { return os::now_secs() >= pause_ends; }));
  EXPECT_TRUE(submit(met, code_of(subnet)).ok);
  // The successful join has removed the meet, and an id that is no longer known gets the same
  // answer as one that ran out.
  EXPECT_THAT(submit(met, "123456").detail, expired);
}

}  // namespace
}  // namespace kiv::nethost
