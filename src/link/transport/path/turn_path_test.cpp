#include "link/transport/path/turn_path.h"

#include <sys/resource.h>

#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "link/transport/endpoint.h"
#include "link/transport/path/host_port.h"
#include "link/transport/path/stun.h"
#include "link/transport/path/udp_socket.h"
#include "link/transport/testing/private_network.h"
#include "link/transport/testing/turn_server.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using os::SocketAddr;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::patience;
using protocol::Identity;
using ::testing::HasSubstr;

RelayUrl relay_url(const NetEndpoint& endpoint) {
  for (const TransportAddr& addr : endpoint.addr().addrs) {
    if (const auto* url = std::get_if<RelayUrl>(&addr)) return *url;
  }
  ADD_FAILURE() << "no relay address";
  return {};
}

constexpr std::string_view being_asked = "the server is being asked for one";

NetEndpoint bind_at_once(const transport::TurnServer& server, bool punch = false,
                         TransportConfig config = kiv_transport_config()) {
  return must(NetEndpoint::bind_scoped(Identity::generate(), {.alpns = {net_alpn},
                                                              .relay = RelayChoice::turn({server}),
                                                              .scope = BindScope::loopback,
                                                              .disable_mdns = true,
                                                              .disable_punching = !punch,
                                                              .config = config}));
}

// Once the server that it names by its address has answered the first request, or not.
NetEndpoint bind_relayed(const transport::TurnServer& server, bool punch = false,
                         TransportConfig config = kiv_transport_config()) {
  NetEndpoint endpoint = bind_at_once(server, punch, config);
  EXPECT_TRUE(os::testing::wait_until(
      [&] { return endpoint.relay_states()[0].failure != being_asked; }, patience));
  return endpoint;
}

// The connection that `from` dials to the direct address of `to`, and the one that `to` accepts.
std::pair<Connection, Connection> dial_direct(const NetEndpoint& from, const NetEndpoint& to) {
  const NodeAddr addr{to.node_id().node_id(),
                      {must(SocketAddr::parse(fmt::format("127.0.0.1:{}", *to.bound_port())))}};
  Connection dialed = must(from.connect(addr, patience));
  return {std::move(dialed), must(to.accept(patience))};
}

// One stream from `from`, read to its end at `to`.
std::string send_over(const Connection& from, const Connection& to, const std::string& text,
                      os::Deadline deadline) {
  const Stream sent = must(from.open_bi(deadline));
  must(sent.send.write_all(text, deadline));
  must(sent.send.finish());
  return must(must(to.accept_bi(deadline)).recv.read_to_end(100, deadline));
}

void cut_direct_path(const testing::PrivateNetwork& network, const NetEndpoint& one,
                     const NetEndpoint& other) {
  network.sh(fmt::format(
      "nft add table inet wall; nft add chain inet wall cut '{{ type filter hook output priority "
      "filter; }}'; nft add rule inet wall cut udp sport {0} udp dport {1} drop; nft add rule inet "
      "wall cut udp sport {1} udp dport {0} drop",
      *one.bound_port(), *other.bound_port()));
}

os::Duration cpu_time() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const auto in = [](const timeval& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
  };
  return in(used.ru_utime) + in(used.ru_stime);
}

TEST(TurnPath, PeersThatKnowOnlyTheirRelayedAddressesTalkThroughTheServer) {
  const testing::PrivateNetwork network;
  const testing::TurnServer server;
  const NetEndpoint dialer = bind_relayed(server.account());
  const NetEndpoint acceptor = bind_relayed(server.account());
  const RelayUrl dialer_url = relay_url(dialer);
  const RelayUrl acceptor_url = relay_url(acceptor);
  EXPECT_THAT(acceptor_url.text, ::testing::StartsWith("turn:127.0.0.1:"));

  // No direct address in the record: the relay is the only way.
  const NodeAddr record{acceptor.node_id().node_id(), {acceptor_url}};
  const Connection dialed = must(dialer.connect(record, patience));
  const Connection accepted = must(acceptor.accept(patience));
  EXPECT_EQ(conn_remote_addr(dialed), record);
  EXPECT_EQ(conn_remote_addr(accepted).addrs, std::set<TransportAddr>{dialer_url});

  // Far more than the flow windows, both ways, read as it is written: the relay carries long
  // bursts.
  std::string block(20'000'000, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 4096);
  const os::Deadline deadline(30s);
  const Stream stream = must(dialed.open_bi(patience));
  std::thread echo([&] {
    const Stream answer = must(accepted.accept_bi(deadline));
    const std::string got = must(answer.recv.read_to_end(SIZE_MAX, deadline));
    EXPECT_EQ(got.size(), block.size());
    must(answer.send.write_all(got, deadline));
    must(answer.send.finish());
  });
  std::string back;
  std::thread reader([&] { back = must(stream.recv.read_to_end(SIZE_MAX, deadline)); });
  must(stream.send.write_all(block, deadline));
  must(stream.send.finish());
  echo.join();
  reader.join();
  EXPECT_TRUE(back == block) << back.size() << " of " << block.size() << " bytes came back";
}

// With no router between them, the peers' first probes get through.
TEST(TurnPath, ARelayedConnectionMovesToTheDirectPathThatAPunchOpensAndLosesNothing) {
  const testing::PrivateNetwork network;
  const testing::TurnServer server;
  const NetEndpoint dialer = bind_relayed(server.account(), true);
  const NetEndpoint acceptor = bind_relayed(server.account(), true);
  const NodeAddr record{acceptor.node_id().node_id(), {relay_url(acceptor)}};
  const Connection dialed = must(dialer.connect(record, patience));
  const Connection accepted = must(acceptor.accept(patience));

  // Written while the connection moves.
  const std::string block(8'000'000, 'p');
  const os::Deadline deadline(30s);
  const Stream stream = must(dialed.open_bi(patience));
  std::string got;
  std::thread reader([&] {
    const Stream arrived = must(accepted.accept_bi(deadline));
    got = must(arrived.recv.read_to_end(SIZE_MAX, deadline));
  });
  must(stream.send.write_all(block, deadline));
  must(stream.send.finish());
  reader.join();
  EXPECT_TRUE(got == block) << got.size() << " of " << block.size() << " bytes arrived";

  const auto direct = [](const Connection& connection, const NetEndpoint& peer) {
    const auto addrs = conn_remote_addr(connection).addrs;
    return addrs.size() == 1 && std::holds_alternative<SocketAddr>(*addrs.begin()) &&
           std::get<SocketAddr>(*addrs.begin()).port() == peer.bound_port();
  };
  EXPECT_TRUE(os::testing::wait_until([&] { return direct(dialed, acceptor); }));
  EXPECT_TRUE(os::testing::wait_until([&] { return direct(accepted, dialer); }));
}

// Two relayed endpoints that reach each other directly too, with no keep-alive within a test's
// time, so that only a connection's own traffic can move it.
class DirectAndRelayed : public ::testing::Test {
 protected:
  static TransportConfig patient_config() {
    TransportConfig config = kiv_transport_config();
    config.keep_alive = 60s;
    config.idle_timeout = 120s;
    return config;
  }

  const testing::PrivateNetwork network;
  const testing::TurnServer server;
  const NetEndpoint one = bind_relayed(server.account(), false, patient_config());
  const NetEndpoint other = bind_relayed(server.account(), false, patient_config());
};

// Two nodes that dial each other at once hold two connections, and each may carry its traffic on
// the one that the other dialed, where only the other can move. Neither keep-alive comes within
// the test's time: the silence of one connection has the other one checked and moved.
TEST_F(DirectAndRelayed, NodesThatDialedEachOtherBothReachTheRelaysWhenTheDirectPathDies) {
  // Each end names its relay to the peer that dialed it before it sends anything else.
  const auto [one_dialed, other_accepted] = dial_direct(one, other);
  const auto [other_dialed, one_accepted] = dial_direct(other, one);
  EXPECT_EQ(send_over(one_accepted, other_dialed, "direct", patience), "direct");
  EXPECT_EQ(send_over(other_accepted, one_dialed, "direct", patience), "direct");

  cut_direct_path(network, one, other);
  // Each sends on the connection that the other dialed.
  const os::Deadline deadline(20s);
  std::string back;
  std::thread reply([&] { back = send_over(other_accepted, one_dialed, "relayed", deadline); });
  EXPECT_EQ(send_over(one_accepted, other_dialed, "relayed", deadline), "relayed");
  reply.join();
  EXPECT_EQ(back, "relayed");
  for (const Connection& connection : {one_dialed, one_accepted}) {
    EXPECT_EQ(conn_remote_addr(connection).addrs, std::set<TransportAddr>{relay_url(other)});
  }
}

// The acceptor names its relay in the first packets after the handshake, ahead of any stream
// data: a dialer that has heard from it has a way back, however soon the direct path dies.
TEST_F(DirectAndRelayed, ADirectPathThatDiesRightAfterThePeerSpokeLeavesTheRelay) {
  const auto [dialed, accepted] = dial_direct(one, other);
  EXPECT_EQ(send_over(accepted, dialed, "direct", patience), "direct");

  cut_direct_path(network, one, other);
  EXPECT_EQ(send_over(dialed, accepted, "relayed", os::Deadline(20s)), "relayed");
  EXPECT_EQ(conn_remote_addr(dialed).addrs, std::set<TransportAddr>{relay_url(other)});
}

// A peer may take only DATAGRAM frames too short for an offer: then this end offers nothing, and
// does not keep trying.
TEST(TurnPath, APeerThatCannotTakeAnOfferKeepsNoLoopBusy) {
  const testing::PrivateNetwork network;
  const testing::TurnServer server;
  const NetEndpoint dialer = bind_relayed(server.account(), true);
  TransportConfig short_datagrams = kiv_transport_config();
  short_datagrams.longest_datagram = 8;
  const NetEndpoint acceptor = bind_relayed(server.account(), true, short_datagrams);
  const NodeAddr record{acceptor.node_id().node_id(), {relay_url(acceptor)}};
  const Connection dialed = must(dialer.connect(record, patience));
  const Connection accepted = must(acceptor.accept(patience));

  const os::Duration before = cpu_time();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_time() - before, 300ms);
}

TEST(TurnPath, AServerThatRefusesOrIsSilentLendsNoAddress) {
  const testing::PrivateNetwork network;
  const testing::TurnServer server;
  const auto refused = allocate_turn(server.account("wrong"), patience);
  ASSERT_THAT(refused, FailsWith(ErrorKind::permission_denied));
  EXPECT_THAT(refused.error().text,
              HasSubstr("relay server 127.0.0.1:3478: refused the allocation (401)"));

  const auto silent = allocate_turn({must(SocketAddr::parse("127.0.0.1:9")), "kiv", "secret"}, 1s);
  EXPECT_THAT(silent, FailsWith(ErrorKind::timed_out));

  // The endpoint goes on with its direct paths.
  const NetEndpoint endpoint = bind_relayed(server.account("wrong"));
  for (const TransportAddr& addr : endpoint.addr().addrs) {
    EXPECT_TRUE(std::holds_alternative<SocketAddr>(addr));
  }
}

std::optional<RelayUrl> allocation_of(const NetEndpoint& endpoint) {
  const auto states = endpoint.relay_states();
  return states.size() == 1 ? states[0].allocation : std::nullopt;
}

// A server that restarts has forgotten the allocation: the next refresh finds that out, and a new
// one is made, which carries a new connection.
TEST(TurnPath, AnAllocationThatTheServerForgetsIsMadeAgain) {
  const testing::PrivateNetwork network;
  testing::TurnServer server;
  const NetEndpoint dialer = bind_relayed(server.account());
  const NetEndpoint acceptor = bind_relayed(server.account());
  const RelayUrl before = relay_url(acceptor);
  EXPECT_EQ(allocation_of(acceptor), before);
  const RelayUrl dialer_before = relay_url(dialer);

  server.restart();
  // Within a refresh and the wait for its answer. One look at the state each time: the old
  // allocation may go between two.
  const auto made_again = [](const NetEndpoint& endpoint, const RelayUrl& old) {
    return os::testing::wait_until(
        [&] {
          const auto now = allocation_of(endpoint);
          return now && *now != old;
        },
        40s);
  };
  ASSERT_TRUE(made_again(acceptor, before));
  EXPECT_EQ(allocation_of(acceptor), relay_url(acceptor));
  ASSERT_TRUE(made_again(dialer, dialer_before));
  const NodeAddr record{acceptor.node_id().node_id(), {relay_url(acceptor)}};
  const Connection dialed = must(dialer.connect(record, patience));
  const Connection accepted = must(acceptor.accept(patience));
  EXPECT_EQ(send_over(dialed, accepted, "after the restart", patience), "after the restart");
}

// The packets sent to the relay server from the moment that this is made.
class ServerTally {
 public:
  explicit ServerTally(const testing::PrivateNetwork& network) : network_(network) {
    network_.sh(
        "nft add table inet tally; nft add chain inet tally out '{ type filter hook output "
        "priority filter; }'; nft add rule inet tally out udp dport 3478 counter");
  }
  int packets() const {
    const std::string listed = network_.sh("nft list chain inet tally out");
    const auto at = listed.find("packets ");
    return at == std::string::npos ? -1 : std::stoi(listed.substr(at + 8));
  }

 private:
  const testing::PrivateNetwork& network_;
};

// A server that refuses the refresh, and then every allocation (here, it came back with another
// password), is asked again after a growing pause, not as fast as it answers.
TEST(TurnPath, AServerThatGoesOnRefusingIsAskedAgainOnlyAfterAPause) {
  const testing::PrivateNetwork network;
  testing::TurnServer server;
  const NetEndpoint endpoint = bind_relayed(server.account());
  ASSERT_TRUE(allocation_of(endpoint).has_value());
  server.restart("changed");
  ASSERT_TRUE(os::testing::wait_until([&] { return !allocation_of(endpoint).has_value(); }, 40s));
  const ServerTally tally(network);
  // Tries after 0, 1, 2 and 4 s, each an allocation refused twice.
  std::this_thread::sleep_for(6s);
  EXPECT_LT(tally.packets(), 20);
  EXPECT_EQ(endpoint.relay_states()[0].failure, "refused the allocation (401)");
}

// A socket that the server still holds an allocation for, which this end never knew of (one from
// a process that ended without freeing it, on the port that the system hands out again): the
// server refuses another with 437 until the old one is freed, which this end does, in one try.
TEST(TurnPath, AnAllocationLeftOnTheSameSocketByAnotherIsFreedAndMadeAnew) {
  const testing::PrivateNetwork network;
  const testing::TurnServer server;
  network.sh("sysctl -qw net.ipv4.ip_local_port_range='40000 40000'");
  const RelayUrl left = [&] {
    const auto path = must(allocate_turn(server.account(), os::Deadline(patience)));
    // Its last word, which would free the allocation, is lost.
    network.sh(
        "nft add table inet wall; nft add chain inet wall cut '{ type filter hook output priority "
        "filter; }'; nft add rule inet wall cut udp sport 40000 drop");
    return std::get<RelayUrl>(path->addrs().at(0));
  }();
  network.sh("nft delete table inet wall");
  const os::Instant began = os::now();
  const auto path = must(allocate_turn(server.account(), os::Deadline(3s)));
  EXPECT_LT(os::now() - began, 3s);
  EXPECT_NE(std::get<RelayUrl>(path->addrs().at(0)), left);
}

// One that does not answer holds up no bind: it is tried again, and says meanwhile why it lends
// no address.
TEST(TurnPath, AServerThatAnswersOnlyLaterLendsAnAddressThen) {
  const testing::PrivateNetwork network;
  testing::TurnServer server("127.0.0.1", testing::TurnServer::Start::later);
  const os::Instant began = os::now();
  const NetEndpoint endpoint = bind_at_once(server.account());
  EXPECT_LT(os::now() - began, 500ms);
  EXPECT_EQ(endpoint.relay_states()[0].failure, being_asked);
  ASSERT_TRUE(os::testing::wait_until(
      [&] { return endpoint.relay_states()[0].failure != being_asked; }, patience));
  const auto states = endpoint.relay_states();
  ASSERT_EQ(states.size(), 1U);
  EXPECT_EQ(states[0].server, "turn:127.0.0.1:3478");
  EXPECT_EQ(states[0].allocation, std::nullopt);
  EXPECT_EQ(states[0].failure, "the server did not answer");

  server.restart();
  ASSERT_TRUE(os::testing::wait_until([&] { return allocation_of(endpoint).has_value(); }, 30s));
  EXPECT_EQ(allocation_of(endpoint), relay_url(endpoint));
  EXPECT_EQ(endpoint.relay_states()[0].failure, "");
}

// The path looks the name up on its own thread, so that the endpoint binds whatever the resolver
// does.
TEST(TurnPath, AServerNamedByItsHostIsLookedUpByThePath) {
  const testing::PrivateNetwork network;
  const testing::TurnServer server;
  transport::TurnServer named = server.account();
  named.addr.reset();
  named.host_port = "localhost:3478";
  const NetEndpoint endpoint = bind_relayed(named, true);
  ASSERT_TRUE(os::testing::wait_until([&] { return allocation_of(endpoint).has_value(); }, 30s));
  EXPECT_EQ(endpoint.relay_states()[0].server, "turn:localhost:3478");
  EXPECT_EQ(allocation_of(endpoint), relay_url(endpoint));

  // No name server answers in a network of its own, which says nothing of the name.
  named.host_port = "relay.nowhere.invalid:3478";
  const NetEndpoint nowhere = bind_relayed(named, true);
  ASSERT_TRUE(os::testing::wait_until(
      [&] {
        return nowhere.relay_states()[0].failure == "the look-up of its host got no answer in time";
      },
      30s));
}

// Takes the questions sent, in this network, to the system's first name server, and answers none.
UdpSocket silent_name_server(const testing::PrivateNetwork& network) {
  std::string server = "127.0.0.1";  // The resolver's own choice where none is named.
  std::istringstream conf(must(os::read_file("/etc/resolv.conf")));
  for (std::string word; conf >> word;) {
    if (word == "nameserver" && conf >> server) break;
  }
  const bool v6 = server.contains(':');
  const SocketAddr addr = must(SocketAddr::parse(v6 ? "[" + server + "]:53" : server + ":53"));
  if (!addr.is_loopback())
    network.sh(fmt::format("ip addr add {}/{} dev lo", server, v6 ? 128 : 32));
  return must(UdpSocket::bind(addr, UdpSocket::Port::exclusive));
}

// Its end would otherwise wait out the resolver's time-outs.
TEST(TurnPath, APathEndsAtOnceWhileTheLookupOfItsHostHangs) {
  const testing::PrivateNetwork network;
  const UdpSocket name_server = silent_name_server(network);
  transport::TurnServer named{std::nullopt, "kiv", "secret", "relay.nowhere.invalid:3478"};
  std::optional<NetEndpoint> endpoint = bind_relayed(named, true);
  std::this_thread::sleep_for(200ms);  // For its lookup to have begun.
  EXPECT_EQ(endpoint->relay_states()[0].failure, "its host is being looked up");
  const auto began = os::now();
  endpoint.reset();
  EXPECT_LT(os::now() - began, 1s);
}

// Nothing tells this end that the server has restarted or become unreachable: a connection's
// traffic that goes unanswered has the server asked at once, and the allocation is in doubt until
// it answers. Meanwhile the connection says how long it has gone unanswered.
TEST(TurnPath, TrafficThatGoesUnansweredPutsTheAllocationInDoubtUntilTheServerAnswers) {
  const testing::PrivateNetwork network;
  const testing::TurnServer server;
  const NetEndpoint dialer = bind_relayed(server.account());
  const NetEndpoint acceptor = bind_relayed(server.account());
  const NodeAddr record{acceptor.node_id().node_id(), {relay_url(acceptor)}};
  const Connection dialed = must(dialer.connect(record, patience));
  const Connection accepted = must(acceptor.accept(patience));
  EXPECT_EQ(send_over(dialed, accepted, "before", patience), "before");
  EXPECT_EQ(dialer.relay_states()[0].doubt, "");
  EXPECT_EQ(dialed.unanswered_for(), std::nullopt);
  const std::optional<RelayUrl> lent = dialer.relay_states()[0].allocation;

  network.sh(
      "nft add table inet wall; nft add chain inet wall cut '{ type filter hook input priority "
      "filter; }'; nft add rule inet wall cut udp dport 3478 drop; nft add rule inet wall cut udp "
      "sport 3478 drop");
  const os::Instant cut = os::now();
  const Stream stream = must(dialed.open_bi(patience));
  must(stream.send.write_all("during", patience));
  must(stream.send.finish());
  // Before the next refresh, which is 25 s away, and before the refresh's own answer time.
  ASSERT_TRUE(os::testing::wait_until(
      [&] { return dialer.relay_states()[0].doubt == "the server did not answer a refresh"; }, 4s))
      << dialer.relay_states()[0].doubt << " / " << os::to_ms(dialed.unanswered_for().value_or(0s));
  EXPECT_LT(os::now() - cut, 4s);
  EXPECT_EQ(dialer.relay_states()[0].allocation, lent);  // Still lent meanwhile.
  EXPECT_GE(dialed.unanswered_for().value_or(0s), in_doubt_after);

  network.sh("nft delete table inet wall");
  EXPECT_EQ(must(must(accepted.accept_bi(patience)).recv.read_to_end(100, patience)), "during");
  EXPECT_TRUE(os::testing::wait_until(
      [&] { return dialer.relay_states()[0].doubt.empty() && !dialed.unanswered_for(); },
      patience));
  EXPECT_EQ(dialer.relay_states()[0].allocation, lent);
}

// The request for an address names no family, which is one of IPv4.
TEST(TurnPath, AServerThatLendsOnlyIpv6AddressesLendsOneAndCarriesThePeers) {
  const testing::PrivateNetwork network;
  const testing::TurnServer server("::1");
  const NetEndpoint dialer = bind_relayed(server.account());
  const NetEndpoint acceptor = bind_relayed(server.account());
  EXPECT_THAT(relay_url(acceptor).text, ::testing::StartsWith("turn:[::1]:"));
  const NodeAddr record{acceptor.node_id().node_id(), {relay_url(acceptor)}};
  const Connection dialed = must(dialer.connect(record, patience));
  const Connection accepted = must(acceptor.accept(patience));
  EXPECT_EQ(conn_remote_addr(dialed), record);
  EXPECT_EQ(send_over(dialed, accepted, "over the relay", patience), "over the relay");
}

TEST(TurnPath, ServerUrlsNameAnAddressOrAHost) {
  EXPECT_EQ(must(turn_server_at("turn:192.0.2.1:3478", "u", "p")).addr->text(), "192.0.2.1:3478");
  EXPECT_EQ(must(turn_server_at("turn:[2001:db8::1]:3478", "u", "p")).addr->text(),
            "[2001:db8::1]:3478");
  // A name is left for the path to look up, away from whoever gives the server.
  const TurnServer named = must(turn_server_at("turn:relay.nowhere.invalid:3478", "u", "p"));
  EXPECT_EQ(named.addr, std::nullopt);
  EXPECT_EQ(named.host_port, "relay.nowhere.invalid:3478");
  // A port past 65535 would otherwise wrap around to another one.
  for (const auto* bad :
       {"stun:192.0.2.1:3478", "turn:192.0.2.1", "turn::3478", "", "turn:192.0.2.1:70000",
        "turn:localhost:70000", "turn:localhost:0", "turn:192.0.2.1:0", "turn:localhost:"}) {
    EXPECT_FALSE(turn_server_at(bad, "u", "p")) << bad;
  }
  EXPECT_EQ(relayed_addr_of(relay_url_of(must(SocketAddr::parse("[2001:db8::2]:9")))),
            must(SocketAddr::parse("[2001:db8::2]:9")));
  for (const auto* bad :
       {"https://relay.example", "turn:0.0.0.0:9", "turn:192.0.2.1:0", "turn:224.0.0.251:5353",
        "turn:[ff02::1]:9", "turn:[::]:9", "turn:169.254.169.254:80", "turn:[fe80::1]:9",
        "turn:[::ffff:127.0.0.1]:22"}) {
    EXPECT_EQ(relayed_addr_of({bad}), std::nullopt) << bad;
  }
  // The daemon asks for an IPv4 address first, then for an IPv6 one.
  EXPECT_EQ(find_udp_server("[::1]:6881", os::IpFamily::v4).error().text,
            "[::1]:6881 is not an IPv4 address");
  EXPECT_EQ(find_udp_server("localhost:65537").error().text,
            "\"localhost:65537\" is not HOST:PORT");
}

// The address that the server lent `path`.
SocketAddr lent(const DatagramPath& path) {
  return relayed_addr_of(std::get<RelayUrl>(path.addrs().at(0))).value();
}

// Another allocation on the same server. A path sends nothing to its own address, so no port can
// be fixed here: now and then the server would lend that one. The test server lends 49152 to
// 49999, and the port beside ours in the pair of even and odd is another of those.
std::string neighbour_of(const DatagramPath& path) {
  const SocketAddr own = lent(path);
  return relay_url_of(own.with_port(own.port() ^ 1)).text;
}

// A peer names the address that our server is to send to. The server is on a network of its own
// here, and lets peers name loopback, as one set up by hand may.
TEST(TurnPath, APeerCannotNameTheServersOwnHostOrPort) {
  const testing::PrivateNetwork network;
  network.sh("ip address add 192.0.2.10/32 dev lo");
  const testing::TurnServer server("192.0.2.10");
  const auto path = must(allocate_turn(server.account(), os::Deadline(patience)));
  const auto takes = [&](const std::string& text) { return path->route_to(RelayUrl{text}); };
  const std::string own = relay_url_of(lent(*path)).text;
  EXPECT_TRUE(takes(neighbour_of(*path)));
  EXPECT_TRUE(takes("turn:198.51.100.7:50000"));
  for (const std::string& bad : std::vector<std::string>{"turn:127.0.0.1:22", "turn:127.1.2.3:53",
                                                         "turn:192.0.2.10:3478", own}) {
    EXPECT_FALSE(takes(bad)) << bad;
  }

  // A server on this machine's loopback allocates loopback addresses, and its peers' are those.
  const testing::PrivateNetwork beside;
  const testing::TurnServer local;
  const auto local_path = must(allocate_turn(local.account(), os::Deadline(patience)));
  EXPECT_TRUE(local_path->route_to(RelayUrl{neighbour_of(*local_path)}));
}

TEST(Stun, AddressesSurviveTheMaskInBothFamiliesAndOtherPacketsAreNotMessages) {
  stun::Message message{.method = stun::Method::send,
                        .kind = stun::Kind::indication,
                        .transaction = stun::new_transaction()};
  const SocketAddr v4 = must(SocketAddr::parse("192.0.2.7:49152"));
  const SocketAddr v6 = must(SocketAddr::parse("[2001:db8::7]:1"));
  message.add_address(stun::attr::xor_peer_address, v4)
      .add_address(stun::attr::xor_relayed_address, v6)
      .add(stun::attr::data, "odd");
  const std::string bytes = stun::encode(message, ByteView("key"));
  const auto decoded = stun::decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->method, stun::Method::send);
  EXPECT_EQ(decoded->kind, stun::Kind::indication);
  EXPECT_EQ(decoded->find_address(stun::attr::xor_peer_address), v4);
  EXPECT_EQ(decoded->find_address(stun::attr::xor_relayed_address), v6);
  EXPECT_EQ(decoded->find(stun::attr::data), "odd");
  EXPECT_EQ(decoded->find(stun::attr::message_integrity)->size(), 20);

  // QUIC sets one of the first two bits; a cut message is noise.
  for (const std::string& noise : {"\xc0" + bytes.substr(1), "\x40" + bytes.substr(1),
                                   bytes.substr(0, bytes.size() - 4), bytes.substr(0, 19)}) {
    EXPECT_EQ(stun::decode(noise), std::nullopt);
  }
}

TEST(Stun, ReadsAnErrorCodeFromItsClassAndANumberBelowAHundred) {
  const auto code_of = [](std::string value) {
    return stun::Message{.kind = stun::Kind::failure}
        .add(stun::attr::error_code, value)
        .error_code();
  };
  EXPECT_EQ(code_of(std::string("\0\0\x04\x26Stale Nonce", 15)), 438);
  EXPECT_EQ(code_of(std::string("\0\0\x06\x63", 4)), 699);
  EXPECT_EQ(code_of(std::string("\0\0\x03\x8a", 4)), std::nullopt);  // 3 and 138: no 438.
  EXPECT_EQ(code_of(std::string("\0\0\x04", 3)), std::nullopt);
  EXPECT_EQ(stun::Message{}.error_code(), std::nullopt);
}

}  // namespace
}  // namespace kiv::transport
