/*
 * Checks grants through the file they are kept in: a row is granted, looked up and revoked by
 * comparing it whole, and a damaged file must survive all of these calls unchanged.
 */
#include "core/trust/grants.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::trust {
namespace {

using os::testing::must;

TEST(Grants, MatchInAllFourParts) {
  const home::testing::TestHome home;
  const Path file = home.dir.write("identity/trust/grants.json", "{\"rows\": []}");
  const GrantRow plain{"owner-shutdown", "bob", "n1"};
  // Differs from `plain` in the qualifier alone, so neither may match or revoke the other.
  const GrantRow narrow{"owner-shutdown", "bob", "n1", "sh"};

  must(GrantStore::grant(home, narrow));
  must(GrantStore::grant(home, narrow));
  EXPECT_THAT(GrantStore::load(home).rows, ::testing::ElementsAre(narrow));
  EXPECT_FALSE(GrantStore::load(home).granted(plain));
  EXPECT_FALSE(must(GrantStore::revoke(home, plain)));
  EXPECT_TRUE(must(GrantStore::revoke(home, narrow)));
  // Revoking the last row leaves an empty list, not a missing file.
  EXPECT_EQ(home.dir.read(file), "{\n  \"rows\": []\n}");
}

TEST(Grants, ADamagedFileGrantsNothingAndIsNotWrittenOver) {
  const home::testing::TestHome home;
  const Path file = home.dir.write("identity/trust/grants.json", "damaged");
  const GrantRow row{"owner-shutdown", "bob", "n1"};
  EXPECT_FALSE(GrantStore::grant(home, row));
  EXPECT_FALSE(GrantStore::load(home).granted(row));
  // Revoking from a damaged file is no error: it reports that there was no such row.
  EXPECT_FALSE(must(GrantStore::revoke(home, row)));
  EXPECT_EQ(home.dir.read(file), "damaged");
}

}  // namespace
}  // namespace kiv::trust
