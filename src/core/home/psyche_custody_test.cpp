#include "core/home/psyche_custody.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using os::testing::must;

TEST(PsycheCustody, OnlyANestedPerchHoldsASession) {
  const testing::TestHome home;
  const home::Perch psyche = home.perch("bob-psyche");
  must(write_psyche_sid(home.perch("alice"), "top"));
  must(write_psyche_sid(psyche, "s1\n"));
  EXPECT_EQ(home.dir.read(psyche.dir() / "psyche-custody.json"), R"({"session_id":"s1\n"})");
  EXPECT_EQ(custody_squatter(home, "s1"), "bob-psyche");
  EXPECT_EQ(custody_squatter(home, "top"), std::nullopt);

  must(clear_psyche_sid(psyche));
  must(clear_psyche_sid(psyche));
  EXPECT_EQ(custody_squatter(home, "s1"), std::nullopt);
  must(write_psyche_sid(psyche, "  "));
  EXPECT_EQ(read_psyche_sid(psyche), std::nullopt);
}

}  // namespace
}  // namespace kiv::home
