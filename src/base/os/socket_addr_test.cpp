#include "base/os/socket_addr.h"

#include <vector>

#include "base/os/testing/results.h"

namespace kiv::os {
namespace {

using testing::FailsWith;
using testing::must;

TEST(SocketAddr, ReadsBackAndSorts) {
  const std::vector<std::string_view> ascending{"9.0.0.1:80", "10.0.0.1:9",  "10.0.0.1:256",
                                                "[::1]:1",    "[fe80::1]:1", "[fe80::1%2]:1"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    const SocketAddr addr = must(SocketAddr::parse(ascending[i]));
    EXPECT_EQ(addr.text(), ascending[i]);
    EXPECT_EQ(SocketAddr::from_system(addr.data()), addr);
    EXPECT_TRUE(i == 0 || must(SocketAddr::parse(ascending[i - 1])) < addr) << ascending[i];
  }
}

TEST(SocketAddr, RefusesAnythingElse) {
  using namespace std::string_view_literals;
  for (const auto text : {""sv, "1.2.3.4"sv, "1.2.3.4:65536"sv, "::1:80"sv, "[1.2.3.4]:80"sv,
                          "[fe80::1%eth0]:80"sv, "localhost:80"sv, "1.2.3.4\0x:80"sv}) {
    EXPECT_THAT(SocketAddr::parse(text), FailsWith(ErrorKind::invalid_input)) << text;
  }
}

}  // namespace
}  // namespace kiv::os
