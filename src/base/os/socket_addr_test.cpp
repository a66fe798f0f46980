/*
 * Checks that addresses survive the way to text and back, sort as documented, are classed rightly
 * at the edges of the private ranges, and are refused when misspelled.
 */
#include "base/os/socket_addr.h"

#include <vector>

#include "base/os/testing/results.h"

namespace kiv::os {
namespace {

using testing::FailsWith;
using testing::must;

TEST(SocketAddr, ReadsBackAndSorts) {
  // Each neighbouring pair tests one step of the order: address, port, family, address again,
  // interface. Ports 9 and 256 would sort the other way if compared in network byte order on a
  // little-endian machine.
  const std::vector<std::string_view> ascending{"9.0.0.1:80", "10.0.0.1:9",  "10.0.0.1:256",
                                                "[::1]:1",    "[fe80::1]:1", "[fe80::1%2]:1"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    const SocketAddr addr = must(SocketAddr::parse(ascending[i]));
    EXPECT_EQ(addr.text(), ascending[i]);
    EXPECT_EQ(SocketAddr::from_system(addr.data()), addr);
    EXPECT_TRUE(i == 0 || must(SocketAddr::parse(ascending[i - 1])) < addr) << ascending[i];
  }
}

TEST(SocketAddr, KnowsTheAddressesThatOnlyTheirOwnNetworkReaches) {
  for (const char* text :
       {"10.1.0.2:1", "172.31.255.1:1", "192.168.0.9:1", "100.64.0.1:1", "169.254.1.1:1",
        "127.0.0.1:1", "[::1]:1", "[fd00::1]:1", "[fe80::1]:1"}) {
    EXPECT_TRUE(SocketAddr::parse(text).value().is_private()) << text;
  }
  for (const char* text : {"198.51.100.2:1", "172.32.0.1:1", "11.0.0.1:1", "[2001:db8::1]:1"}) {
    EXPECT_FALSE(SocketAddr::parse(text).value().is_private()) << text;
  }
}

TEST(SocketAddr, RefusesAnythingElse) {
  using namespace std::string_view_literals;
  // Among them a port one too large, IPv4 in brackets, an interface by name and a host name, which
  // is not looked up.
  for (const auto text : {""sv, "1.2.3.4"sv, "1.2.3.4:65536"sv, "::1:80"sv, "[1.2.3.4]:80"sv,
                          "[fe80::1%eth0]:80"sv, "localhost:80"sv, "1.2.3.4\0x:80"sv}) {
    EXPECT_THAT(SocketAddr::parse(text), FailsWith(ErrorKind::invalid_input)) << text;
  }
}

}  // namespace
}  // namespace kiv::os
