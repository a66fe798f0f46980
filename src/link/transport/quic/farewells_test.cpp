/*
 * Fills the ring past its limit and checks, through a path that records, which packets are still
 * kept, how often one is sent again and which is the next to go.
 */
#include "link/transport/quic/farewells.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"

namespace kiv::transport {
namespace {

using os::testing::must;
using ::testing::ElementsAre;

// Records what is sent, by the port that it went to.
class Recorder : public DatagramPath {
 public:
  std::vector<TransportAddr> addrs() const override { return {}; }
  std::optional<Route> route_to(const TransportAddr&) override { return std::nullopt; }
  TransportAddr addr_of(const Route& route) const override { return route.remote; }
  os::FdRef fd() const override { return os::FdRef(-1); }
  void receive(const Deliver&) override {}
  void send(const Route& route, std::string_view datagrams, std::size_t) override {
    sent.push_back(fmt::format("{}:{}", route.remote.port(), datagrams));
  }

  std::vector<std::string> sent;
};

TEST(Farewells, SendsTheMostRecentAgainEverMoreSeldom) {
  Recorder path;
  // The key serves as the remote port, so the recorded port tells which entry was sent. The route
  // holds a bare pointer to `path`, which must outlive the answers.
  const auto route = [&](RoutingKey key) {
    return Route{&path, must(os::SocketAddr::parse("192.0.2.1:1")),
                 must(os::SocketAddr::parse(fmt::format("192.0.2.2:{}", key)))};
  };
  // Too long for the array in an entry, so it takes the way through the separate buffer.
  const std::string long_packet(1200, 'L');
  Farewells farewells;
  for (RoutingKey key = 1; key <= 300; ++key) {
    farewells.remember(key, route(key), key == 200 ? long_packet : fmt::format("close {}", key));
  }

  // Only the last 256 are kept.
  EXPECT_FALSE(farewells.answer(44));
  EXPECT_FALSE(farewells.answer(301));
  // The first, second, fourth and eighth are answered with a packet, hence four sends; the others
  // give true as well.
  for (int heard = 1; heard <= 8; ++heard) EXPECT_TRUE(farewells.answer(45));
  EXPECT_THAT(path.sent, ElementsAre("45:close 45", "45:close 45", "45:close 45", "45:close 45"));

  path.sent.clear();
  EXPECT_TRUE(farewells.answer(200));
  EXPECT_TRUE(farewells.answer(300));
  EXPECT_THAT(path.sent, ElementsAre("200:" + long_packet, "300:close 300"));

  // A new one takes the place of the oldest.
  farewells.remember(301, route(301), "close 301");
  // Key 45 was in slot 44, where `oldest_` stood; 46 is now the oldest.
  EXPECT_FALSE(farewells.answer(45));
  path.sent.clear();
  EXPECT_TRUE(farewells.answer(301));
  EXPECT_TRUE(farewells.answer(46));
  EXPECT_THAT(path.sent, ElementsAre("301:close 301", "46:close 46"));
}

}  // namespace
}  // namespace kiv::transport
