/*
 * Runs sweep() and reap_residue() on real directories in a temporary home. The first test sets up
 * slots for many verdicts side by side and compares the whole report, flattened to lines by
 * verdicts(); the second changes a slot between the two calls.
 */
#include "core/home/sweep.h"

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using os::testing::must;
using ::testing::ElementsAre;
using testing::TestHome;

// Keeps the order of the entries, so a comparison also checks that children come before their
// parent. A line reads "1 child RESIDUE-REAPABLE removed".
std::vector<std::string> verdicts(const SweepReport& report) {
  std::vector<std::string> lines;
  for (const auto& entry : report.entries) {
    lines.push_back(fmt::format("{} {} {}{}", entry.depth, entry.name, verdict_label(entry.verdict),
                                entry.removed ? " removed" : ""));
  }
  return lines;
}

TEST(Sweep, RemovesOnlyPlainResidue) {
  const TestHome home;
  // A new home has no fenery directory yet, so there is nothing to list.
  EXPECT_FALSE(sweep(home).root_listed);
  // The content "{" is no complete JSON, which makes these records corrupt. In unreadable,
  // info.json is a directory and cannot be read as a file. The plain file and cli@host must get no
  // entry.
  for (const char* file :
       {"corrupt/info.json", "deep/sub/info.json", "held/shells/sh/info.json", "linked/notes",
        "record/nested/unseen/notes", "residue/nested/.wseq", "residue/nested/child/notes",
        "spool/spool.db-wal", "spool/nested/shielded/notes", "unreadable/info.json/x", "file",
        "cli@host/io-events.log"}) {
    home.dir.write(Path("fenery") / file, "{");
  }
  home.dir.write("fenery/record/info.json", "null");
  home.make_bare_perch("empty");
  must(os::create_symlink("notes", home.perch("linked").dir() / "link"));
  // A link in the place of a slot is not a directory entry, so no-slot is missing from the report.
  must(os::create_symlink("residue", home.perch("no-slot").dir()));
  // Must stay in scope until after reap_residue(), or writing would no longer count as locked.
  const auto lock = must(lock_perch_sentinel(home.make_bare_perch("writing")));

  SweepReport report = sweep(home);
  EXPECT_EQ(report.count_of(SlotVerdict::residue_reapable), 2);
  EXPECT_TRUE(os::exists(home.perch("residue").dir()));
  reap_residue(report);
  EXPECT_EQ(verdicts(report), (std::vector<std::string>{
                                  "0 corrupt OCCUPIED-CORRUPT-RECORD",
                                  "0 deep OCCUPIED-RECORD",
                                  "0 empty RESIDUE-EMPTY",
                                  "1 sh OCCUPIED-CORRUPT-RECORD",
                                  "0 held OCCUPIED-CHILD-HELD",
                                  "0 linked OCCUPIED-REPARSE-POINT",
                                  "0 record OCCUPIED-RECORD",
                                  "1 child RESIDUE-REAPABLE removed",
                                  "0 residue RESIDUE-REAPABLE removed",
                                  "1 shielded SHIELDED-BY-REFUSED-PARENT",
                                  "0 spool RESIDUE-WITH-SPOOL",
                                  "0 unreadable OCCUPIED-UNREADABLE-RECORD",
                                  "0 writing OCCUPIED-WRITE-IN-FLIGHT",
                              }));
  EXPECT_FALSE(os::exists(home.perch("residue").dir()));
  // Of the 13 entries only child and residue are gone, which leaves 11.
  EXPECT_EQ(sweep(home).entries.size(), report.entries.size() - 2);
}

TEST(Sweep, SparesASlotThatCameBackToLife) {
  const TestHome home;
  home.dir.write("fenery/a/notes", "");
  SweepReport report = sweep(home);
  // Gives the slot a record after its classification, which the second look must find.
  home.make_perch("a");
  reap_residue(report);
  // The entry keeps its old verdict but is not marked as removed; the refusal shows in not_removed
  // alone.
  EXPECT_THAT(verdicts(report), ElementsAre("0 a RESIDUE-REAPABLE"));
  ASSERT_EQ(report.not_removed.size(), 1);
  EXPECT_EQ(report.not_removed[0].reason,
            "verdict changed between classification and removal — skipped");
  EXPECT_TRUE(read_info(home.perch("a")));
}

}  // namespace
}  // namespace kiv::home
