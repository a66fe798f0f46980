#include <algorithm>
#include <optional>
#include <thread>

#include "base/json/json.h"
#include "base/os/testing/wait_until.h"
#include "core/trust/failed_addrs.h"
#include "core/trust/roster.h"
#include "link/transport/path/udp_socket.h"
#include "link/transport/testing/connected_pair.h"
#include "service/nethost/testing/test_node.h"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;
using broker::testing::TestClient;
using os::testing::must;
using os::testing::patience;
using os::testing::wait_until;
using ::testing::AnyOf;
using testing::form_subnet;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestNode;
using transport::testing::bind_loopback;
using transport::testing::PrivateNetwork;

ipc::Frame submission(json::Value addr) {
  return ipc::Frame(ipc::net_dial_submit_kind, json::to_value(ipc::NetDialReq{std::move(addr)}));
}

// The presence event that a background dial ends in.
ipc::NetPresenceEvent outcome_of_submitting(TestNode& node, const transport::NodeAddr& addr) {
  TestClient presence = node.broker.connect();
  presence.send(ipc::NetPresenceSubscribeReq{UINT64_MAX});
  presence.sync();
  node.broker.connect().call<ipc::NetDialSubmitted>(submission(json::to_value(addr)));
  return presence.await<ipc::NetPresenceEvent>();
}

// An address that takes what it is sent, and never answers.
transport::UdpSocket silent_socket() {
  return must(transport::UdpSocket::bind(os::SocketAddr::loopback(os::IpFamily::v4),
                                         transport::UdpSocket::Port::exclusive));
}

// Two members of one subnet, each bound.
struct Members {
  explicit Members(const HostLimits& ann_limits = {}) : ann(ann_limits) {
    form_subnet("home", {ann->home(), bob->home()});
    ann.bind();
    bob.bind();
  }
  const PrivateNetwork network;
  TestNode ann;
  TestNode bob;
};

TEST(Dialing, RefusesWhatItCannotDial) {
  const PrivateNetwork network;
  TestNode node;
  auto client = node.broker.connect();
  EXPECT_EQ(client.refusal_of(ipc::NetDialReq{}),
            "net disabled: this broker was bound without a network host");
  node.bind();
  EXPECT_THAT(client.refusal_of(ipc::NetDialReq{}), StartsWith("bad net-dial addr: "));
  EXPECT_THAT(client.refusal_of(submission({})), StartsWith("bad net-dial-submit addr: "));
}

TEST(Dialing, AnOperationMakesOneConnectionThatCarriesStreams) {
  Members members;
  auto& [network, ann, bob] = members;
  auto client = ann.broker.connect();
  const ipc::NetDialReq request{bob->addr_json(), 7, ipc::Minter::pump};
  const auto first = client.call<ipc::NetDialed>(request);
  const auto again = client.call<ipc::NetDialed>(request);
  EXPECT_TRUE(first.applied_now && !again.applied_now);
  EXPECT_EQ(again.conn_id, first.conn_id);
  EXPECT_EQ(first.remote_id_hex, bob->node_id().str());
  EXPECT_EQ(first.remote_addr["id"], first.remote_id_hex);
  EXPECT_EQ(ann->connections().conn_count(), 1);

  const StreamId sent = must(ann->connections().open_stream(first.conn_id, {}));
  must(ann->streams().send_stream(sent, "hello\n", true));
  EXPECT_TRUE(wait_until([&] { return bob->streams().stream_opener(1) == "hello"; }));

  bob->close();
  ASSERT_TRUE(wait_until([&] { return ann->connections().conn_count() == 0; }));
  // Why it ended: at once, or later, after the peer had answered for a while.
  EXPECT_THAT(client.refusal_of(request),
              AnyOf(HasSubstr("and when it stops"), HasSubstr("as it does when it stops")));
}

TEST(Dialing, ADialThatMayReuseTakesTheHeldConnectionAndAnotherOnceItHasGone) {
  Members members;
  auto& [network, ann, bob] = members;
  auto client = ann.broker.connect();
  const ipc::NetDialReq fresh{.addr = bob->addr_json()};
  const ipc::NetDialReq reuse{.addr = bob->addr_json(), .reuse = true};
  const auto held = client.call<ipc::NetDialed>(fresh);
  const auto reused = client.call<ipc::NetDialed>(reuse);
  EXPECT_EQ(reused.conn_id, held.conn_id);
  EXPECT_EQ(reused.remote_id_hex, bob->node_id().str());
  EXPECT_EQ(ann->connections().conn_count(), 1);
  // The operation that it is for gets an id with it, when asked; each its own.
  EXPECT_EQ(held.minted_op, std::nullopt);
  ipc::NetDialReq with_op = reuse;
  with_op.mint_op = true;
  const auto first = client.call<ipc::NetDialed>(with_op).minted_op.value_or("");
  EXPECT_THAT(first, StartsWith(ann->node_id().str() + ":cli:"));
  EXPECT_NE(client.call<ipc::NetDialed>(with_op).minted_op, first);
  EXPECT_NE(client.call<ipc::NetDialed>(fresh).conn_id, held.conn_id);

  bob->close();
  ASSERT_TRUE(wait_until([&] { return ann->connections().conn_count() == 0; }));
  EXPECT_THAT(client.refusal_of(reuse), ::testing::Not(::testing::IsEmpty()));
}

// Held or new, the connection comes with a stream of its own when asked for one, which carries a
// request to the peer; none is opened otherwise.
TEST(Dialing, ADialOpensAStreamOnItsConnectionWhenAsked) {
  Members members;
  auto& [network, ann, bob] = members;
  auto client = ann.broker.connect();
  EXPECT_EQ(client.call<ipc::NetDialed>(ipc::NetDialReq{bob->addr_json()}).stream_id, std::nullopt);
  const ipc::NetDialReq with_stream{.addr = bob->addr_json(), .open_stream = true};
  ipc::NetDialReq reusing = with_stream;
  reusing.reuse = true;
  for (const auto& request : {with_stream, reusing}) {
    const auto dialed = client.call<ipc::NetDialed>(request);
    ASSERT_TRUE(dialed.stream_id);
    const std::string line = fmt::format("hello on {}", *dialed.stream_id);
    must(ann->streams().send_stream(*dialed.stream_id, line + "\n", true));
    EXPECT_TRUE(wait_until([&] {
      const auto listed = bob->streams().inbound_streams();
      return std::ranges::any_of(
          listed, [&](const auto& info) { return info.conn_id != 0 && info.whole == line + "\n"; });
    })) << line;
  }
}

// As when the peer's node has restarted: nothing has closed the connection, and nothing comes back.
TEST(Dialing, ADialThatMayReuseTrustsNoHeldConnectionWhosePeerIsSilent) {
  Members members({.op_bound = 2s, .held_patience = 300ms});
  auto& [network, ann, bob] = members;
  auto client = ann.broker.connect();
  const ipc::NetDialReq reuse{.addr = bob->addr_json(), .reuse = true};
  const auto held = client.call<ipc::NetDialed>(ipc::NetDialReq{.addr = bob->addr_json()});

  network.sh(
      fmt::format("nft add table inet mute; nft add chain inet mute in '{{ type filter hook input "
                  "priority 0; }}';"
                  "nft add rule inet mute in udp dport {} drop",
                  *bob->endpoint()->bound_port()));
  // What bob acknowledged before is no longer recent.
  std::this_thread::sleep_for(2 * HostLimits{}.answered_lately);
  EXPECT_THAT(client.refusal_of(reuse), StartsWith("broker QUIC op exceeded the 2s bound"));
  EXPECT_EQ(ann->connections().open_conn_to(bob->node_id()), held.conn_id);

  network.sh("nft delete table inet mute");
  EXPECT_EQ(client.call<ipc::NetDialed>(reuse).conn_id, held.conn_id);
}

TEST(Dialing, AFailureIsAnnouncedAndRememberedUntilASuccess) {
  const PrivateNetwork network;
  TestNode ann;
  TestNode bob;
  ann.bind();
  bob.bind();
  const std::string no_member = "seed-proof failed: peer is not a subnet member";
  EXPECT_EQ(ann->dial(bob.addr()).error().text, no_member);
  EXPECT_FALSE(trust::failed_addrs().is_failed(bob->addr_json()));

  const auto failure = outcome_of_submitting(ann, bob.addr());
  EXPECT_EQ(std::tie(failure.seq, failure.kind, failure.reason, failure.remote_addr),
            std::tuple(0, "dial-failed", "stage=seed-proof-recv: " + no_member, bob->addr_json()));
  EXPECT_TRUE(trust::failed_addrs().is_failed(bob->addr_json()));

  form_subnet("home", {ann->home(), bob->home()});
  EXPECT_EQ(outcome_of_submitting(ann, bob.addr()).kind, "connected");
  EXPECT_TRUE(wait_until([&] { return !trust::failed_addrs().is_failed(bob->addr_json()); }));

  const auto other_protocol = bind_loopback({transport::meet_alpn});
  EXPECT_THAT(outcome_of_submitting(ann, other_protocol.addr()).reason.value(),
              StartsWith("stage=alpn: connect failed: "));
}

TEST(Dialing, AnUnresponsivePeerCostsNoMoreThanTheBound) {
  const PrivateNetwork network;
  TestNode node({.op_bound = 1s});
  node.bind();
  const auto mute = bind_loopback();
  const Error error = node->dial(mute.addr()).error();
  EXPECT_EQ(error.kind, ErrorKind::other);
  EXPECT_THAT(error.text, StartsWith("broker QUIC op exceeded the 1s bound (peer unresponsive)"));
  EXPECT_EQ(outcome_of_submitting(node, mute.addr()).reason,
            "stage=seed-proof-recv: submit-dial exceeded the 1s bound (peer unresponsive)");
}

// As when the peer has restarted on another port, which it tells only by dialing back.
TEST(Dialing, ADialEndsWithTheConnectionThatThePeerMakesMeanwhile) {
  Members members({.op_bound = 30s});
  auto& [network, ann, bob] = members;
  // Where bob was.
  const auto silent = silent_socket();
  const transport::NodeAddr stale{.id = bob->node_id(), .addrs = {silent.local()}};

  std::optional<Result<ConnId>> dialed;
  std::jthread dialer([&] { dialed = ann->dial(stale); });
  std::this_thread::sleep_for(500ms);
  const os::Instant started = os::now();
  must(bob->dial(ann.addr()));
  dialer.join();
  EXPECT_LT(os::now() - started, 2s);
  ASSERT_TRUE(dialed && *dialed) << (dialed ? dialed->error().text : "");
  EXPECT_EQ(ann->connections().conn_count(), 1);
  EXPECT_EQ(ann->connections().conn_remote(**dialed), bob->node_id());
}

TEST(Dialing, AStaleRecordIsDialedWithTheAddressesOfThePeersRow) {
  Members members({.op_bound = 30s});
  auto& [network, ann, bob] = members;
  must(trust::RosterStore::update(ann->home(), [&](trust::RosterStore& roster) {
    roster.merge_entry({.pubkey_hex = bob->node_id().str(),
                        .subnet = "home",
                        .address = bob->addr_json(),
                        .lease_epoch = 1});
  }));
  const auto silent = silent_socket();
  const os::Instant started = os::now();
  const ConnId dialed = must(ann->dial({.id = bob->node_id(), .addrs = {silent.local()}}));
  EXPECT_LT(os::now() - started, 2s);
  EXPECT_EQ(ann->connections().conn_remote(dialed), bob->node_id());
}

TEST(Dialing, DialsBeyondTheLimitWaitTheirTurn) {
  const PrivateNetwork network;
  TestNode node({.op_bound = 1h});
  node.bind();
  const auto mute = bind_loopback();
  for (std::size_t i = 0; i <= NetHost::most_dials; ++i) node->submit_dial(mute.addr());
  std::vector<transport::Connection> held;
  while (held.size() < NetHost::most_dials) held.push_back(must(mute.accept(patience)));
  EXPECT_FALSE(mute.accept(200ms));
  EXPECT_EQ(node->active_dial_tasks(), NetHost::most_dials + 1);

  held.clear();
  must(mute.accept(patience));
  EXPECT_TRUE(wait_until([&] { return node->active_dial_tasks() == 0; }));
}

}  // namespace
}  // namespace kiv::nethost
