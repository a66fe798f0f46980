/*
 * Builds a RoundCtx in memory, with one roster row for each reason to be left out, and checks the
 * targets that remain.
 */
#include "service/replication/round_targets.h"

#include <gmock/gmock.h>

#include "core/protocol/testing/names.h"

namespace kiv::replication {
namespace {

using namespace ::testing;
using protocol::testing::node_id;

TEST(RoundTargets, AreTheOtherMembersOfTheServedSubnets) {
  RoundCtx round;
  for (const char* name : {"work", "home", "away"}) {
    round.subnets.subnets.push_back({.name = SubnetName::parse(name).value()});
  }
  round.attachment.detached = {"away"};
  const auto member = [&](char node, const char* subnet) {
    round.roster.members.push_back({.pubkey_hex = node_id(node).str(), .subnet = subnet});
  };
  member('a', "home");  // This node.
  member('b', "home");
  member('b', "work");
  member('c', "home");
  member('d', "away");
  member('e', "elsewhere");  // A subnet that this node does not hold.
  round.roster.tombstones.push_back({.pubkey_hex = node_id('c').str(), .subnet = "home"});

  // Of the five nodes only 'b' is left: 'a' is this node, 'c' is removed, 'd' is in a detached
  // subnet and 'e' in an unknown one. Work comes before home, as in the store, though the roster
  // names home first.
  EXPECT_THAT(round_targets(round, node_id('a')),
              ElementsAre(Pair(node_id('b').str(), ElementsAre("work"_subnet, "home"_subnet))));
}

}  // namespace
}  // namespace kiv::replication
