#include "core/peer/subnet_size.h"

#include <gtest/gtest.h>

#include "core/peer/testing/rows.h"

namespace kiv::peer {
namespace {

using testing::node_id;
using testing::row;

TEST(SubnetSize, CountsEachKnownNodeOnce) {
  const SubnetName lab = "lab"_subnet;
  EXPECT_EQ(size_of_subnet(lab, std::nullopt, {}, {}), (SubnetSize{.nodes = 1}));

  trust::RosterStore roster;
  for (const char member : {'a', 'b', 'c'}) roster.upsert_self({node_id(member).str(), "lab"});
  roster.upsert_self({node_id('d').str(), "work"});
  roster.tombstone("lab", node_id('c'), "1");
  Registries registries;
  registries[lab].by_id["bob"_perch] = {row('b'), row('e', Status::offline)};
  EXPECT_EQ(size_of_subnet(lab, node_id('a'), roster, registries),
            (SubnetSize{.nodes = 3, .endpoints = 1}));
}

}  // namespace
}  // namespace kiv::peer
