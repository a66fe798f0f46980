#include "link/transport/quic/traversal.h"

#include <array>
#include <thread>

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "link/transport/path/udp_path.h"
#include "link/transport/path/udp_socket.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using os::SocketAddr;
using os::testing::must;

// An offer comes from the peer: whatever it holds, it is read safely, and only usable addresses
// are probed.
TEST(PunchOffer, SurvivesTheTripAndKeepsOnlyAddressesWorthProbing) {
  const PunchOffer offer{.secret = {1, 2, 3},
                         .candidates = {must(SocketAddr::parse("198.51.100.2:4000")),
                                        must(SocketAddr::parse("[2001:db8::2]:4000"))}};
  EXPECT_EQ(decode_offer(encode_offer(offer)), offer);

  const std::string secret(16, 's');
  const auto candidates = [&](std::string_view rest) {
    const auto decoded = decode_offer("O" + secret + std::string(rest));
    return decoded ? decoded->candidates.size() : 99;
  };
  EXPECT_EQ(candidates(""), 0);
  EXPECT_EQ(candidates("0.0.0.0:4000\n192.0.2.1:0\nnonsense\n\n192.0.2.1:1"), 1);
  // Nor at every host of this machine's network.
  EXPECT_EQ(candidates("224.0.0.251:5353\n[ff02::fb]:5353\n[::ffff:127.0.0.1]:22\n10.0.0.2:4000"),
            1);
  std::string many;
  for (int i = 0; i < 100; ++i) many += "192.0.2.1:" + std::to_string(i + 1) + "\n";
  EXPECT_EQ(candidates(many), 16);
  for (const std::string& bad : {std::string(), "O" + secret.substr(1), "X" + secret}) {
    EXPECT_EQ(decode_offer(bad), std::nullopt);
  }
}

// The relay addresses that a peer names are read as relay URLs alone, and only a few of them.
TEST(RelayNotice, SurvivesTheTripAndKeepsOnlyAFewRelayUrls) {
  const std::vector<RelayUrl> relays{{"turn:198.51.100.1:50000"}, {"turn:[2001:db8::1]:50000"}};
  EXPECT_EQ(decode_relay_notice(encode_relay_notice(relays)), relays);
  EXPECT_EQ(decode_relay_notice(encode_relay_notice({})), std::vector<RelayUrl>{});
  EXPECT_EQ(decode_relay_notice("R198.51.100.1:4000\nnonsense\n\nturn:x:1"),
            std::vector<RelayUrl>{{"turn:x:1"}});
  std::string many = "R";
  for (int i = 0; i < 100; ++i) many += "turn:192.0.2.1:" + std::to_string(i + 1) + "\n";
  EXPECT_EQ(decode_relay_notice(many)->size(), 4);
  // Nor is an offer, or anything else, read as one.
  for (const std::string& other : {std::string(), encode_offer({}), std::string("X")}) {
    EXPECT_EQ(decode_relay_notice(other), std::nullopt);
  }
  EXPECT_EQ(decode_offer(encode_relay_notice(relays)), std::nullopt);
}

// A peer that names this machine's loopback address, where its own services listen, is probed
// there only by a node that lives on loopback alone.
TEST(Traversal, ProbesLoopbackOnlyFromLoopback) {
  const UdpSocket service =
      must(UdpSocket::bind(SocketAddr::loopback(os::IpFamily::v4), UdpSocket::Port::exclusive));
  const auto probes_reaching_it = [&](const SocketAddr& bound) {
    Traversal traversal(must(bind_udp({bound})).paths, {});
    traversal.expect(1, PunchSecret{7});
    traversal.punch(1, {.secret = PunchSecret{8}, .candidates = {service.local()}});
    traversal.advance(os::now());
    std::this_thread::sleep_for(50ms);
    std::array<char, 64> buffer;
    int probes = 0;
    while (service.receive(buffer)) ++probes;
    return probes;
  };
  EXPECT_EQ(probes_reaching_it(SocketAddr::any(os::IpFamily::v4)), 0);
  EXPECT_EQ(probes_reaching_it(SocketAddr::loopback(os::IpFamily::v4)), 1);
}

}  // namespace
}  // namespace kiv::transport
