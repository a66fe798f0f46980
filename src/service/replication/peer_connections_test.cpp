#include "service/replication/peer_connections.h"

#include <gmock/gmock.h>

namespace kiv::replication {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two nodes that dialed each other at once: the pump uses the later connection, falls back to the
// earlier when either end closes the later or it fails the pump, and holds none once both are gone.
TEST(PeerConnections, TheLatestIsUsedAndTheOtherTakesOverWhenItGoes) {
  PeerConnections conns;
  conns.opened("aa", 1);
  conns.opened("bb", 7);
  conns.opened("aa", 2);
  EXPECT_EQ(conns.current("aa"), 2u);
  EXPECT_THAT(conns.peers(), ElementsAre("aa", "bb"));

  conns.forget("aa", 2);
  EXPECT_EQ(conns.current("aa"), 1u);
  conns.forget("aa", 9);  // One it never held.
  conns.forget("cc", 1);
  EXPECT_EQ(conns.current("aa"), 1u);

  conns.opened("aa", 3);
  conns.forget("aa", 1);  // The earlier going changes nothing.
  EXPECT_EQ(conns.current("aa"), 3u);
  conns.forget("aa", 3);
  EXPECT_EQ(conns.current("aa"), std::nullopt);
  EXPECT_THAT(conns.peers(), ElementsAre("bb"));
  conns.forget("bb", 7);
  EXPECT_THAT(conns.peers(), IsEmpty());
}

}  // namespace
}  // namespace kiv::replication
