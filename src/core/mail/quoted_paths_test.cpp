/*
 * Runs a table of texts through quoted_path_candidates and compares the exact lists, order
 * included. In the second row `."/c"` is left out because its leading full stop ends the trimming
 * at once.
 */
#include "core/mail/quoted_paths.h"

#include <gtest/gtest.h>

namespace kiv::mail {
namespace {

TEST(QuotedPaths, AreTheWordsThatLookLikePaths) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::vector<std::string> paths;
  } cases[] = {
      {R"(see `/a/b` and "/a/b". (~/c); C:\d)", 9, {"/a/b", "~/c", R"(C:\d)"}},
      {R"(<'/a.txt.'.>. ./b ."/c")", 9, {"/a.txt"}},
      {"/ /. ~ C:/ 1:/a a/b ~/", 9, {"~/"}},
      {"/a /a /b /c", 2, {"/a", "/b"}},
      {"/a", 0, {}},
  };
  for (const auto& [text, max, paths] : cases) {
    EXPECT_EQ(quoted_path_candidates(text, max), paths) << text;
  }
}

}  // namespace
}  // namespace kiv::mail
