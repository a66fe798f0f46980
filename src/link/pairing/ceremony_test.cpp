// The initiator and the responder against each other, and against peers that misbehave.
#include <future>

#include "base/json/json.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/text/binary.h"
#include "core/protocol/testing/names.h"
#include "link/pairing/ceremony_stream.h"
#include "link/pairing/framing.h"
#include "link/pairing/initiator.h"
#include "link/pairing/meet.h"
#include "link/pairing/responder.h"
#include "link/pairing/totp.h"
#include "link/transport/testing/connected_pair.h"

namespace kiv::pairing {
namespace {

using namespace std::chrono_literals;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::patience;
using protocol::Identity;
using transport::Connection;
using transport::NetEndpoint;
using transport::pair_alpn;
using transport::testing::bind_loopback;
using transport::testing::connect_ends;
using transport::testing::PrivateNetwork;
using Kind = PairWireError::Kind;

constexpr std::uint64_t step = 1000;
// The first second of step 1000, so a second more stays in the step and a second less would be
// step 999.
constexpr std::uint64_t now = step * step_secs;
constexpr TotpSeed member_seed{1};
constexpr TotpSeed admin_seed{2};

// What the two nodes hold.
struct Ceremony : ::testing::Test {
  Ceremony() {
    // The 4 comes back below, in Announce{4} and in what the hand-made Initiator is given.
    must(subnets.add_joined({"home"_subnet, member_seed, 4, admin_seed, trust::Mode::closed},
                            os::system_clock()));
    // "lab" has records here but is no joined subnet, so tests can show that its records stay
    // behind and that a request for it is refused.
    roster.members = {{"aa", "home", "desk", "m1", must(json::parse(R"({"id":"aa"})")), "5", 2},
                      {"bb", "lab"}};
    roster.tombstones = {{"cc", "home", "6"}, {"dd", "lab"}};
  }

  WireResult<ResponderOutcome> respond(const Connection& connection,
                                       os::Deadline deadline = patience) {
    // The limiter outlives a ceremony, so a failure weighs on the next one in the same test.
    // member_now is the member's time and request.now_secs the joiner's, which lets a test move
    // them apart.
    return run_responder(connection, {member.public_key(), subnets, roster, limiter, member_now},
                         deadline);
  }

  // Both identities are declared before `request`, whose initializer reads the joiner's key.
  const Identity member = Identity::generate();
  const Identity joiner = Identity::generate();
  trust::SubnetStore subnets;
  trust::RosterStore roster;
  PairingRateLimiter limiter;
  std::uint64_t member_now = now;
  JoinRequest request{.own_key = joiner.public_key(),
                      .subnet = "home"_subnet,
                      .code = code_at(member_seed, now),
                      .now_secs = now,
                      .intro = NodeIntro{"laptop", "m2"}};
};

TEST_F(Ceremony, TwoMachinesFindEachOtherByNameAndPair) {
  const PrivateNetwork networks[2];
  networks[0].connect_to(networks[1]);
  // The fixture has made both identities by now, so each process holds the two and can check whom
  // it met.
  os::testing::run_in_processes(2, [&](int side) {
    networks[side].enter();
    const transport::BindOptions options{.alpns = {pair_alpn}};
    const auto endpoint = must(NetEndpoint::bind_scoped(side == 0 ? member : joiner, options));
    if (side == 0) {
      const auto listener = must(bind_rendezvous("home", step, options));
      // Not waited for without end, should the joiner fail.
      const auto serving = std::async(std::launch::async, &RendezvousListener::serve_once,
                                      &listener, endpoint.addr(), probe_limit);
      // The rendezvous is served on the other thread meanwhile, which gives the joiner this
      // endpoint's address.
      const auto connection = endpoint.accept(patience);
      // Closed before the results are checked: `serving` comes from std::async, so its destructor
      // waits at the end of this block until serve_once() returns.
      listener.close();
      EXPECT_EQ(must(respond(must(connection))).peer_hex, joiner.node_id());
      // Keeps the member's process alive until the joiner has what it needs and closes the
      // connection.
      EXPECT_TRUE(connection->closed(patience));
    } else {
      const transport::NodeAddr found = must(meet_via_rendezvous(endpoint, "home", step));
      EXPECT_EQ(found.id, member.node_id());
      // Dialled by id alone: the addresses in `found` are not handed on, so the endpoint must know
      // by itself how to reach the member.
      const auto connection = must(endpoint.connect_with_alpn({found.id}, pair_alpn, patience));
      EXPECT_EQ(must(run_initiator(connection, request, patience)).subnet.seed, member_seed);
      connection.close(0, "");
    }
  });
}

// Both sides in one process, over loopback. Tests change `request`, `subnets` or `limiter` and
// then call run(), which makes a new connection each time.
struct LocalCeremony : Ceremony {
  struct Outcome {
    WireResult<Admission> joined;
    WireResult<ResponderOutcome> admitted;
  };

  Outcome run_over(const Connection& dialed, const Connection& accepted) {
    // The responder needs a thread of its own, since each side waits for the other's frames.
    auto responding = std::async(std::launch::async, [&] { return respond(accepted); });
    auto joined = run_initiator(dialed, request, patience);
    return {std::move(joined), responding.get()};
  }

  transport::testing::Ends connect() const {
    return connect_ends(joiner_endpoint, member_endpoint, pair_alpn);
  }

  Outcome run() {
    // Holds both connections open until the two sides have returned.
    const auto ends = connect();
    return run_over(ends.dialed, ends.accepted);
  }

  static void expect_both_fail(const Outcome& outcome, Kind kind) {
    EXPECT_THAT(outcome.joined, FailsWith(kind));
    EXPECT_THAT(outcome.admitted, FailsWith(kind));
  }

  // Declared first, so that both endpoints bind inside it.
  const PrivateNetwork network;
  const NetEndpoint member_endpoint = bind_loopback({pair_alpn}, member);
  const NetEndpoint joiner_endpoint = bind_loopback({}, joiner);
};

TEST_F(LocalCeremony, EitherCodeBringsBothSeedsAndThatSubnetsRoster) {
  // The admin's code and the member's lead to the same admission: with either one the joiner ends
  // up with both seeds.
  for (const TotpSeed& seed : {member_seed, admin_seed}) {
    request.code = code_at(seed, now);
    const auto [joined, admitted] = run();
    EXPECT_EQ(must(admitted).subnet, "home");
    EXPECT_EQ(admitted->peer_hex, joiner.node_id());
    EXPECT_EQ(admitted->intro, request.intro);

    trust::SubnetStore own_subnets;
    must(adopt_subnet(own_subnets, must(joined), os::system_clock()));
    // The time of creation is set anew on adoption, so it is copied over to let the rest be
    // compared.
    own_subnets.subnets.at(0).created = subnets.subnets[0].created;
    EXPECT_EQ(own_subnets.subnets, subnets.subnets);

    trust::RosterStore own_roster;
    adopt_roster(own_roster, *joined);
    // Index 0 is the record of "home" in both lists. The "lab" ones at index 1 must not arrive.
    EXPECT_EQ(own_roster.members, std::vector{roster.members[0]});
    EXPECT_EQ(own_roster.tombstones, std::vector{roster.tombstones[0]});
  }
}

TEST_F(LocalCeremony, ASubnetNeedsNoAdminSeedAndOneAlreadyHeldIsKept) {
  subnets.subnets[0].admin_seed_hex.reset();
  const Admission admission = must(run().joined);
  EXPECT_FALSE(admission.subnet.admin_seed);

  trust::SubnetStore own;
  // This subnet has the same name but was created separately, and the admission must not replace
  // it.
  const auto held = must(own.create_subnet("home"_subnet, {}, os::system_clock()));
  must(adopt_subnet(own, admission, os::system_clock()));
  EXPECT_EQ(own.subnets, std::vector{held});
}

TEST_F(LocalCeremony, TheJoinersStepMayBeOneOff) {
  const struct {
    std::uint64_t joiner_step;
    std::uint64_t code_step;
    std::optional<Kind> failure;
  } cases[] = {
      {step - 1, step - 1, {}},
      {step + 1, step + 1, {}},
      {step - 2, step - 2, Kind::step_outside_window},
      {step + 2, step + 2, Kind::step_outside_window},
  };
  // The code belongs to the joiner's own step in each case, so the distance between the two clocks
  // alone decides: 999 and 1001 pass against the member's 1000, while 998 and 1002 do not.
  for (const auto& [joiner_step, code_step, failure] : cases) {
    SCOPED_TRACE(fmt::format("step {}, code of {}", joiner_step, code_step));
    // A failure in one case would otherwise hold up the next.
    limiter = {};
    request.now_secs = joiner_step * step_secs;
    request.code = code_at_step(member_seed, code_step);
    const Outcome outcome = run();
    if (failure) {
      expect_both_fail(outcome, *failure);
    } else {
      EXPECT_TRUE(outcome.joined && outcome.admitted);
    }
  }
}

// A code read just before it changed, and typed after, is right: it costs no guess.
TEST_F(LocalCeremony, TheCodeOfTheStepBeforeIsTakenInTheSameCeremony) {
  for (const TotpSeed& seed : {member_seed, admin_seed}) {
    limiter = {};
    // The joiner's clock says step 1001 and its code is of step 1000.
    request.now_secs = (step + 1) * step_secs;
    request.code = code_at_step(seed, step);
    const auto [joined, admitted] = run();
    EXPECT_TRUE(joined && admitted);
    EXPECT_TRUE(limiter.paused().empty());
  }
  // Two steps old is wrong, and counted once.
  request.code = code_at_step(member_seed, step - 1);
  // The joiner is still at step 1001, so codes of 1001 and 1000 would do, and this one is of 999.
  expect_both_fail(run(), Kind::key_confirmation);
  EXPECT_EQ(limiter.paused().at(0).failures, 1u);
}

TEST_F(LocalCeremony, AWrongCodeFailsAndHoldsUpTheNextTry) {
  // Keeps the right code for later while the wrong one is tried.
  const std::string right = std::exchange(request.code, "000000");
  expect_both_fail(run(), Kind::key_confirmation);

  request.code = right;
  // The code is right this time, but the member refuses before it matters. The denial tells the
  // joiner to wait 1 second.
  const Outcome too_soon = run();
  expect_both_fail(too_soon, Kind::refused);
  EXPECT_EQ(too_soon.joined.error().denial, (PairingDenial{PairingDenial::Kind::rate_limited, 1}));

  // The pause runs on the member's time, so one second there is enough. The joiner's time stays as
  // it was, in the same step.
  ++member_now;
  EXPECT_TRUE(run().joined);
}

TEST_F(LocalCeremony, AKeyThatTheConnectionDidNotProveFails) {
  // The member is given no key for the joiner and takes the one that the connection proved. The
  // two sides then confirm over different keys, and fail although the code is right.
  request.own_key = Identity::generate().public_key();
  expect_both_fail(run(), Kind::key_confirmation);
}

TEST_F(LocalCeremony, APartyInTheMiddleFailsThoughItChangesNothing) {
  const NetEndpoint middle = bind_loopback({pair_alpn});
  // The joiner's connection ends at the middle and the member's begins there, so neither side sees
  // the other's key on its connection.
  const auto near = connect_ends(joiner_endpoint, middle, pair_alpn);
  const auto far = connect_ends(middle, member_endpoint, pair_alpn);
  auto relaying = std::async(std::launch::async, [&] {
    const transport::Stream sides[] = {must(near.accepted.accept_bi(patience)),
                                       must(far.dialed.open_bi(patience))};
    // The two take turns, until the joiner gives up at its third.
    std::string last;
    // From the joiner Hello, from the member Announce, then Spake1 and its answer, and last the
    // joiner's Abort where its Confirm would have been.
    for (const int from : {0, 1, 0, 1, 0}) {
      last = must(read_frame(sides[from].recv, patience));
      must(write_frame(sides[1 - from].send, last, patience));
    }
    EXPECT_EQ(last, encode_frame(frame::Abort{AbortReason::wrong_code}));
    // An empty read is the end of the stream: the member sends nothing after the Abort.
    EXPECT_EQ(must(sides[1].recv.read(patience)), "");
  });
  // The middle relays on a third thread while both sides run.
  expect_both_fail(run_over(near.dialed, far.accepted), Kind::key_confirmation);
  relaying.get();
}

TEST_F(LocalCeremony, ASubnetThatCannotBeServedIsRefused) {
  request.subnet = "lab"_subnet;
  expect_both_fail(run(), Kind::unknown_subnet);
  // A refusal for an unknown subnet leaves nothing behind in the limiter, so an attempt can begin
  // at once.
  EXPECT_TRUE(limiter.begin("lab", now));

  request.subnet = "home"_subnet;
  subnets.subnets[0].seed_hex = "zz";
  // Here the two errors differ: the member's own error names the malformed seed, while the joiner
  // learns no more than that the confirmation failed.
  const auto [joined, admitted] = run();
  EXPECT_THAT(joined, FailsWith(Kind::key_confirmation));
  EXPECT_EQ(admitted.error().text, "pairing wire protocol error: stored seed is malformed");
}

TEST_F(LocalCeremony, AStrangerWithoutTheCodeIsToldNoSeed) {
  // field() puts the length before each encoded frame, so the result is what a peer would have on
  // the wire.
  const auto framed = [](std::initializer_list<Frame> frames) {
    text::ByteWriter out;
    for (const Frame& frame : frames) out.field(encode_frame(frame));
    return out.take();
  };
  const frame::Hello hello{"home", step};
  // A well-formed first message with the right keys and step but a wrong code, so it gets past the
  // handshake and fails at the confirmation.
  const frame::Spake1 guess{
      Initiator({"home", 4, step, joiner.public_key(), member.public_key()}, "000000").message()};
  // The first four fail before a Hello is read, and get no reply. 65'536 is the longest body let
  // through: it reaches the decoder and is turned down for its kind, while 65'537 fails at the
  // length. The fourth promises 5 bytes and ends. The rest get one frame further each, or fail in
  // the frame itself.
  const struct {
    std::string sent;
    std::string_view error;
    std::optional<Frame> last_reply;
  } cases[] = {
      {std::string(4, '\0'), "protocol error: frame length 0 out of range"},
      {text::ByteWriter().u32(65'537).take(), "protocol error: frame length 65537 out of range"},
      {text::ByteWriter().field(std::string(65'536, '\x05')).take(), "expected Hello, got Confirm"},
      {text::ByteWriter().u32(5).take(), "pairing wire io: read body: "},
      {framed({hello}), "pairing wire io: read len: ", frame::Announce{4}},
      {framed({hello, frame::Confirm{}}), "expected Spake1, got Confirm", frame::Announce{4}},
      {framed({hello, frame::Spake1{"junk"}}), "SPAKE2 handshake failed",
       frame::Abort{AbortReason::cannot_answer}},
      {framed({hello, guess, frame::Confirm{}}), "key confirmation failed", frame::Done{false}},
  };
  for (const auto& [sent, error, last_reply] : cases) {
    SCOPED_TRACE(error);
    limiter = {};
    const auto ends = connect();
    const auto stream = must(ends.dialed.open_bi(patience));
    // Everything is sent and the stream finished before the member starts, so respond() can run on
    // this thread without waiting for input that never comes.
    must(stream.send.write_last(sent, patience));
    const auto admitted = respond(ends.accepted);
    ASSERT_FALSE(admitted);
    EXPECT_THAT(admitted.error().text, ::testing::HasSubstr(error));

    // Reads until the member's stream ends and keeps the last frame. It must be the expected one,
    // or none, and none of the expected ones carries a seed.
    std::optional<Frame> last;
    while (const auto body = read_frame(stream.recv, patience)) last = must(decode_frame(*body));
    EXPECT_TRUE(last == last_reply);
    // Whoever got an answer was admitted, and has failed.
    EXPECT_EQ(limiter.begin("home", now).has_value(), !last_reply);
  }
}

TEST_F(LocalCeremony, EachSideGivesUpAtItsDeadline) {
  // The pair from connect() lives until the end of the statement, so the accepted end stays open
  // and mute, and the initiator meets its deadline and not a closed connection.
  EXPECT_THAT(run_initiator(connect().dialed, request, 50ms), FailsWith(Kind::timed_out));

  // `ends` and `silent` stay in scope, so the member has a live peer that stops after its Hello.
  const auto ends = connect();
  const auto silent = must(CeremonyStream::open(ends.dialed, patience));
  must(silent.write(frame::Hello{"home", step}));
  EXPECT_THAT(respond(ends.accepted, 1s), FailsWith(Kind::timed_out));

  // The attempt that timed out still counts as under way, as member_now has not moved. The next
  // joiner is therefore told "busy" and not "rate limited".
  const Outcome next = run();
  expect_both_fail(next, Kind::refused);
  EXPECT_EQ(next.joined.error().denial.kind, PairingDenial::Kind::busy);
}

}  // namespace
}  // namespace kiv::pairing
