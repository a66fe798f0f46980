#include "base/os/user.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace kiv::os {
namespace {

constexpr std::string_view passwd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "ada:x:1000:1000:Ada:/home/ada:/bin/bash\n"
    "bob:x:1001:1001::/home/bob:/bin/sh\n"
    "cy:x:1002:1000::/home/cy:/bin/sh\n"
    "broken line\n";
constexpr std::string_view group =
    "root:x:0:\n"
    "ada:x:1000:\n"
    "bob:x:1001:\n"
    "dev:x:2000:ada,bob\n"
    "ghosts:x:2001:nobody-knows-me\n"
    "empty:x:2002:\n";

// A group is its accounts' own, those whose primary group it is and those that it lists; one that
// names an account that no database knows, or that no file names, has accounts none can tell.
TEST(AccountsInGroup, AreThoseWhoseOwnItIsAndThoseItLists) {
  const struct {
    gid_t gid;
    std::optional<std::vector<uid_t>> accounts;
  } cases[] = {
      {1001, std::vector<uid_t>{1001}},
      {1000, std::vector<uid_t>{1000, 1002}},  // Another account has it for its own.
      {2000, std::vector<uid_t>{1000, 1001}},
      {2002, std::vector<uid_t>{}},
      {2001, std::nullopt},
      {3000, std::nullopt},
  };
  for (const auto& [gid, accounts] : cases) {
    auto found = accounts_in_group(gid, passwd, group);
    if (found) std::ranges::sort(*found);
    EXPECT_EQ(found, accounts) << gid;
  }
}

}  // namespace
}  // namespace kiv::os
