#include "link/transport/endpoint.h"

#include <filesystem>
#include <future>

#include "base/crypto/random.h"
#include "base/json/json.h"
#include "base/os/poll.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "link/transport/path/udp_socket.h"
#include "link/transport/testing/connected_pair.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using os::SocketAddr;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::patience;
using protocol::Identity;
using testing::bind_loopback;
using ::testing::HasSubstr;

// It names one key, and holds the secret of another.
Identity impostor_of(const Identity& victim) {
  Identity impostor = victim;
  const_cast<crypto::Secret<32>&>(impostor.seed()) = Identity::generate().seed();
  return impostor;
}

class Endpoint : public ::testing::Test {
 protected:
  // A record that leads only to `silent`.
  NodeAddr nowhere() const { return {node.node_id().node_id(), {silent.local()}}; }

  const testing::PrivateNetwork network;
  const Identity identity = Identity::generate();
  const NetEndpoint node = bind_loopback({net_alpn, pair_alpn}, identity);
  const NetEndpoint dialer = bind_loopback();
  const UdpSocket silent =
      must(UdpSocket::bind(SocketAddr::loopback(os::IpFamily::v4), UdpSocket::Port::exclusive));
};

TEST_F(Endpoint, BothSidesLearnTheKeyTheProtocolAndTheListeningAddress) {
  EXPECT_EQ(node.node_id(), identity.public_key());
  ASSERT_EQ(node.addr().addrs.size(), 2);
  for (const TransportAddr& addr : node.addr().addrs) {
    const NodeAddr record{identity.node_id(), {addr}};
    const Connection dialed = must(dialer.connect_with_alpn(record, pair_alpn, patience));
    const Connection accepted = must(node.accept(patience));
    EXPECT_EQ(dialed.alpn(), pair_alpn);
    EXPECT_EQ(accepted.alpn(), pair_alpn);
    EXPECT_EQ(conn_remote_addr(dialed), record);
    EXPECT_EQ(accepted.remote_key(), dialer.node_id());
    EXPECT_THAT(conn_remote_addr(accepted).addrs, ::testing::IsSubsetOf(dialer.addr().addrs));
  }
}

TEST_F(Endpoint, ADialFailsUnlessTheIdIsProved) {
  const NodeAddr other_id{Identity::generate().node_id(), node.addr().addrs};
  EXPECT_EQ(dialer.connect(other_id, patience).error().text,
            "connect failed: the peer's key is not the node id that was dialed");

  const NetEndpoint impostor = bind_loopback({net_alpn}, impostor_of(identity));
  ASSERT_EQ(impostor.addr().id, identity.node_id());
  EXPECT_THAT(dialer.connect(impostor.addr(), patience).error().text, HasSubstr("handshake"));

  EXPECT_THAT(node.accept(20ms), FailsWith(ErrorKind::timed_out));
  EXPECT_THAT(impostor.accept(0s), FailsWith(ErrorKind::timed_out));
}

TEST_F(Endpoint, ADialerThatCannotProveItsKeyIsNeverAccepted) {
  const NetEndpoint impostor = bind_loopback({}, impostor_of(Identity::generate()));
  // A dialer's handshake is over before the other side has looked at its proof.
  if (const auto dialed = impostor.connect(node.addr(), patience)) {
    EXPECT_EQ(dialed->closed(patience).value().cause, Closure::Cause::failed);
  }
  EXPECT_THAT(node.accept(0s), FailsWith(ErrorKind::timed_out));
}

TEST_F(Endpoint, AProtocolMismatchFailsAtOnceWhateverOtherHintsThereAre) {
  NodeAddr record = node.addr();
  record.addrs.insert(silent.local());
  const auto dialed = dialer.connect_with_alpn(record, meet_alpn, patience);
  EXPECT_THAT(dialed, FailsWith(ErrorKind::unsupported));
  EXPECT_THAT(dialed.error().text, HasSubstr("alpn"));
  EXPECT_THAT(node.accept(20ms), FailsWith(ErrorKind::timed_out));
}

TEST_F(Endpoint, StaleHintsLoseTheRaceAndThePeerSeesOneConnection) {
  const NetEndpoint stranger = bind_loopback();
  NodeAddr record = node.addr();
  record.addrs.merge(stranger.addr().addrs);
  record.addrs.insert({silent.local(), RelayUrl{"r"}, must(SocketAddr::parse("192.0.2.7:1"))});
  for (int round = 0; round < 20; ++round) {
    const Connection dialed = must(dialer.connect(record, patience));
    must(must(dialed.open_bi(patience)).send.finish());
    must(must(node.accept(patience)).accept_bi(patience));
  }
  EXPECT_THAT(node.accept(20ms), FailsWith(ErrorKind::timed_out));
  EXPECT_THAT(stranger.accept(0s), FailsWith(ErrorKind::timed_out));
}

TEST_F(Endpoint, ADialEndsAtItsDeadlineOnAStopOrWithNothingToTry) {
  EXPECT_EQ(dialer.connect({identity.node_id()}, patience).error().text,
            "connect failed: no address found for the node id");

  std::stop_source stop;
  auto dialing = std::async(std::launch::async, [&] {
    return dialer.connect_with_alpn(nowhere(), net_alpn, patience, stop.get_token());
  });
  must(os::wait_readable(silent.fd(), patience));
  stop.request_stop();
  EXPECT_THAT(dialing.get(), FailsWith(ErrorKind::interrupted));

  EXPECT_THAT(dialer.connect(nowhere(), 20ms), FailsWith(ErrorKind::timed_out));
}

// Hints come from anybody on the network. The unspecified address reaches this machine itself, and
// a multicast group every host on the link.
TEST_F(Endpoint, ADialSendsNothingToAnAddressThatNamesNoOneHost) {
  const std::uint16_t port = silent.local().port();
  NodeAddr record{identity.node_id()};
  for (const auto& text : {fmt::format("0.0.0.0:{}", port), fmt::format("[::]:{}", port),
                           fmt::format("224.0.0.1:{}", port), fmt::format("[ff02::1]:{}", port),
                           fmt::format("[::ffff:127.0.0.1]:{}", port)}) {
    record.addrs.insert(must(SocketAddr::parse(text)));
  }
  const NetEndpoint everywhere = must(NetEndpoint::bind_scoped(
      Identity::generate(),
      {.scope = BindScope::any, .disable_mdns = true, .disable_punching = true}));
  EXPECT_FALSE(everywhere.connect(record, 300ms));
  EXPECT_FALSE(dialer.connect(record, 300ms));
  EXPECT_FALSE(os::wait_readable(silent.fd(), 0s));
}

TEST_F(Endpoint, ClosingEndsEverything) {
  const auto [dialed, accepted] = testing::connect_ends(dialer, node);
  auto accepting = std::async(std::launch::async, [&] { return node.accept(patience); });
  auto dialing = std::async(std::launch::async, [&] { return node.connect(nowhere(), patience); });
  must(os::wait_readable(silent.fd(), patience));

  node.close();
  EXPECT_THAT(accepting.get(), FailsWith(ErrorKind::not_connected));
  EXPECT_THAT(dialing.get(), FailsWith(ErrorKind::not_connected));
  EXPECT_THAT(node.connect(dialer.addr(), patience), FailsWith(ErrorKind::not_connected));
  EXPECT_EQ(accepted.closed(0s), Closure{Closure::Cause::closed_here});
  EXPECT_EQ(dialed.closed(patience), Closure{Closure::Cause::closed_by_peer});
  accepted.close(1, "too late");
  EXPECT_EQ(node.bound_port(), std::nullopt);
}

TEST_F(Endpoint, AFixedPortServesBothFamiliesAndOneOwner) {
  const BindOptions options{.scope = BindScope::fixed_port, .port = 4000};
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  };
  const auto before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    const NetEndpoint owner = must(NetEndpoint::bind_scoped(identity, options));
    EXPECT_EQ(owner.bound_port(), 4000);
    EXPECT_THAT(json::write(owner.addr()),
                HasSubstr(R"([{"Ip":"127.0.0.1:4000"},{"Ip":"[::1]:4000"}])"));
    const auto second = NetEndpoint::bind_scoped(identity, options);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::address_in_use);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Endpoint, HasTheInterfacesAddressesAndAnswersFromTheOneThatWasDialed) {
  const BindOptions options{.alpns = {net_alpn}, .scope = BindScope::fixed_port, .port = 4000};
  const NetEndpoint host = must(NetEndpoint::bind_scoped(identity, options));
  const testing::PrivateNetwork outside;
  const NetEndpoint visitor =
      must(NetEndpoint::bind_scoped(Identity::generate(), {.disable_mdns = true}));
  network.connect_to(outside);
  network.sh("ip address add 192.0.2.10/24 dev eth0 label eth0:1");

  const NodeAddr record = host.addr();
  EXPECT_THAT(json::write(record), HasSubstr(R"([{"Ip":"192.0.2.1:4000"},{"Ip":"192.0.2.10:4000"},)"
                                             R"({"Ip":"[2001:db8::1]:4000"}])"));
  for (const TransportAddr& addr : record.addrs)
    must(visitor.connect({record.id, {addr}}, patience));
}

TEST_F(Endpoint, BindsOnAMachineWithoutIpv6) {
  network.sh("echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6");
  EXPECT_EQ(bind_loopback().bound_families(), "IPv4-only");
  EXPECT_EQ(must(NetEndpoint::bind_scoped(identity, {})).bound_families(), "IPv4-only");
}

TEST_F(Endpoint, OutlastsNoiseAndAFloodOfAbandonedHandshakes) {
  const auto target = std::get<SocketAddr>(*node.addr().addrs.begin());
  const auto pass_on = [&](std::string_view packet) {
    must(silent.send({silent.local(), target, 0, packet, packet.size()}));
  };
  std::array<char, 2000> buffer;
  for (std::size_t round = 0; round < 300; ++round) {
    std::stop_source stop;
    auto dialing = std::async(std::launch::async, [&] {
      return dialer.connect_with_alpn(nowhere(), net_alpn, patience, stop.get_token());
    });
    std::optional<Datagrams> first;
    while (!first || first->remote == target) {
      must(os::wait_readable(silent.fd(), patience));
      first = silent.receive(buffer);
    }
    pass_on(first->bytes);
    crypto::fill_random(&buffer[round % 40], 4);
    pass_on(first->bytes);
    pass_on(first->bytes.substr(0, round));
    stop.request_stop();
    dialing.wait();
    // The dialer's word that it gives up is not passed on.
    while (os::wait_readable(silent.fd(), 1ms)) silent.receive(buffer);
  }
  EXPECT_EQ(testing::connect_ends(dialer, node).accepted.remote_key(), dialer.node_id());
}

}  // namespace
}  // namespace kiv::transport
