/*
 * Checks shell quoting, and percent coding both ways with its two failures.
 */
#include "base/text/escape.h"

#include <gtest/gtest.h>

namespace kiv::text {
namespace {

TEST(Escape, AShellSeesOneLiteralWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a-b=c", "/a-b=c"}, {"", "''"}, {"$x ~", "'$x ~'"}, {"it's", R"('it'\''s')"}, {"é", "'é'"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(shell_quote(word), quoted);
}

TEST(Escape, PercentCodingWorksOnBytes) {
  EXPECT_EQ(percent_encode("A-z_0.9~ /é%"), "A-z_0.9~%20%2F%C3%A9%25");
  // Hex digits are read in either case, and the "%" that "%25" yields starts no new escape.
  EXPECT_EQ(percent_decode("a+%c3%A9%2541").value(), "a+é%41");
  EXPECT_EQ(percent_decode("a%4").error(), Error(ErrorKind::unexpected_eof, "truncated escape"));
  // The digits go through hex_decode, which knows no sign.
  EXPECT_EQ(percent_decode("%+4").error(), Error(ErrorKind::invalid_data, "bad escape"));
}

}  // namespace
}  // namespace kiv::text
