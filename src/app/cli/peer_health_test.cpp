#include "app/cli/peer_health.h"

#include <gtest/gtest.h>

namespace kiv::cli {
namespace {

TEST(PeerHealth, EachVerdictHasItsLine) {
  peer::PumpHealth health;
  const auto line = [&] { return render_peer_health_line(health, 10'000); };
  EXPECT_EQ(line(), "");
  health.set_targets({"a", "b"}, 0);
  EXPECT_EQ(line(), "peer reachability: connecting (0/2 peers up yet)\n");
  health.note_failed("a", "alpn", {}, 1'000);
  health.note_failed("b", "alpn", {}, 2'000);
  EXPECT_EQ(line(),
            "peer reachability: DEGRADED — all 2/2 peers failing for 8s (stage: alpn); last "
            "successful dial: never; last admitted registry update: never\n");
  health.note_connected("a", {"a"}, 3'000);
  health.last_registry_admit_ms = 4'000;
  const std::string rest =
      " for 9s (stage: alpn); 1/2 connected; last successful dial: 7s ago; last admitted registry "
      "update: 6s ago\n";
  EXPECT_EQ(line(), "peer reachability: DEGRADED (partial) — 1 of 2 peers unreachable" + rest);
  health.note_node_absence({"b"}, 5'000);
  EXPECT_EQ(
      line(),
      "peer reachability: peers unreachable: 1 of 2 peers' nodes are offline in the registry," +
          rest);
  health.note_connected("b", {"a", "b"}, 11'000);
  EXPECT_EQ(line(),
            "peer reachability: healthy (2/2 peers connected; last successful dial 0s ago)\n");
}

}  // namespace
}  // namespace kiv::cli
