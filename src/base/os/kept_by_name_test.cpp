#include "base/os/kept_by_name.h"

#include <string>

#include <gtest/gtest.h>

namespace kiv::os::testing {
namespace {

// Each name gives back what was kept under it, once; at the limit the one given back longest ago
// makes room, and a name kept already keeps what it has.
TEST(KeptByName, GivesBackByNameAndForgetsTheOldestFirst) {
  KeptByName<int> kept(2);
  kept.give_back("a", 1);
  kept.give_back("b", 2);
  kept.give_back("a", 10);
  EXPECT_EQ(kept.take("a"), 1);
  EXPECT_EQ(kept.take("a"), std::nullopt);
  kept.give_back("a", 3);  // Now the newest: b goes first.
  kept.give_back("c", 4);
  EXPECT_EQ(kept.size(), 2U);
  EXPECT_FALSE(kept.contains("b"));
  EXPECT_EQ(kept.take("c"), 4);
  EXPECT_EQ(kept.take("a"), 3);
  kept.give_back("d", 5);
  kept.clear();
  EXPECT_EQ(kept.take("d"), std::nullopt);
}

}  // namespace
}  // namespace kiv::os::testing
