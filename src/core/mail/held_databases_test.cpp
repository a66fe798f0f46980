#include "core/mail/held_databases.h"

#include <filesystem>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/mail/short_id.h"

namespace kiv::mail {
namespace {

using home::testing::TestHome;
using os::testing::must;

TEST(HeldDatabases, AreMadeAndLeaveTheLogFreeToBeFoldedAndBegunAgain) {
  const TestHome home;
  const HeldDatabases held = must(HeldDatabases::open(home));
  EXPECT_TRUE(std::filesystem::exists((home.fenery_dir() / ".registry").native()));

  // Each id is a commit of its own. Were the holder reading, no fold could finish and the log
  // would hold every one of them.
  constexpr int commits = 400;
  for (int n = 0; n < commits; ++n) {
    const std::string body = std::to_string(n);
    must(mint_in(home, {.owner = "bob", .from_id = "alice", .body = body, .created_ms = 1}));
  }
  constexpr std::uintmax_t frame = 4096 + 24;
  EXPECT_LT(std::filesystem::file_size((home / "messages/index.db-wal").native()), 100 * frame);
}

}  // namespace
}  // namespace kiv::mail
