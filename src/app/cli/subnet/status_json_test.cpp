/*
 * Pins the exact JSON text of the status document. One case is an empty status, which shows the
 * members that are always there; the other fills nearly every field. Whole strings are compared,
 * so a renamed, reordered or retyped member fails.
 */
#include <gtest/gtest.h>

#include "app/cli/subnet/status.h"
#include "base/json/json.h"
#include "core/protocol/testing/names.h"

namespace kiv::cli::subnet {
namespace {

// The first subnet has its modes, a pending change and two nodes, while the second has only a
// name. Node "bb" has no label or status, which covers null and the default of not online. The
// size of 3 endpoints differs on purpose from the 2 live ones in the rows: the document must take
// the size as given.
SubnetStatus full_status() {
  peer::PumpHealth health{.peers_total = 2, .live_peers = 1, .connected = {"aa"}};
  health.failing["bb"] = "dial";
  return {.subnets = {{.name = "lab"_subnet,
                       .size = {.nodes = 2, .endpoints = 3},
                       .declared_mode = trust::Mode::closed,
                       .captured_mode = "open",
                       .pending = trust::DeclaredSeen{trust::Mode::open, 7},
                       .nodes = {{.node = "aa",
                                  .label = "desk",
                                  .active = 1,
                                  .live = 2,
                                  .status = membership::NodeStatus::online},
                                 {.node = "bb"}}},
                      {.name = "home"_subnet}},
          .daemon_running = true,
          .peer_health = health,
          .inbound = trust::inbound::Blocked{"nft", "kiv node firewall allow"}};
}

TEST(SubnetStatus, TheDocumentKeepsItsMembersTheirOrderAndTheirTypes) {
  // With no peer health, its members vanish altogether, while "inbound" remains with the verdict
  // "unknown".
  EXPECT_EQ(json::write(status_json({})),
            R"({"daemon_running":false,"subnets":[],"inbound":{"verdict":"unknown"}})");
  // The "home" entry stops after its empty "nodes", which shows that missing optional members are
  // left out.
  EXPECT_EQ(json::write(status_json(full_status())),
            R"({"daemon_running":true,"subnets":[{"name":"lab","node_count":2,"endpoint_count":3,)"
            R"("nodes":[{"node":"aa","label":"desk","active":1,"total":2,"online":true},)"
            R"({"node":"bb","label":null,"active":0,"total":0,"online":false}],)"
            R"("declared_mode":"closed","captured_mode":"open","pending_declared_mode":"open",)"
            R"("pending_seen_ms":7},{"name":"home","node_count":0,"endpoint_count":0,"nodes":[]}],)"
            R"("peer_health":{"peers_total":2,"live_peers":1,"connected":["aa"],)"
            R"("failing":{"bb":"dial"}},"peer_health_verdict":"idle",)"
            R"("inbound":{"verdict":"blocked","firewall":"nft","fix":"kiv node firewall allow"}})");
}

}  // namespace
}  // namespace kiv::cli::subnet
