#include "core/peer/exclusions.h"

#include <gtest/gtest.h>

namespace kiv::peer {
namespace {

TEST(Exclusions, DefaultsHideOnlyOurOwnEndpointsAndOverridesAny) {
  trust::SubnetStore subnets;
  subnets.subnets = {{.name = SubnetName::parse("open").value()},
                     {.name = SubnetName::parse("shy").value(), .hide_new_endpoints = true}};
  trust::VisibilityStore visibility;
  visibility.overrides = {{"shown", {{"shy", false}}}, {"muted", {{"open", true}}}};

  const Exclusions exclusions(visibility, subnets, Exclusions::Ids{"ours", "shown"});
  EXPECT_TRUE(exclusions.in_subnet("shy", "ours"));
  EXPECT_FALSE(exclusions.in_subnet("open", "ours"));
  for (const char* id : {"ours", "muted"}) EXPECT_TRUE(exclusions.anywhere(id)) << id;
  for (const char* id : {"theirs", "shown"}) EXPECT_FALSE(exclusions.anywhere(id)) << id;

  EXPECT_TRUE(Exclusions(visibility, subnets, std::nullopt).in_subnet("shy", "theirs"));
}

}  // namespace
}  // namespace kiv::peer
