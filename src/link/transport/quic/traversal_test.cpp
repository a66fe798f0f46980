#include "link/transport/quic/traversal.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"

namespace kiv::transport {
namespace {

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
  std::string many;
  for (int i = 0; i < 100; ++i) many += "192.0.2.1:" + std::to_string(i + 1) + "\n";
  EXPECT_EQ(candidates(many), 16);
  for (const std::string& bad : {std::string(), "O" + secret.substr(1), "X" + secret}) {
    EXPECT_EQ(decode_offer(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace kiv::transport
