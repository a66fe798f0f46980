/*
 * Runs the branch store against git repositories and checks what is easily lost: recovery from a
 * broken creation, both listing orders, byte-exact batch reads and the bounded wait for a lock.
 * The last test covers the sweep of stale index locks, using a controlled clock and file times set
 * relative to it.
 */
#include "core/context/branch_store.h"

#include "base/os/file.h"
#include "base/os/testing/scoped_env.h"
#include "core/context/stale_locks.h"
#include "core/context/testing/test_store.h"

namespace kiv::context {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using ::testing::ElementsAre;
using testing::TestStore;

TEST(BranchStore, FinishesARepositoryWhoseCreationWasCutShort) {
  const os::testing::TempDir dir;
  // HEAD alone makes no repository, since git also expects objects and refs.
  dir.write("HEAD", "ref: refs/heads/master\n");
  const auto store = must(BranchStore::open_or_init(dir.path()));
  must(store.ensure_branch("a-bob"));
  EXPECT_THAT(must(store.branches()), ElementsAre("a-bob"));
}

TEST(BranchStore, ListsBranchesByNameAndTipsByRecency) {
  const TestStore store;
  const std::string tree = store.git({"mktree"});
  for (const auto& [name, time] : {std::pair{"p-a", 1}, {"p-b", 3}, {"a-c", 2}}) {
    // Raw commit objects allow fixed dates of 1, 3 and 2 seconds after the epoch. Recency then
    // gives p-b, a-c, p-a, which differs from both the order of names and that of creation.
    const std::string commit = fmt::format(
        "tree {0}\nauthor x <x> {1} +0000\ncommitter x <x> {1} +0000\n\nm\n", tree, time);
    store.git(
        {"branch", name, store.git({"hash-object", "-t", "commit", "-w", "--stdin"}, commit)});
  }
  EXPECT_THAT(must(store.branch_store().branches()), ElementsAre("a-c", "p-a", "p-b"));
  EXPECT_THAT(must(store.branch_store().branch_tips_by_recency()),
              ElementsAre(BranchTip{"p-b", store.tip("p-b")}, BranchTip{"a-c", store.tip("a-c")},
                          BranchTip{"p-a", store.tip("p-a")}));
}

TEST(BranchStore, ReadsFilesOfAnyContentInOneBatch) {
  const TestStore store;
  // The length keeps the NUL in the string. The content mimics the end of a "missing" answer, so a
  // parser that looked for lines instead of counting bytes would lose its place.
  const std::string awkward("\n\0 missing\n", 11);
  store.put("a-bob", "a \"b\"\t\n.md", awkward);
  auto entries = must(store.branch_store().tree_at(store.put("a-bob", "empty", "")));
  EXPECT_EQ(entries.front().path, "a \"b\"\t\n.md");
  // No object has this id, so its slot must be empty without shifting the two answers behind it.
  entries.insert(entries.begin(), {.object = std::string(40, '1')});
  EXPECT_THAT(must(store.branch_store().read_all(entries)), ElementsAre(std::nullopt, awkward, ""));
  EXPECT_EQ(must(store.branch_store().read_at("a-bob", "absent")), std::nullopt);
}

TEST(BranchStore, ACommitGivesUpOnAWorktreeThatStaysLocked) {
  const TestStore store;
  const Path worktree = must(store.ensure_agent_worktree("bob"_id));
  // The lock is taken through a link and the commit uses the real path, so both spellings must
  // lead to the same lock.
  must(os::create_symlink(worktree, store.home / "link"));
  const auto held = must(store.branch_store().lock_worktree(store.home / "link"));

  EXPECT_EQ(wait_bound(), 10s);
  // Surrounding spaces and a plus sign must still be read as 30 ms.
  const os::testing::ScopedEnv bound("KIV_TEST_WT_LOCK_WAIT_MS", " +30 ");
  const Error error = store.commit_live("bob"_id, "blocked").error();
  EXPECT_EQ(error.kind, ErrorKind::timed_out);
  EXPECT_THAT(error.text,
              ::testing::MatchesRegex(
                  "WORKTREE_LOCK_TIMEOUT: .*/kiv-wt-locks/[0-9a-f]{16}\\.lock not acquired "
                  "after [0-9]+ms \\(bound 30ms\\) for worktree .*/agents/bob"));
}

TEST(StaleLocks, OnlyOldAndEmptyOnesAreSwept) {
  const home::testing::TestHome home;
  const auto lock = [&](const Path& git_dir, std::string_view content, std::int64_t age_ms) {
    Path path = home.dir.write(git_dir / "index.lock", content);
    must(os::set_modified_ms(path, home.clock.now_ms() - age_ms));
    return path;
  };
  // With a limit of 60 s, an age of exactly 60,000 ms is swept and 59,999 ms is not. A time in the
  // future or any content also spares a lock, however old it is.
  const Path top = lock("", "", 60'000);
  const Path old = lock("worktrees/old", "", 90'000);
  lock("worktrees/young", "", 59'999);
  lock("worktrees/future", "", -90'000);
  lock("worktrees/written", "DIRC", 90'000);
  EXPECT_THAT(sweep_stale_index_locks(home.root(), 60s, home.clock), ElementsAre(top, old));
  EXPECT_FALSE(os::exists(old));
}

}  // namespace
}  // namespace kiv::context
