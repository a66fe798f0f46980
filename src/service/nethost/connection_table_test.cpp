#include "service/nethost/connection_table.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/os/clock.h"
#include "base/os/testing/wait_until.h"
#include "core/trust/node_key.h"
#include "core/trust/roster.h"
#include "link/ipc/stream_reader.h"
#include "link/transport/testing/connected_pair.h"
#include "service/nethost/testing/test_node.h"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using os::testing::patience;
using os::testing::wait_until;
using transport::Connection;

// A node whose peer the test plays by hand, over real connections that need no proof.
struct WithPeer {
  explicit WithPeer(const HostLimits& limits = {}) : node(limits) {}

  struct Link {
    ConnId id;
    Connection far;
  };

  Link link(std::set<std::string> subnets = {"home"}) {
    auto [far, near] = transport::testing::connect_ends(peer, own);
    return {node->connections().register_conn(std::move(near), std::move(subnets)), far};
  }

  // Opens a stream from the peer, and waits until the node has its first line.
  std::pair<transport::Stream, StreamId> open(const Link& link) {
    auto stream = must(link.far.open_bi(patience));
    must(stream.send.write_all("hello\n", patience));
    EXPECT_TRUE(wait_until([&] { return node->streams().stream_opener(opened + 1) == "hello"; }));
    return {std::move(stream), ++opened};
  }

  void revoke(std::string_view subnet) {
    must(trust::RosterStore::update(node->home(), [&](trust::RosterStore& roster) {
      roster.tombstone(subnet, peer.node_id_hex(), "1");
    }));
  }

  transport::testing::PrivateNetwork network;
  transport::NetEndpoint peer = transport::testing::bind_loopback();
  transport::NetEndpoint own = transport::testing::bind_loopback();
  testing::TestNode node;
  StreamId opened = 0;
};

std::string closed_for(const WithPeer::Link& link) {
  return link.far.closed(patience).value().reason;
}

TEST(ConnectionTable, AClosedConnectionTakesOnlyItsOwnStreamsAlong) {
  WithPeer net;
  auto presence = net.node.broker.connect();
  presence.send(ipc::NetPresenceSubscribeReq{});
  const auto first = net.link();
  const auto second = net.link();
  const auto [doomed, doomed_id] = net.open(first);
  const auto [spared, spared_id] = net.open(second);
  auto client = net.node.connect();
  ipc::StreamReader reader(client, doomed_id);
  EXPECT_EQ(must(reader.next()), "hello\n");

  first.far.close(0, "");
  EXPECT_EQ(must(reader.next()), std::nullopt);
  for (const auto& [kind, id] :
       {std::pair("connected", first.id), std::pair("connected", second.id),
        std::pair("disconnected", first.id)}) {
    const auto event = presence.await<ipc::NetPresenceEvent>();
    EXPECT_EQ(std::tie(event.kind, event.conn_id, event.remote_id_hex),
              std::tuple(kind, id, net.peer.node_id_hex()));
    EXPECT_EQ(event.remote_addr.is_null(), event.kind == "disconnected");
  }
  const auto listed = must(client.net_streams()).streams;
  ASSERT_EQ(listed.size(), 1);
  EXPECT_EQ(listed[0].stream_id, spared_id);
  EXPECT_EQ(net.node->connections().conn_count(), 1);
}

TEST(ConnectionTable, AWatchSeesTheFirstConnectionToItsPeerAndStatusShowsOneLineForIt) {
  WithPeer net;
  const ConnectionTable::ArrivalWatch watch(net.node->connections(), net.peer.node_id().node_id());
  const ConnectionTable::ArrivalWatch other(net.node->connections(), net.own.node_id().node_id());
  EXPECT_FALSE(watch.token().stop_requested());
  const auto first = net.link();
  const auto second = net.link();
  EXPECT_TRUE(watch.token().stop_requested());
  EXPECT_EQ(watch.arrived(), first.id);
  EXPECT_FALSE(other.token().stop_requested());
  EXPECT_EQ(other.arrived(), std::nullopt);

  EXPECT_EQ(net.node->connections().conn_count(), 2);
  const json::Array paths = net.node->connections().peer_paths_json();
  ASSERT_EQ(paths.size(), 1);
  EXPECT_EQ(paths[0]["node"], net.peer.node_id_hex());
}

TEST(ConnectionTable, AHundredMegabytesReachASubscriberIntact) {
  WithPeer net;
  const auto link = net.link();
  auto client = net.node.connect();
  const StreamId id = must(client.net_open_stream_classed(link.id, {}, {})).stream_id;
  must(client.net_stream_send(id, "send it", {}, true));
  auto far = must(link.far.accept_bi(patience));
  EXPECT_EQ(must(far.recv.read_to_end(100, patience)), "send it");

  std::string sent;
  for (int i = 0; sent.size() < 100'000'000; ++i) sent += std::string(1000 + i % 7, 'a' + i % 26);
  ipc::StreamReader reader(client, id);
  must(far.send.write_all(sent.substr(0, 1), patience));
  std::string received = must(reader.next()).value();
  const auto writer = must(os::Thread::start(
      "peer", [&] { must(far.send.write_last(std::string_view(sent).substr(1), 10 * patience)); }));
  while (const auto chunk = must(reader.next())) received += *chunk;
  EXPECT_TRUE(received == sent);
}

TEST(ConnectionTable, APeerRevokedEverywhereCanOpenNoMoreStreams) {
  WithPeer net({.review_period = 1h});
  const auto link = net.link({"home", "work"});
  net.revoke("home");
  const auto still_a_member = net.open(link);

  net.revoke("work");
  const auto refused = must(link.far.open_bi(patience));
  must(refused.send.write_all("let me in\n", patience));
  EXPECT_EQ(closed_for(link), "revoked");
  EXPECT_TRUE(wait_until([&] { return net.node->streams().stream_counts().held == 0; }));
  EXPECT_EQ(net.node->connections().open_loopback_pair().inbound, net.opened + 1);
}

TEST(ConnectionTable, ARevokedPeerLosesTheStreamsThatItHas) {
  WithPeer net({.review_period = 10ms});
  const auto link = net.link();
  const auto attachment = net.open(link);
  net.revoke("home");
  EXPECT_EQ(closed_for(link), "revoked");
}

// A peer that stops closes its connections as it drops a node that it takes for a stranger.
TEST(ConnectionTable, AStreamAskedOfAConnectionThatHasJustEndedSaysWhyItEnded) {
  const struct {
    std::uint64_t code;
    std::string_view reason;
    std::string_view said;
  } cases[] = {
      {0, "revoked", "the node closed the connection: it has revoked this node from every subnet"},
      {0, "", "as soon as it was made: it does so when it does not count this node as a member"},
      {0, "", "(after revoking it, for instance), and when it stops"},
      {0, "superseded", "the node closed the connection, as another between the two took its"},
      {7, "bye", "the connection has ended: closed by peer: bye (code 7)"},
  };
  WithPeer net;
  const auto accepted = net.link();
  accepted.far.close(0, "");
  EXPECT_TRUE(wait_until([&] { return net.node->connections().conn_count() == 0; }));
  EXPECT_EQ(net.node->connections().why_gone(accepted.id),
            "the node closed the connection without a reason, as it does when it stops");
  for (const auto& each : cases) {
    auto [near, far] = transport::testing::connect_ends(net.own, net.peer);
    const ConnId id = net.node->connections().register_conn(near, {"home"});
    far.close(each.code, each.reason);
    EXPECT_TRUE(wait_until([&] { return net.node->connections().conn_count() == 0; }));
    const auto refused = net.node->connections().open_stream(id, ipc::StreamLifetime::durable);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text, ::testing::HasSubstr(each.said));
  }
  EXPECT_EQ(net.node->connections().open_stream(999, {}).error().text, "no such conn 999");
}

// Before the tending thread has taken it away, as when a peer revokes this node as it is dialed.
TEST(ConnectionTable, AStreamAskedOfAConnectionThatHasEndedButIsStillHeldSaysWhyItEnded) {
  const struct {
    std::string_view reason;
    std::string_view said;
  } cases[] = {
      {"revoked", "the node closed the connection: it has revoked this node from every subnet"},
      {"", "the node closed the connection as soon as it was made: it does so when it does not"},
  };
  WithPeer net;
  for (const auto& each : cases) {
    for (int round = 0; round < 10; ++round) {
      auto [near, far] = transport::testing::connect_ends(net.own, net.peer);
      far.close(0, each.reason);
      ASSERT_TRUE(near.closed(patience));
      const ConnId id = net.node->connections().register_conn(near, {"home"});
      const auto refused = net.node->connections().open_stream(id, ipc::StreamLifetime::durable);
      ASSERT_FALSE(refused);
      EXPECT_THAT(refused.error().text, ::testing::StartsWith(each.said)) << "round " << round;
    }
  }
}

TEST(ConnectionTable, AStreamWhoseConnectionHasEndedSaysWhyItEnded) {
  WithPeer net;
  const auto link = net.link();
  const StreamId stream =
      must(net.node->connections().open_stream(link.id, ipc::StreamLifetime::durable));
  link.far.close(0, "revoked");
  ASSERT_TRUE(wait_until([&] { return net.node->connections().conn_count() == 0; }));
  const std::string said = fmt::format(
      "no such stream {}: the node closed the connection: it has revoked this node from every "
      "subnet that they share",
      stream);
  EXPECT_EQ(net.node->streams().send_stream(stream, "hello\n", false).error().text, said);
  EXPECT_EQ(net.node->streams().stream_opener(stream).error().text, said);
}

TEST(ConnectionTable, ASupersededConnectionIsClosedOnceUnused) {
  WithPeer net({.superseded_grace = 100ms, .review_period = 10ms});
  const auto asking = net.link();
  const auto [request, request_id] = net.open(asking);
  must(request.send.finish());
  const auto idle = net.link();
  const auto newest = net.link();

  EXPECT_EQ(closed_for(idle), "superseded");
  must(net.node->streams().send_stream(request_id, "the answer", true));
  EXPECT_EQ(must(request.recv.read_to_end(100, patience)), "the answer");
  EXPECT_EQ(closed_for(asking), "superseded");
  EXPECT_EQ(newest.far.closed(300ms), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return net.node->connections().conn_count() == 1; }));
  EXPECT_EQ(net.node->connections().why_gone(idle.id),
            "this node closed the connection, as another between the two took its place");
}

// Two nodes that dial each other at once may each register the two connections in either order.
// Both ends count the same one, so that neither closes the one that the other goes on using. A
// later dial, as a node that has restarted makes, counts at both ends whichever end made it.
TEST(ConnectionTable, NodesThatDialedEachOtherAtOnceCountTheSameConnection) {
  const transport::testing::PrivateNetwork network;
  const HostLimits limits{.superseded_grace = 100ms, .crossed_dials = 500ms, .review_period = 10ms};
  testing::TestNode alpha(limits);
  testing::TestNode beta(limits);
  const auto endpoint_of = [](const testing::TestNode& node) {
    return transport::testing::bind_loopback(
        {transport::net_alpn}, must(trust::load_or_create_node_key(node.broker.home)));
  };
  const transport::NetEndpoint alpha_end = endpoint_of(alpha);
  const transport::NetEndpoint beta_end = endpoint_of(beta);
  const auto by_alpha = transport::testing::connect_ends(alpha_end, beta_end);
  const auto by_beta = transport::testing::connect_ends(beta_end, alpha_end);
  // Each registers first the one that it dialed.
  ConnectionTable& at_alpha = alpha->connections();
  ConnectionTable& at_beta = beta->connections();
  const ConnId alpha_dialed = at_alpha.register_conn(by_alpha.dialed, {"home"});
  const ConnId alpha_accepted = at_alpha.register_conn(by_beta.accepted, {"home"});
  const ConnId beta_dialed = at_beta.register_conn(by_beta.dialed, {"home"});
  const ConnId beta_accepted = at_beta.register_conn(by_alpha.accepted, {"home"});

  const bool alpha_is_lower = alpha->node_id() < beta->node_id();
  EXPECT_EQ(at_alpha.open_conn_to(beta->node_id()), alpha_is_lower ? alpha_dialed : alpha_accepted);
  EXPECT_EQ(at_beta.open_conn_to(alpha->node_id()), alpha_is_lower ? beta_accepted : beta_dialed);
  // Unused, the other goes at both ends, and the one that counts stays.
  const auto& kept = alpha_is_lower ? by_alpha : by_beta;
  const auto& dropped = alpha_is_lower ? by_beta : by_alpha;
  EXPECT_TRUE(dropped.dialed.closed(patience));
  EXPECT_TRUE(dropped.accepted.closed(patience));
  EXPECT_EQ(kept.dialed.closed(300ms), std::nullopt);
  EXPECT_EQ(kept.accepted.closed(0s), std::nullopt);

  // The node with the higher key dials again, well after: its new connection counts at both ends.
  os::sleep_for(limits.crossed_dials);
  const auto& [higher, lower] = alpha_is_lower ? std::tie(beta, alpha) : std::tie(alpha, beta);
  const auto redialed = transport::testing::connect_ends(alpha_is_lower ? beta_end : alpha_end,
                                                         alpha_is_lower ? alpha_end : beta_end);
  const ConnId higher_dialed = higher->connections().register_conn(redialed.dialed, {"home"});
  const ConnId lower_accepted = lower->connections().register_conn(redialed.accepted, {"home"});
  EXPECT_EQ(higher->connections().open_conn_to(lower->node_id()), higher_dialed);
  EXPECT_EQ(lower->connections().open_conn_to(higher->node_id()), lower_accepted);
  EXPECT_TRUE(kept.dialed.closed(patience));
  EXPECT_EQ(redialed.dialed.closed(300ms), std::nullopt);
}

protocol::Identity identity_below(const NodeId& other) {
  while (true) {
    auto identity = protocol::Identity::generate();
    if (identity.node_id() < other) return identity;
  }
}

// Nothing more passes between the endpoint and the node, either way, and nothing tells either.
void cut_off(const WithPeer& net, const transport::NetEndpoint& endpoint) {
  net.network.sh(fmt::format(
      "nft add table inet wall; nft add chain inet wall cut '{{ type filter hook input priority "
      "filter; }}'; nft add rule inet wall cut udp sport {0} drop; nft add rule inet wall cut udp "
      "dport {0} drop",
      endpoint.bound_port().value()));
}

// A peer whose path is lost, as when its relay server restarts, is dialed again at once, sooner
// than two crossed dials are told from a later one: the connection that it leaves unanswered
// counts no longer, though the rule for crossed dials would have kept it.
TEST(ConnectionTable, AConnectionThatThePeerLeavesUnansweredDoesNotCountOverANewOne) {
  WithPeer net({.crossed_dials = 1min});
  const protocol::Identity identity = identity_below(net.node->node_id());
  const transport::NetEndpoint lost_path =
      transport::testing::bind_loopback({transport::net_alpn}, identity);
  const transport::NetEndpoint peer =
      transport::testing::bind_loopback({transport::net_alpn}, identity);
  const auto lost = transport::testing::connect_ends(lost_path, net.own);
  ConnectionTable& table = net.node->connections();
  table.register_conn(lost.accepted, {"home"});

  cut_off(net, lost_path);
  const transport::Stream stream = must(lost.accepted.open_bi(patience));
  must(stream.send.write_all("unanswered", patience));
  ASSERT_TRUE(wait_until([&] { return lost.accepted.unanswered_for().has_value(); }));

  const auto redialed = transport::testing::connect_ends(net.own, peer);
  const ConnId fresh = table.register_conn(redialed.dialed, {"home"});
  EXPECT_EQ(table.open_conn_to(peer.node_id().node_id()), fresh);
  EXPECT_EQ(table.answering_conn_to(peer.node_id().node_id()), fresh);
}

// Two connections to one peer, dialed at once from either end, the first of which counts; then that
// one is left unanswered until the second has come to count.
struct CrossedDials {
  CrossedDials()
      : first_path(transport::testing::bind_loopback({transport::net_alpn}, identity)),
        second_path(transport::testing::bind_loopback({transport::net_alpn}, identity)),
        first(transport::testing::connect_ends(first_path, net.own)),
        second(transport::testing::connect_ends(net.own, second_path)),
        counted(table.register_conn(first.accepted, {"home"})),
        crossed(table.register_conn(second.dialed, {"home"})) {
    EXPECT_EQ(table.open_conn_to(identity.node_id()), counted);
  }

  void leave_first_unanswered(os::Duration span) {
    cut_off(net, first_path);
    stream = must(first.accepted.open_bi(patience));
    must(stream->send.write_all("unanswered", patience));
    ASSERT_TRUE(wait_until([&] { return first.accepted.unanswered_for() >= span; }));
    EXPECT_EQ(table.open_conn_to(identity.node_id()), crossed);
  }

  // What status shows of the peer's path.
  std::optional<std::uint64_t> unanswered_ms() const {
    const json::Array paths = table.peer_paths_json(os::Deadline(100ms));
    EXPECT_EQ(paths.size(), 1U);
    return paths.at(0)["unanswered_ms"].as_u64();
  }

  WithPeer net{{.crossed_dials = 1min}};
  ConnectionTable& table = net.node->connections();
  const protocol::Identity identity = identity_below(net.node->node_id());
  const transport::NetEndpoint first_path;
  const transport::NetEndpoint second_path;
  const transport::testing::Ends first;
  const transport::testing::Ends second;
  const ConnId counted;
  const ConnId crossed;
  std::optional<transport::Stream> stream;
};

// In an outage the connection that counts goes unanswered first, and gives way to the other, on
// which nothing had been sent: the peer's silence that status shows goes on from the first.
TEST(ConnectionTable, ThePeersSilenceGoesOnWhereAnotherOfItsConnectionsComesToCount) {
  CrossedDials dials;
  cut_off(dials.net, dials.second_path);
  dials.leave_first_unanswered(1500ms);
  EXPECT_GE(dials.unanswered_ms().value_or(0), 1500U);
}

// Where the peer answered on the other connection meanwhile, its silence counts from that answer.
TEST(ConnectionTable, ThePeersSilenceCountsFromItsLastAnswerOnAnyConnection) {
  CrossedDials dials;
  dials.leave_first_unanswered(1500ms);
  EXPECT_EQ(dials.unanswered_ms(), std::nullopt);
  const os::Instant heard = os::now();
  cut_off(dials.net, dials.second_path);
  const std::uint64_t shown = dials.unanswered_ms().value_or(0);
  EXPECT_GE(shown, 100U);
  EXPECT_LE(shown, os::to_ms(os::now() - heard));
}

// Once the peer has answered on the connection that counts, what it had left unanswered on the
// other before is no part of its silence: that one was cut off, and the peer carried on.
TEST(ConnectionTable, WhatThePeerLeftUnansweredBeforeItsLastAnswerIsNoPartOfItsSilence) {
  CrossedDials dials;
  dials.leave_first_unanswered(1500ms);
  EXPECT_EQ(dials.unanswered_ms(), std::nullopt);
  os::sleep_for(1s);  // The pair sends nothing.
  const os::Instant cut = os::now();
  cut_off(dials.net, dials.second_path);
  const std::uint64_t shown = dials.unanswered_ms().value_or(0);
  EXPECT_GE(shown, 100U);
  EXPECT_LE(shown, os::to_ms(os::now() - cut));
}

// A peer whose connection an outage outlasts, on a connection that times out sooner than the
// daemon's do.
struct LostPeer {
  LostPeer() {
    must(trust::RosterStore::update(net.node->home(), [&](trust::RosterStore& roster) {
      roster.members.push_back({.pubkey_hex = identity.node_id().str(), .subnet = "home"});
    }));
    lost = transport::testing::connect_ends(peer_end, net.own);
    conn = table.register_conn(lost->accepted, {"home"});
  }

  // Status finds it silent, and then the connection times out.
  void lose() {
    cut_off(net, peer_end);
    asked = os::now();
    const json::Array paths = table.peer_paths_json(os::Deadline(100ms));
    ASSERT_TRUE(paths.at(0)["unanswered_ms"].as_u64());
    ASSERT_EQ(lost->accepted.closed(patience).value().cause, transport::Closure::Cause::timed_out);
    ASSERT_TRUE(wait_until([&] { return table.conn_count() == 0; }));
  }

  // What status shows of the peer now.
  json::Value shown() const {
    const json::Array paths = table.peer_paths_json(os::Deadline(100ms));
    return paths.empty() ? json::Value() : paths.at(0);
  }

  WithPeer net{{.review_period = 100ms}};
  ConnectionTable& table = net.node->connections();
  const protocol::Identity identity = protocol::Identity::generate();
  const transport::NetEndpoint peer_end = must(transport::NetEndpoint::bind_scoped(
      identity, {.alpns = {transport::net_alpn},
                 .scope = transport::BindScope::loopback,
                 .disable_mdns = true,
                 .config = {.keep_alive = 500ms, .idle_timeout = 2s}}));
  std::optional<transport::testing::Ends> lost;
  ConnId conn = 0;
  os::Instant asked;
};

TEST(ConnectionTable, APeerWhoseConnectionTimesOutInSilenceStaysShownSilentFromTheStart) {
  LostPeer peer;
  peer.lose();
  const json::Value shown = peer.shown();
  EXPECT_EQ(shown["node"], peer.identity.node_id().str());
  EXPECT_EQ(shown["connected"], json::Value(false));
  EXPECT_EQ(shown["addr"]["id"], peer.identity.node_id().str());
  const std::uint64_t since_asked = os::to_ms(os::now() - peer.asked);
  EXPECT_LE(shown["unanswered_ms"].as_u64().value_or(0), since_asked);
  EXPECT_GE(shown["unanswered_ms"].as_u64().value_or(0), since_asked - 300);
  // A move of this node's relay dials it anew.
  const auto addrs = peer.table.peer_addrs();
  ASSERT_EQ(addrs.size(), 1U);
  EXPECT_EQ(addrs[0].id, peer.identity.node_id());
}

TEST(ConnectionTable, APeerKeptSilentIsShownConnectedOnceItConnectsAgain) {
  LostPeer peer;
  peer.lose();
  const transport::NetEndpoint again =
      transport::testing::bind_loopback({transport::net_alpn}, peer.identity);
  const auto ends = transport::testing::connect_ends(again, peer.net.own);
  peer.table.register_conn(ends.accepted, {"home"});
  const json::Value shown = peer.shown();
  EXPECT_EQ(shown["connected"], json::Value());
  EXPECT_EQ(shown["unanswered_ms"], json::Value());
  EXPECT_EQ(peer.table.peer_paths_json().size(), 1U);
}

TEST(ConnectionTable, APeerKeptSilentGoesOnceItIsNoLongerAMember) {
  using Change = std::function<void(trust::RosterStore&, const std::string&)>;
  const std::vector<std::pair<std::string_view, Change>> cases = {
      {"revoked", [](trust::RosterStore& roster,
                     const std::string& node) { roster.tombstone("home", node, "1"); }},
      // As when this node leaves the subnet, which drops its rows and tombstones alike.
      {"left", [](trust::RosterStore& roster, const std::string&) { roster.members.clear(); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    LostPeer peer;
    peer.lose();
    must(trust::RosterStore::update(peer.net.node->home(), [&](trust::RosterStore& roster) {
      change(roster, peer.identity.node_id().str());
    }));
    EXPECT_TRUE(wait_until([&] { return peer.table.peer_paths_json().empty(); }));
    EXPECT_TRUE(peer.table.peer_addrs().empty());
    EXPECT_TRUE(peer.table.lost_peer_addrs().empty());
  }
}

// A connection that the peer has left unanswered for a whole window cannot be asked at all: the
// daemon hears so at once, and its log says why it dials anew rather than that it waited.
TEST(ConnectionTable, SaysWhyAConnectionThatCannotBeAskedIsPassedOver) {
  WithPeer net;
  const transport::NetEndpoint lost_path =
      transport::testing::bind_loopback({transport::net_alpn}, protocol::Identity::generate());
  const auto lost = transport::testing::connect_ends(lost_path, net.own);
  ConnectionTable& table = net.node->connections();
  table.register_conn(lost.accepted, {"home"});
  cut_off(net, lost_path);
  const transport::Stream stream = must(lost.accepted.open_bi(patience));
  std::ignore = stream.send.write_all(std::string(200'000, 'x'), 200ms);
  ASSERT_TRUE(wait_until([&] { return lost.accepted.unanswered_for().has_value(); }));

  ::testing::internal::CaptureStderr();
  const os::Instant asked = os::now();
  EXPECT_EQ(table.answering_conn_to(lost_path.node_id().node_id()), std::nullopt);
  EXPECT_LT(os::now() - asked, 500ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "cannot be asked: the peer has left it unanswered for [0-9]+s\n"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("did not answer within")));
}

}  // namespace
}  // namespace kiv::nethost
