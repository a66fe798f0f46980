/*
 * Checks the exact bytes that appends leave in the two logs, and the sizes they return.
 */
#include "core/mail/history.h"

#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "core/home/perch.h"

namespace kiv::mail::history {
namespace {

using os::testing::must;

TEST(History, EndsEachEntryWithOneLineFeed) {
  const os::testing::TempDir dir;
  EXPECT_EQ(must(append_record(home::Perch::listed(dir / "bob"), "abc")), 4);
  EXPECT_EQ(must(append_record(home::Perch::listed(dir / "bob"), "abc\n")), 4);
  // An empty text is still an entry: a lone line feed, 1 byte.
  EXPECT_EQ(must(append_record(home::Perch::listed(dir / "bob"), "")), 1);
  EXPECT_EQ(dir.read("bob/history.log"), "abc\nabc\n\n");

  must(append_digest_entry(home::Perch::listed(dir / "bob"), "first"));
  // The line feed in "a\nb" must reach the log escaped, or it would split the entry in two.
  must(append_context_entry(home::Perch::listed(dir / "bob"), "live", "a\nb", "now"));
  EXPECT_EQ(dir.read("bob/digest.log"),
            "first\n{\"context_kind\":\"live\",\"body\":\"a\\nb\",\"ts\":\"now\"}\n");
}

}  // namespace
}  // namespace kiv::mail::history
