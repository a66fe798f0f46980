// What a command settles before it asks the daemon: the node, and the operation's id.
#include <future>
#include <stdexcept>
#include <string>

#include "base/os/atomic_write.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/peer/snapshots.h"
#include "core/peer/testing/rows.h"
#include "core/trust/contacts.h"
#include "core/trust/knock_store.h"
#include "core/trust/node_key.h"
#include "core/trust/roster.h"
#include "core/trust/testing/subnets.h"
#include "core/trust/visibility.h"
#include "link/ipc/net_messages.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/testing/fake_broker.h"
#include "service/remote/dial.h"
#include "service/remote/evidence.h"
#include "service/remote/resolve.h"
#include "service/remote/wan_send.h"

namespace kiv::remote {
namespace {

using namespace protocol::testing;
using os::testing::must;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Kind = Evidence::Kind;

TEST(ResolveOwner, NamesTheOwnerOrSaysHowToChoose) {
  const home::testing::TestHome home;
  peer::SubnetRegistry registry;
  const auto add = [&](const PerchName& id, const NodeId& node, const char* label) {
    registry.merge_instance(id,
                            {.node = node, .status = peer::Status::active, .node_label = label});
  };
  add("bob"_id, node_id('a'), "desk");
  // These two labels differ in case alone, so neither can serve as a qualifier and both nodes must
  // be shown by key.
  add("bob"_id, node_id('b'), "twin");
  add("bob"_id, node_id('c'), "TWIN");
  add("ann"_id, node_id('d'), "red\x1b[m");
  // The name is held by node a and, below, by this node, which lets the cases tell a bare name
  // from a qualified one.
  add("me"_id, node_id('a'), "desk");
  const NodeId here = *trust::own_node_hex(home);
  add("me"_id, here, "here");
  must(peer::save_registry_snapshot(home, "lab"_subnet, registry));
  // This node's key is new each run: the other node's digits that name it alone, "aa" but where
  // this one's begin so too.
  std::string other = "aa";
  while (here.str().starts_with(other)) other += 'a';
  // If this node's key began with "aab", the loop would have stopped at "aaa", which node a's key
  // still matches.
  const std::string me_there = "me@" + other;

  const std::pair<std::string_view, std::string> cases[] = {
      {"bob", "several nodes hold 'bob' — pick one: bob@desk, bob@bbbbbbbb, bob@cccccccc"},
      {"lab:bob@twin", "'@twin' matches several nodes — pick one: bob@bbbbbbbb, bob@cccccccc"},
      {"bob@DESK", "desk"},
      {"ann", R"(red\u{1b}[m)"},
      {"me", "me is on this node"},
      {me_there, "desk"},
      {"home:ann", "no node in view"},
      {"../ann", "bad address: "},
  };
  for (const auto& [target, expected] : cases) {
    // Success is judged by the label and failure by the text, each by its beginning, so the
    // parser's own words after "bad address: " are left open.
    const OwnerResult owner = resolve_owner(home, target);
    EXPECT_THAT(owner ? owner->label : owner.error().text, StartsWith(expected)) << target;
  }
  // Node a has rows for both bob and me, yet is listed once.
  EXPECT_THAT(resolve_short_node(other, registry), ElementsAre(node_id('a')));
}

TEST(NamesThisNode, AfterItsAtOrInASubnetOfOursThatIsShownAnEndpointWithAPerchHere) {
  const home::testing::TestHome home;
  trust::testing::hold_subnet(home, "lab");
  trust::testing::hold_subnet(home, "quiet");
  // back() is "quiet" because it was held last; swapping the two calls above would hide new
  // endpoints in "lab" instead.
  must(trust::SubnetStore::update(
      home, [](trust::SubnetStore& store) { store.subnets.back().hide_new_endpoints = true; }));
  // An override of true hides eve in lab, although she has a perch here.
  must(trust::VisibilityStore::update(
      home, [](trust::VisibilityStore& store) { store.overrides["eve"]["lab"] = true; }));
  home.make_perch("bob");
  home.make_perch("eve");
  // Eight digits of the key are enough to name this node after "@".
  const std::string own = trust::own_node_hex(home)->str().substr(0, 8);

  // carol has no perch, so she counts where this node is named but not as "lab:carol". "other" is
  // not held here, which fails even with this node's own digits. bob is shown in lab and hidden in
  // quiet, where no override speaks for him.
  const std::pair<std::string, bool> cases[] = {
      {"bob", false},           {"lab:bob", true},
      {"lab:bob@" + own, true}, {"carol@" + own, true},
      {"lab:carol", false},     {"lab:bob@" + std::string(8, 'a'), false},
      {"other:bob", false},     {"other:bob@" + own, false},
      {"lab:eve", false},       {"quiet:bob", false},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(names_this_node(home, must(protocol::Address::parse(target))), expected) << target;
  }
}

TEST(Evidence, TheStrongestIsKeptWithAnyNodeThatIsKnown) {
  const home::testing::TestHome home;
  // 14 days of 86,400,000 ms each.
  constexpr std::uint64_t fortnight = 1'209'600'000;
  // The clock below stands at fortnight + 1000. "old", at 999, is one millisecond past the
  // fortnight and drops out; the contacts at 1000 are exactly 14 days old and stay.
  for (const auto& [id, at] : {std::pair("old", 999U), {"bob", 1000U}, {"ann", 1000U}}) {
    trust::note_contact(home, trust::ContactDirection::outbound, id, "n1", at);
  }
  auto knocks = must(trust::KnockStore::lock(home));
  // This knock names no node. It still outranks bob's traffic as the kind kept, and n1 is taken
  // over from that weaker row.
  knocks->upsert({.id = "k1", .target = "bob", .outbound = true});
  knocks->upsert({.id = "k2", .target = "cat", .outbound = true, .target_node = "n2"});
  // Not marked as outbound, so it is no evidence of where "me" lives and is missing from the
  // expected list.
  knocks->upsert({.id = "k3", .target = "me"});
  must(knocks.save());

  EXPECT_THAT(gather_unlisted(home, {}, peer::Exclusions::load(home), fortnight + 1000),
              ElementsAre(Evidence{"ann", Kind::traffic, "outbound traffic 14d ago", "n1"},
                          Evidence{"bob", Kind::knock, "we knocked them; not answered yet", "n1"},
                          Evidence{"cat", Kind::knock,
                                   "we knocked them; no answer has reached this node", "n2"}));
}

TEST(Evidence, NeverLeadsAMessageToAnotherNodeThanItsAddressNames) {
  const home::testing::TestHome home;
  // No registry snapshot is saved here, so this contact with node a is the one trace of bob that
  // could mislead a send.
  trust::note_contact(home, trust::ContactDirection::inbound, "bob", node_id('a'), os::now_ms());
  // Nor to a node outside the subnet that it names, of which our own records know nothing.
  for (const char* address : {"bob@bb", "lab:bob"}) {
    EXPECT_EQ(wan_send(home, must(protocol::Address::parse(address)), {}).outcome.fate,
              mail::Fate::unknown)
        << address;
  }
}

// Until the dial has opened a stream, the owner has nothing of the message; after that, whether it
// has the message is not known.
TEST(WanSend, SaysWhetherTheOwnerCanHaveTheMessage) {
  const home::testing::TestHome home;
  const home::testing::TestHome other;
  // A second home supplies a real key for the peer, whereas dan is recorded below with text that
  // is no key at all.
  const std::string beta = trust::own_node_hex(other)->str();
  trust::note_contact(home, trust::ContactDirection::outbound, "carol", beta, os::now_ms());
  trust::note_contact(home, trust::ContactDirection::outbound, "dan", "not-a-key", os::now_ms());
  // The label makes the messages below say "beta" and not the start of a key.
  must(trust::RosterStore::update(home, [&](trust::RosterStore& roster) {
    roster.members.push_back({.pubkey_hex = beta, .subnet = "lab", .label = "beta"});
  }));

  ipc::testing::FakeBroker broker(ipc::broker_socket_name(home));
  // A dial that goes unanswered, and what the daemon says of this node's relay servers then.
  const auto unanswered = [&](std::vector<ipc::RelayReport> relays) {
    // The client connects twice: once for the dial, which ends in the error, and once to ask for
    // the state of the relays.
    broker.accept();
    broker.receive();
    broker.send(ipc::ErrorEvent{"broker QUIC op exceeded the 10s bound (peer unresponsive)"});
    broker.accept();
    if (!broker.receive().is<ipc::NetStatusReq>())
      throw std::runtime_error("no question of relays");
    broker.send(ipc::NetStatusReply{.enabled = true, .relays = std::move(relays)});
  };
  // A report with an allocation and no doubt counts as working, one with a failure and no
  // allocation as lost, and one with both an allocation and a doubt as neither.
  const ipc::RelayReport in_use{.server = "turn:192.0.2.1:3478",
                                .allocation = "turn:192.0.2.1:50000"};
  const ipc::RelayReport lost{.server = "turn:192.0.2.1:3478",
                              .failure = "the server did not answer"};
  const ipc::RelayReport doubted{.server = "turn:192.0.2.1:3478",
                                 .allocation = "turn:192.0.2.1:50000",
                                 .doubt = "the server did not answer a refresh"};
  // A part played out of turn ends it, and no send is made after it.
  const auto script = [&] {
    // The steps match the sends below in order. The first three must give the plain text: no relay
    // at all, one that works, and a lost one beside one that works.
    unanswered({});
    unanswered({in_use});
    unanswered({lost, in_use});
    unanswered({lost});
    unanswered({doubted});
    // Here the dial succeeds, and the broker hangs up after two more messages without giving a
    // fate, so the sender cannot tell whether its message arrived.
    broker.accept();
    broker.receive();
    broker.send(ipc::NetDialed{.conn_id = 1, .remote_id_hex = beta, .stream_id = 3});
    broker.receive();
    broker.receive();
    broker.hang_up();
  };
  // The broker's part runs on its own thread because its calls wait for the client, which runs in
  // this one.
  auto played = std::async(std::launch::async, [&] {
    try {
      script();
    } catch (...) {
      // Hanging up first keeps a send in progress from waiting on a script that has ended. The
      // exception stays in the future until get().
      broker.hang_up();
      throw;
    }
  });
  // What never left is unreached; what may have, broken off.
  const auto send = [&](const char* to, mail::Fate fate = mail::Fate::unreached) -> std::string {
    using std::future_status::ready;
    // A finished script leaves nobody to answer, so the placeholder is returned and fails the
    // caller's comparison at once. After get() the future is no longer valid, which lets the send
    // to dan through.
    if (played.valid() && played.wait_for(std::chrono::seconds(0)) == ready) return "(not sent)";
    const WanSendOutcome sent = wan_send(home, must(protocol::Address::parse(to)), {.body = "hi"});
    EXPECT_EQ(sent.outcome.fate, fate) << sent.outcome.detail;
    return sent.outcome.detail;
  };
  const std::string far_silent =
      "beta did not answer (nothing was sent). Check that kiv runs there and that this machine "
      "can reach it: `kiv node status` on each shows its peers.";
  // Only where no relay server of this node's holds an allocation is that said first.
  for (int holds = 0; holds < 3; ++holds) EXPECT_EQ(send("carol"), far_silent);
  // The fourth step: the sole relay is lost, so its server and the reason come before the usual
  // advice.
  EXPECT_EQ(send("carol"),
            "this node has no allocation on its relay server turn:192.0.2.1:3478 (the server did "
            "not answer), so a node that reaches it only through the relay cannot answer. " +
                far_silent);
  // The fifth step: an allocation exists, but its refresh went unanswered, so the text speaks of
  // doubt and not of a missing allocation.
  EXPECT_EQ(send("carol"),
            "this node's allocation on its relay server turn:192.0.2.1:3478 is in doubt (the "
            "server did not answer a refresh), so a node that reaches it only through the relay "
            "cannot answer. " +
                far_silent);
  EXPECT_EQ(send("carol", mail::Fate::broken_off),
            "this node's daemon closed the connection before beta answered; whether it has the "
            "message is not known");
  // Rethrows what the script threw, and so reports a part played out of turn.
  played.get();
  // Sent after the script is over: text that is no key must fail without any answer from the
  // daemon.
  EXPECT_EQ(send("dan"), "no dialable address for not-a-key (nothing was sent)");
}

TEST(OpIds, CountOnAndNeverStartOver) {
  const home::testing::TestHome home;
  EXPECT_EQ(must(issue_op_id(home)).text, trust::own_node_hex(home)->str() + ":cli:1");
  const Path counter = home.identity_dir() / "cli-ops.json";
  // The file holds the last number issued, so 41 leads to 42.
  must(os::atomic_write(counter, "41\n"));
  EXPECT_EQ(must(issue_op_id(home)).number, 42U);

  // Receivers remember every id they took, so a damaged counter goes on from the clock.
  const std::uint64_t before = os::now_ms();
  must(os::atomic_write(counter, "garbage"));
  // Run in a child so that what it writes to standard error can be captured and compared below.
  const auto run = os::testing::run_forked([&] {
    const std::uint64_t number = must(issue_op_id(home)).number;
    // Being above the time in milliseconds, the new number lies far beyond the 42 issued before
    // the damage.
    EXPECT_GT(number, before);
    // The second id follows on by one, which shows that the first call replaced the damaged
    // contents with a number that can be read.
    EXPECT_EQ(must(issue_op_id(home)).number, number + 1);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err,
              StartsWith(fmt::format(
                  "EPOCH_DEGRADE:{}: unparsable contents — counter goes on from ", counter)));
}

}  // namespace
}  // namespace kiv::remote
