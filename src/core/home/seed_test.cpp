/*
 * Fixes the JSON form of a seed in both directions, with the input that the reader tolerates or
 * rejects.
 */
#include "core/home/seed.h"

#include <gmock/gmock.h>

#include "base/json/json.h"
#include "base/os/testing/results.h"

namespace kiv::home {
namespace {

using os::testing::must;

TEST(Seed, KeepsItsWireForm) {
  const SeedResult taken{Seed{.parent_pid = 7, .session_id = "s1", .created = "1700"}};
  const std::string wire = R"({"seed":{"parent_pid":7,"session_id":"s1","created":"1700"}})";
  EXPECT_EQ(json::write(taken), wire);
  EXPECT_EQ(must(json::read<SeedResult>(wire)).seed, taken.seed);
  EXPECT_EQ(json::write(SeedResult{}), "{}");
  // A null counts as absent, and an unknown key is ignored.
  EXPECT_EQ(must(json::read<SeedResult>(R"({"seed":null,"more":1})")).seed, std::nullopt);
  // This pid is 2^32, which would become 0 if cut to 32 bits; reading must fail instead.
  EXPECT_FALSE(json::read<Seed>(R"({"parent_pid":4294967296,"session_id":"s","created":"1"})"));
}

}  // namespace
}  // namespace kiv::home
