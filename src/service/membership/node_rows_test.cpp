/*
 * Runs rows_of once over a hand-built state in which each node stands for a different case, and
 * compares the whole list, so that order and absent nodes are checked too.
 */
#include "service/membership/node_rows.h"

#include <gmock/gmock.h>

#include "core/peer/testing/rows.h"
#include "core/protocol/testing/names.h"

namespace kiv::membership {
namespace {

using namespace protocol::testing;
using enum NodeStatus;
using peer::Status;
using peer::testing::row;

NodeId node(char digit) { return row(digit).node; }

TEST(NodeRows, AreSettledFromWhatIsKnownWhereTheyCanBe) {
  constexpr std::uint64_t now_ms = 1'000'000;
  KnownNodes known{.own_node = node('1'), .own_label = "here", .pump_period_ms = 30'000};
  for (const char digit : {'1', '2', '3', '7'}) {
    known.roster.members.push_back(
        {.pubkey_hex = node(digit).str(), .subnet = "lab", .label = digit == '3' ? "" : "listed"});
  }
  // Nodes 7, 8 and 9 must not appear: one is tombstoned, one is a member of another subnet only,
  // and one has nothing but a label in the registry.
  known.roster.tombstone("lab", node('7'), "1");
  known.roster.members.push_back({.pubkey_hex = node('8').str(), .subnet = "other"});

  peer::SubnetRegistry& registry = known.registries["lab"_subnet];
  // Node 5 is dormant, which counts as live but not as active. Node 2 is offline here and active
  // under the next endpoint, so it ends with one of each.
  registry.by_id["ann"_id] = {row('1', Status::offline), row('2', Status::offline),
                              row('4', Status::offline), row('5', Status::dormant)};
  registry.by_id["bob"_id] = {row('2', Status::active)};
  for (const char digit : {'2', '3', '9'}) registry.node_labels[node(digit)] = {"gossiped"};
  // With a period of 30,000 ms, an age of 90,000 still counts as online and 90,001 does not. Node
  // 4 was heard just now, yet its offline endpoint decides.
  known.heard = {{node('2'), now_ms - 90'000}, {node('3'), now_ms - 90'001}, {node('4'), now_ms}};

  EXPECT_THAT(known.rows_of("lab"_subnet, now_ms),
              testing::ElementsAre(NodeRow{node('1').str(), "here", 0, 0, online},
                                   NodeRow{node('2').str(), "listed", 1, 1, online},
                                   NodeRow{node('3').str(), "gossiped", 0, 0, unknown},
                                   NodeRow{node('4').str(), std::nullopt, 0, 0, offline},
                                   NodeRow{node('5').str(), std::nullopt, 0, 1, unknown}));
}

}  // namespace
}  // namespace kiv::membership
