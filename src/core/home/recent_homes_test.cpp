#include "core/home/recent_homes.h"

#include <gmock/gmock.h>

#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using namespace ::testing;

TEST(RecentHomes, TheProjectsChoicesComeFirst) {
  const testing::TestHome home;
  home.dir.write("recent_home", "a\r\n\n b \nc\n");
  record_home(home, "project", " c ");
  record_home(home, std::nullopt, "b");
  record_home(home, "project", " ");
  EXPECT_EQ(home.dir.read("recent_home"), "b\nc\na");
  EXPECT_THAT(mru_preference(home, "project"), ElementsAre("c", "b", "a"));
  EXPECT_THAT(mru_preference(home, std::nullopt), ElementsAre("b", "c", "a"));
}

TEST(RecentHomes, KeepsSixteenAndWritesNowhereElse) {
  const testing::TestHome home;
  for (int n = 0; n < 17; ++n) record_home(home, "../stray", std::to_string(n));
  EXPECT_THAT(mru_preference(home, std::nullopt), AllOf(SizeIs(16), Not(Contains("0"))));
  EXPECT_THAT(home.dir.names(), ElementsAre("recent_home"));
}

}  // namespace
}  // namespace kiv::home
