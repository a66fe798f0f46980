#include "core/home/lent_databases.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/sqlite/database.h"
#include "core/home/settling_spool.h"
#include "core/home/spool.h"
#include "core/home/spool_schema.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using os::testing::must;

// Run apart: keeping connections open is for the rest of the process.
TEST(LentDatabases, AConnectionIsTakenAgainOnlyForTheFileThatItOpened) {
  const auto run = os::testing::run_forked([] {
    const testing::TestHome home;
    const home::Perch perch = home.make_bare_perch("bob");
    keep_connections_open();
    must(spool_message(perch, "amy", "one"));
    must(spool_message(perch, "amy", "two"));
    EXPECT_EQ(must(pending_count(perch)), 2U);
    // Another writer's rows are seen through the kept connection.
    must(must(open_spool(perch)).execute("DELETE FROM messages WHERE body = 'one'"));
    const auto left = must(peek_all(perch));
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].body, "two");

    // Deleted with its log, as whoever deletes a spool does, and made again by the next message.
    std::filesystem::remove_all(perch.dir());
    must(spool_message(perch, "amy", "three"));
    const auto waiting = must(peek_all(perch));
    ASSERT_EQ(waiting.size(), 1U);
    EXPECT_EQ(waiting[0].body, "three");
  });
  EXPECT_EQ(run.status, 0) << run;
}

// A peer's operation is marked, and a held message settled, without waiting for the disk; the
// connection that did it waits for the next message that it keeps.
TEST(LentDatabases, WritesThatDoNotWaitLeaveTheKeptConnectionWaitingForTheDiskAgain) {
  const auto run = os::testing::run_forked([] {
    const testing::TestHome home;
    const Perch perch = home.make_bare_perch("bob");
    keep_connections_open();
    const auto waits_for_the_disk = [&] {
      LentDatabase kept = must(lend_spool(perch));
      EXPECT_FALSE(kept->writes_lazily());
    };
    EXPECT_TRUE(must(wan_mark_seen(perch, "op-1")));
    EXPECT_FALSE(must(wan_mark_seen(perch, "op-1")));
    EXPECT_TRUE(must(wan_seen(perch, "op-1")));
    waits_for_the_disk();
    const SpoolId held = must(hold_new_message(perch, "amy", "held", {TakerLeg::idle_inject}));
    must(settle_held(perch, std::span(&held, 1)));
    waits_for_the_disk();

    // So does a settling spool, which settles on the kept connection too. Where the spool's file
    // has been deleted and made again since the settling spool was opened, its rows are numbered
    // afresh: a late settle of a message held before must not settle the new one of its number.
    SettlingSpool settling(perch);
    must(settling.open());
    const auto is_held = [&](SpoolId id) {
      for (const SpooledMsg& row : must(audit_rows(perch))) {
        if (row.id == id) return row.held;
      }
      return false;
    };
    const SpoolId typed = must(hold_new_message(perch, "amy", "typed", {TakerLeg::idle_inject}));
    must(settling.mark_in_doubt(typed));
    waits_for_the_disk();
    must(settling.settle(typed));
    EXPECT_FALSE(is_held(typed));
    waits_for_the_disk();
    std::filesystem::remove_all(perch.dir());
    const SpoolId again = must(hold_new_message(perch, "amy", "again", {TakerLeg::idle_inject}));
    ASSERT_EQ(again, held);  // Numbered afresh: the first row of the new file.
    ASSERT_TRUE(is_held(again));
    EXPECT_FALSE(settling.settle(held).has_value());
    EXPECT_TRUE(is_held(again));
    waits_for_the_disk();

    // So too where a connection to the file that held the row was out as the spool was made again,
    // and is kept beside one to the new file, given back after it: the settle goes to the file
    // that held the row, or nowhere.
    SettlingSpool late(perch);
    must(late.open());
    const SpoolId first = must(hold_new_message(perch, "amy", "first", {TakerLeg::idle_inject}));
    {
      std::optional<LentDatabase> old_file = must(lend_spool(perch));
      std::filesystem::remove_all(perch.dir());
      must(hold_new_message(perch, "amy", "other", {TakerLeg::idle_inject}));
      ASSERT_EQ(must(hold_new_message(perch, "amy", "other", {TakerLeg::idle_inject})), first);
      const LentDatabase new_file = must(lend_spool(perch));
      old_file.reset();
    }
    std::ignore = late.settle(first);
    EXPECT_TRUE(is_held(first));
  });
  EXPECT_EQ(run.status, 0) << run;
}

// A spool deleted and made again numbers its rows afresh. A late settle, or a release, of a row
// that the old file held must not reach the row of that number that the new file holds for a
// message being typed: settled, it would never be typed should the daemon die first; released, it
// would be typed twice.
TEST(LentDatabases, ALateUseOfARowOfASpoolMadeAgainLeavesTheNewSpoolsRowAlone) {
  const auto run = os::testing::run_forked([] {
    const testing::TestHome home;
    const Perch perch = home.make_bare_perch("bob");
    keep_connections_open();
    const auto held = [&](SpoolId id) {
      const auto rows = must(audit_rows(perch));
      return std::ranges::any_of(rows,
                                 [&](const SpooledMsg& row) { return row.id == id && row.held; });
    };
    const auto hold = [&] {
      return must(hold_new_message(perch, "amy", "typed", {TakerLeg::idle_inject}));
    };
    SettlingSpool settling(perch);
    must(settling.open());
    const SpoolId typed = hold();

    // While a connection to the old file is kept, the new one is another file on the disk too.
    // The old one is put aside rather than deleted, for what follows.
    const Path aside(perch.spool_db().native() + "-aside");
    must(os::rename(perch.spool_db(), aside));
    must(remove_spool(perch));
    ASSERT_EQ(hold(), typed);
    std::ignore = settling.release_in_doubt(std::span(&typed, 1));
    EXPECT_TRUE(held(typed));

    // Once nothing holds the old file open (the lends of the new one have closed those of the old),
    // the next file may be given its place on the disk, as ext4 gives a deleted file's to the next
    // one made: here the new spool's rows are written into the old file's place, and it is put
    // back.
    const Path image(perch.spool_db().native() + "-image");
    must(must(lend_spool(perch))->execute(fmt::format("VACUUM INTO '{}'", image.native())));
    std::ofstream(aside, std::ios::binary | std::ios::trunc) << std::ifstream(image).rdbuf();
    must(remove_spool(perch));
    must(os::rename(aside, perch.spool_db()));
    ASSERT_TRUE(held(typed));
    std::ignore = settling.settle(typed);
    EXPECT_TRUE(held(typed));
    std::ignore = settling.mark_in_doubt(typed);
    EXPECT_FALSE(must(audit_rows(perch))[0].in_doubt);
  });
  EXPECT_EQ(run.status, 0) << run;
}

// A message given back late, as one whose typing ended with nothing of it written, or whose show
// failed, goes back in the file that held it, whether the process keeps its connections or the
// settling spool its own: a spool made again since holds another message of that number, being
// typed, which a release by the path would have typed twice.
TEST(LentDatabases, ALateReleaseOfARowOfASpoolMadeAgainLeavesTheNewSpoolsRowAlone) {
  using Release = Result<> (SettlingSpool::*)(std::span<const SpoolId>);
  for (const Release release : {&SettlingSpool::release, &SettlingSpool::release_claims}) {
    for (const bool kept : {true, false}) {
      const auto run = os::testing::run_forked([&] {
        const testing::TestHome home;
        const Perch perch = home.make_bare_perch("bob");
        if (kept) keep_connections_open();
        const auto held = [&] {
          std::vector<SpoolId> ids;
          for (const SpooledMsg& row : must(audit_rows(perch))) {
            if (row.held) ids.push_back(row.id);
          }
          return ids;
        };
        const auto hold = [&] {
          return must(hold_new_message(perch, "amy", "typed", {TakerLeg::idle_inject}));
        };
        SettlingSpool settling(perch);
        must(settling.open());
        const SpoolId given_back = hold();
        const SpoolId typed = hold();
        must((settling.*release)(std::span(&given_back, 1)));
        EXPECT_EQ(held(), std::vector{typed});
        EXPECT_EQ(must(pending_count(perch)), 1U);

        must(remove_spool(perch));
        ASSERT_EQ(hold(), given_back);
        ASSERT_EQ(hold(), typed);
        std::ignore = (settling.*release)(std::span(&typed, 1));
        EXPECT_EQ(held(), (std::vector{given_back, typed}));
        EXPECT_EQ(must(pending_count(perch)), 0U);
      });
      EXPECT_EQ(run.status, 0) << (kept ? "kept: " : "own: ") << run;
    }
  }
}

// A file deleted and made again as a connection to it is opened is not the one that the path
// names once it is open: the connection, to the old file, is not kept for the path.
TEST(LentDatabases, AConnectionToAFileMadeAgainAsItWasOpenedIsNotKept) {
  const auto run = os::testing::run_forked([] {
    const testing::TestHome home;
    keep_connections_open();
    const Path file = home.perch("bob").dir() / "words.db";
    must(os::create_directories(file.parent_path()));
    const auto make = [&](std::string_view word) {
      sqlite::Database made = must(sqlite::Database::open(file));
      must(made.execute("CREATE TABLE words (word)"));
      must(made.execute("INSERT INTO words VALUES (?1)", word));
    };
    make("old");
    const auto open_plainly = [&] { return sqlite::Database::open(file); };
    must(lend(file, [&]() -> Result<sqlite::Database> {
      sqlite::Database opened = KIV_TRY(open_plainly());
      for (const char* part : {"", "-wal", "-shm"}) std::filesystem::remove(file.native() + part);
      make("new");
      return opened;
    }));
    EXPECT_EQ(must(must(lend(file, open_plainly))->value<std::string>("SELECT word FROM words")),
              "new");
  });
  EXPECT_EQ(run.status, 0) << run;
}

// A use that ends early, as one cut short by an error or an exception does, leaves no open
// transaction and no lazy commits to the next.
TEST(LentDatabases, AConnectionIsGivenBackAsEveryUseExpectsItOrClosed) {
  const auto run = os::testing::run_forked([] {
    const testing::TestHome home;
    const Perch perch = home.make_bare_perch("bob");
    keep_connections_open();
    must(spool_message(perch, "amy", "one"));
    {
      LentDatabase left_open = must(lend_spool(perch));
      must(left_open->execute("BEGIN IMMEDIATE"));
      must(left_open->execute("DELETE FROM messages"));
    }
    {
      LentDatabase left_lazy = must(lend_spool(perch));
      must(left_lazy.write_lazily());
    }
    // The next message is kept, and the open transaction's change was rolled back.
    must(spool_message(perch, "amy", "two"));
    EXPECT_EQ(must(must(open_spool(perch)).value<int>("SELECT COUNT(*) FROM messages")), 2);
    LentDatabase next = must(lend_spool(perch));
    EXPECT_FALSE(next->in_transaction());
    EXPECT_FALSE(next->writes_lazily());
  });
  EXPECT_EQ(run.status, 0) << run;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::ranges::distance(std::filesystem::directory_iterator("/proc/self/fd")));
}

// A daemon that sends to ever more endpoints keeps no more connections open for that, and those
// of the endpoints sent to last are the ones kept.
TEST(LentDatabases, ThoseKeptAreBoundedWhateverTheNumberOfFiles) {
  const auto run = os::testing::run_forked([] {
    const testing::TestHome home;
    keep_connections_open();
    const auto spool_to = [&](int number) {
      must(spool_message(home.make_bare_perch(fmt::format("ep{}", number)), "amy", "hi"));
    };
    const int filled = static_cast<int>(most_connections_kept) + 10;
    for (int number = 0; number < filled; ++number) spool_to(number);
    const std::size_t once_full = open_descriptors();
    for (int number = filled; number < 2 * filled; ++number) spool_to(number);
    EXPECT_LE(open_descriptors(), once_full);

    // The last one's is taken again: its file is not opened anew.
    const Perch last = home.make_bare_perch(fmt::format("ep{}", 2 * filled - 1));
    const std::size_t before = open_descriptors();
    LentDatabase kept = must(lend_spool(last));
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(must(pending_count(last)), 1U);
  });
  EXPECT_EQ(run.status, 0) << run;
}

// One given back to a full shelf, where the one given back longest ago is the only other of its
// file, is still kept for that file, and the shelf can be emptied after.
TEST(LentDatabases, AConnectionGivenBackToAFullShelfAfterTheOtherOfItsFileIsKept) {
  const auto run = os::testing::run_forked([] {
    const testing::TestHome home;
    keep_connections_open();
    const Perch perch = home.make_bare_perch("bob");
    must(spool_message(perch, "amy", "one"));
    {
      LentDatabase later = must(lend_spool(perch));
      must(lend_spool(perch));  // Opened anew, and given back first: the oldest on the shelf.
      // The shelf fills up, bob's the oldest on it, as `later` is out.
      for (std::size_t number = 1; number < most_connections_kept; ++number) {
        must(spool_message(home.make_bare_perch(fmt::format("ep{}", number)), "amy", "hi"));
      }
    }
    const std::size_t before = open_descriptors();
    {
      LentDatabase kept = must(lend_spool(perch));
      EXPECT_EQ(open_descriptors(), before);
    }
    close_databases_at_end(home);
  });
  EXPECT_EQ(run.status, 0) << run;
}

// The connections kept grow with the spools that they read no further than their caches.
TEST(LentDatabases, AKeptConnectionCachesNoMoreThanItsBoundHoweverBigItsFile) {
  const auto run = os::testing::run_forked([] {
    const testing::TestHome home;
    keep_connections_open();
    const Perch perch = home.make_bare_perch("bob");
    // A megabyte of messages, all read.
    const std::string body(500, 'b');
    for (int number = 0; number < 2000; ++number) must(spool_message(perch, "amy", body));
    EXPECT_EQ(must(peek_all(perch)).size(), 2000U);

    LentDatabase kept = must(lend_spool(perch));
    EXPECT_GT(kept->cache_bytes(), 0U);
    // SQLite counts a few records of its own beside each page.
    EXPECT_LE(kept->cache_bytes(), most_cache_bytes_of_each * 9 / 8);
  });
  EXPECT_EQ(run.status, 0) << run;
}

// A log that a send's commit finds long is folded in once the send is answered, by the connection
// kept for its file; a spool deleted meanwhile is not made again by the fold.
TEST(LentDatabases, ALogFoundLongInACommitIsFoldedOnceTheCommitsUserIsDone) {
  const auto run = os::testing::run_forked([] {
    const testing::TestHome home;
    const Perch perch = home.make_bare_perch("bob");
    keep_connections_open();
    const auto folded_size = [&] { return must(os::file_info(perch.spool_db())).size; };
    const std::string body(4000, 'x');
    {
      const sqlite::LaterFolds folds;
      for (int message = 0; message < 100; ++message) must(spool_message(perch, "amy", body));
      EXPECT_LT(folded_size(), 20 * 4096);
    }
    EXPECT_GT(folded_size(), 100 * 4096);
    EXPECT_EQ(must(pending_count(perch)), 100U);
    {
      const sqlite::LaterFolds folds;
      for (int message = 0; message < 100; ++message) must(spool_message(perch, "amy", body));
      std::filesystem::remove_all(perch.dir());
    }
    EXPECT_FALSE(os::exists(perch.spool_db()));
  });
  EXPECT_EQ(run.status, 0) << run;
}

}  // namespace
}  // namespace kiv::home
