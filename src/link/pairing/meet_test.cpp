/*
 * Checks the derivation of rendezvous identities against fixed keys, then runs probes between real
 * endpoints. The fixture gives each test a fresh joiner and a listener for "home" at step 99.
 * Since serve_once and meet_at both block, one runs in a background task while the test thread
 * plays the other side. Where the peer has to misbehave, the test writes that peer's bytes by
 * hand, and so can cut an exchange short or break its format.
 */
#include "link/pairing/meet.h"

#include <future>

#include "base/json/json.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/text/binary.h"
#include "link/pairing/rendezvous.h"
#include "link/transport/testing/connected_pair.h"

namespace kiv::pairing {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using os::testing::patience;
using ::testing::HasSubstr;
using transport::meet_alpn;
using transport::NetEndpoint;
using transport::NodeAddr;
using transport::testing::bind_loopback;

constexpr std::string_view timed_out = "rendezvous meet protocol error: meet probe timed out";

// Other versions must derive the same key. It was worked out apart from this code.
TEST(Rendezvous, IsDerivedFromTheNameAndTheStep) {
  EXPECT_EQ(rendezvous_identity(rendezvous_token("home", 99)).node_id(),
            "9005aac1f4c8dfcdbdd47e53b5d5cb6502ea253921d488c6c92f628b1ae9d6bf");
  const auto token = [](std::uint64_t step) { return rendezvous_token("home", step); };
  EXPECT_THAT(rendezvous_window("home", 5), ::testing::ElementsAre(token(4), token(5), token(6)));
  // Nothing comes before step 0, so the window repeats it and still holds three tokens.
  EXPECT_THAT(rendezvous_window("home", 0), ::testing::ElementsAre(token(0), token(0), token(1)));
}

// Those that the wide-area lookup holds take a code too. Worked out apart from this code as well.
TEST(Rendezvous, ThatOfACodeIsDerivedFromTheNameTheStepAndTheCode) {
  const auto token = [](std::string_view name, std::uint64_t step, std::string_view code) {
    return must(coded_rendezvous_token(name, step, code));
  };
  EXPECT_EQ(rendezvous_identity(token("home", 99, "123456")).node_id(),
            "879fa63670fba83f133f464f1c34a1e3e443743794ad73e00fe1521efe46b4d0");
  // The second, third and fourth each differ from the first in one input: the code, the step or
  // the name. The last has no code at all. Each must occur once, which is itself.
  const RendezvousToken tokens[] = {token("home", 99, "123456"), token("home", 99, "123457"),
                                    token("home", 98, "123456"), token("homf", 99, "123456"),
                                    rendezvous_token("home", 99)};
  for (const auto& one : tokens) EXPECT_EQ(std::ranges::count(tokens, one), 1);
}

struct Meet : ::testing::Test {
  // The future of std::async waits in its destructor, so a test that starts this must end
  // serve_once, by a probe or by close, or it hangs there.
  auto serve_in_background() {
    return std::async(std::launch::async, [this] { return listener.serve_once(answer); });
  }

  // Members are built in this order and destroyed in reverse: the network outlasts the endpoints,
  // and the joiner is bound before the listener is offered its port.
  const transport::testing::PrivateNetwork network;
  const NetEndpoint joiner = must(NetEndpoint::bind_scoped(protocol::Identity::generate(), {}));
  const NodeAddr answer = bind_loopback().addr();
  // It would fail if it took the main endpoint's port.
  const RendezvousListener listener = must(bind_rendezvous(
      "home", 99,
      {.scope = transport::BindScope::fixed_port, .port = joiner.bound_port().value()}));
};

TEST_F(Meet, FindsAListenerOneStepEitherSideWithoutWaitingForTheOtherProbes) {
  for (const std::uint64_t step : {98, 99, 100}) {
    auto served = serve_in_background();
    // Started before the probes, with the limit of one. Two of the three identities tried have
    // nobody listening, and waiting for those to time out would use it up.
    const os::Deadline others_end = probe_limit;
    const auto met = meet_via_rendezvous(joiner, "home", step);
    if (!met) listener.close();
    EXPECT_EQ(must(met), answer);
    EXPECT_FALSE(others_end.passed());
    must(served.get());
  }
}

TEST_F(Meet, SaysWhyNobodyAnswered) {
  // The listener is bound, but no serve_once is running to answer.
  EXPECT_EQ(meet_at(joiner, listener.addr(), 100ms).error().text, timed_out);
  EXPECT_EQ(meet_at(joiner, {answer.id}, 100ms).error().text, timed_out);

  joiner.close();
  EXPECT_THAT(meet_via_rendezvous(joiner, "home", 99).error().text,
              ::testing::StartsWith("rendezvous meet: connect failed: "));
}

TEST_F(Meet, AStrangerCannotHoldTheListener) {
  const struct {
    std::string sent;
    bool finished;
    os::Duration limit;
    std::string_view error;
  } strangers[] = {
      {"", false, 50ms, timed_out},
      {"\x01", false, 50ms, timed_out},
      {"\x01", true, 200ms, timed_out},  // It never hangs up.
      {std::string(4097, 'x'), true, patience, "rendezvous meet protocol error: read probe: "},
  };
  for (const auto& [sent, finished, limit, error] : strangers) {
    const auto connection = must(joiner.connect_with_alpn(listener.addr(), meet_alpn, patience));
    const auto stream = must(connection.open_bi(patience));
    // What the stranger sends is written before serve_once starts, so one thread can play both
    // sides. The oversized probe gets a long limit, so that its error comes from the reading and
    // not from the clock.
    if (!sent.empty()) must(stream.send.write_all(sent, patience));
    if (finished) must(stream.send.finish());
    EXPECT_THAT(listener.serve_once(answer, limit).error().text, HasSubstr(error));
    EXPECT_TRUE(connection.closed(patience));
  }

  auto served = serve_in_background();
  EXPECT_EQ(meet_at(joiner, listener.addr()), answer);
  listener.close();
  // The result is not looked at, because close may cut in while serve_once is still finishing with
  // the probe.
  served.wait();
  EXPECT_EQ(listener.serve_once(answer).error(),
            (MeetError{MeetErrorKind::net,
                       "rendezvous meet: endpoint bind failed: meet endpoint closed"}));
}

TEST_F(Meet, TakesOnlyAnAddressOfBoundedSize) {
  const NetEndpoint holder = bind_loopback({meet_alpn});
  std::string longest = json::write(answer);
  // Trailing spaces keep the JSON valid, so this reply is exactly as long as the joiner accepts.
  longest.resize(4096, ' ');
  // A reply is a u32 length and then the address as JSON. The length 4097 is refused before any
  // body is read; 0 leaves no JSON to decode, and 9 promises bytes that never come.
  const std::pair<std::string, std::string_view> replies[] = {
      {text::ByteWriter().field(longest).take(), ""},
      {text::ByteWriter().u32(4097).take(), "protocol error: meet reply too large: 4097"},
      {text::ByteWriter().u32(0).take(), "protocol error: decode addr: "},
      {text::ByteWriter().u32(9).take(), "protocol error: read addr: "},
      {"", "protocol error: read len: "},
  };
  for (const auto& [reply, error] : replies) {
    auto asking = std::async(std::launch::async, [&] { return meet_at(joiner, holder.addr()); });
    const auto connection = must(holder.accept(patience));
    const auto stream = must(connection.accept_bi(patience));
    EXPECT_EQ(must(stream.recv.read_to_end(10, patience)), "\x01");
    must(stream.send.write_last(reply, patience));

    const auto met = asking.get();
    ASSERT_EQ(met.has_value(), error.empty()) << error;
    EXPECT_THAT(met ? "" : met.error().text, HasSubstr(error));
    // The joiner gives the reason "met" only after a reply it could use.
    EXPECT_EQ(connection.closed(patience).value().reason, met ? "met" : "");
  }
}

}  // namespace
}  // namespace kiv::pairing
