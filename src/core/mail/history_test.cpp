#include "core/mail/history.h"

#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::mail::history {
namespace {

using os::testing::must;

TEST(History, EndsEachEntryWithOneLineFeed) {
  const os::testing::TempDir dir;
  EXPECT_EQ(must(append_record(dir / "bob", "abc")), 4);
  EXPECT_EQ(must(append_record(dir / "bob", "abc\n")), 4);
  EXPECT_EQ(must(append_record(dir / "bob", "")), 1);
  EXPECT_EQ(dir.read("bob/history.log"), "abc\nabc\n\n");

  must(append_digest_entry(dir / "bob", "first"));
  must(append_context_entry(dir / "bob", "live", "a\nb", "now"));
  EXPECT_EQ(dir.read("bob/digest.log"),
            "first\n{\"context_kind\":\"live\",\"body\":\"a\\nb\",\"ts\":\"now\"}\n");
}

}  // namespace
}  // namespace kiv::mail::history
