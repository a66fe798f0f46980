/*
 * Checks, on a real bind inside a private network, that the addresses of a path are looked up
 * afresh each time. One test changes the interfaces step by step, and after each step compares the
 * lists of the IPv4 and IPv6 paths, which outlive all the changes.
 */
#include "link/transport/path/udp_path.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "link/transport/testing/private_network.h"

namespace kiv::transport {
namespace {

using os::IpFamily;
using os::SocketAddr;
using os::testing::must;
using testing::PrivateNetwork;

std::vector<std::string> addrs_of(const DatagramPath& path) {
  std::vector<std::string> texts;
  for (const TransportAddr& addr : path.addrs()) texts.push_back(std::get<SocketAddr>(addr).text());
  return texts;
}

// Where a path says peers can reach it follows the machine's addresses as they come and go, look
// after look, on every path of the bind.
TEST(UdpPath, ItsAddressesFollowTheInterfacesAsTheyChange) {
  const PrivateNetwork network;
  const UdpPaths udp =
      must(bind_udp({SocketAddr::any(IpFamily::v4), SocketAddr::any(IpFamily::v6)}));
  ASSERT_EQ(udp.paths.size(), 2U);
  const DatagramPath& v4 = *udp.paths[0];
  const DatagramPath& v6 = *udp.paths[1];
  // Each path is held to its own port, since the second address gets the port of the first only if
  // it can.
  const auto port = [&](std::size_t path) { return std::to_string(udp.bound[path].port()); };
  EXPECT_THAT(addrs_of(v4), ::testing::ElementsAre("127.0.0.1:" + port(0)));
  // Asked twice with no change between, the answer must stay the same.
  EXPECT_THAT(addrs_of(v4), ::testing::ElementsAre("127.0.0.1:" + port(0)));

  const PrivateNetwork other;
  network.connect_to(other);
  EXPECT_THAT(addrs_of(v4), ::testing::ElementsAre("192.0.2.1:" + port(0)));
  EXPECT_THAT(addrs_of(v6), ::testing::ElementsAre("[2001:db8::1]:" + port(1)));

  network.sh("ip address add 198.51.100.7/24 dev eth0");
  // The order counts too: the list comes sorted.
  EXPECT_THAT(addrs_of(v4),
              ::testing::ElementsAre("192.0.2.1:" + port(0), "198.51.100.7:" + port(0)));
  network.sh("ip address del 192.0.2.1/24 dev eth0; ip -6 address del 2001:db8::1/64 dev eth0");
  EXPECT_THAT(addrs_of(v4), ::testing::ElementsAre("198.51.100.7:" + port(0)));
  EXPECT_THAT(addrs_of(v6), ::testing::IsEmpty());  // The machine is on the network by IPv4.

  // With the network gone, loopback is the best that is left, also for IPv6, whose list was empty
  // a step before.
  network.sh("ip link set eth0 down");
  EXPECT_THAT(addrs_of(v4), ::testing::ElementsAre("127.0.0.1:" + port(0)));
  EXPECT_THAT(addrs_of(v6), ::testing::ElementsAre("[::1]:" + port(1)));
}

}  // namespace
}  // namespace kiv::transport
