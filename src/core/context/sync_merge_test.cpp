/*
 * Plays out exchanges between stores that stand for separate nodes and checks what apply_fetched
 * leaves behind. The usual path is put on one store, then pull, which bundles the sender's branch,
 * fetches it into the receiver and applies the fetched tip. Checks then look at the report, the
 * committed files, the worktree on disk and the conflict records. Trees that the ordinary helpers
 * would not produce are built object by object with raw_tree, blob and commit_tree. Each test
 * makes its own stores, so the order of calls matters only within a test, where later steps build
 * on the histories of earlier ones.
 */
#include "core/context/sync_merge.h"

#include "base/os/file.h"
#include "base/text/encoding.h"
#include "core/context/bundle.h"
#include "core/context/conflicts.h"
#include "core/context/marker.h"
#include "core/context/testing/test_store.h"

namespace kiv::context {
namespace {

using os::testing::FailsWith;
using os::testing::must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestStore;

// The marker line comes first and the text follows it. Bytes put without this helper carry no
// version vector, which is how the tests make unmarked files.
std::string entry(std::string_view vector, std::string_view text) {
  return fmt::format("{}\n{}", Marker{.vector = VersionVector::parse(vector)}.render(), text);
}

// One exchange, as between two nodes. An empty report when there was nothing to send.
Result<ApplyReport> pull(const TestStore& to, const TestStore& from, const std::string& branch) {
  // The bundle lies in the receiver's home, beside the store, so it shows up when a test lists
  // that directory.
  const Path bundle = to.home / "pulled.bundle";
  // The receiver's own tip goes into the request, or none when it has no such branch yet, so that
  // the sender can tell what is new.
  const BundleRequest request{branch, must(to.branch_store().tip(branch))};
  // This early report does not even name the branch, unlike the one that apply_fetched gives when
  // nothing is new.
  if (must(create_bundle(from.branch_store(), bundle, {&request, 1})).empty()) return ApplyReport{};
  return apply_fetched(to, branch, must(fetch_bundle(to.branch_store(), bundle)).at(branch));
}

// A tree that git would never make by itself. Each entry is "<mode> <name>" and an object.
std::string raw_tree(const TestStore& store,
                     std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string bytes;
  // In git's binary tree format an entry is the label, a NUL and the object id as raw bytes, not
  // hex. The NUL is added as a char, since a "\0" literal would append nothing. Entries go in as
  // listed, unsorted.
  for (const auto& [label, object] : entries)
    bytes += label + '\0' + must(text::hex_decode(object));
  // Without --literally, git would check the tree's format and could refuse it.
  return store.git({"hash-object", "-t", "tree", "-w", "--literally", "--stdin"}, bytes);
}

std::string blob(const TestStore& store, std::string_view bytes) {
  return store.git({"hash-object", "-w", "--stdin"}, bytes);
}

// Moves only the branch's ref: the files in the store's worktree stay as they were. The branch has
// to exist first because its tip becomes the parent.
void commit_tree(const TestStore& store, const std::string& branch, const std::string& tree) {
  must(store.branch_store().ensure_branch(branch));
  const std::string commit = store.git({"commit-tree", tree, "-p", branch, "-m", "crafted"});
  store.git({"update-ref", branch_ref(branch), commit});
}

// Follows one file from a first copy, through a fast-forward and a clash, to a settled text that
// both stores share.
TEST(SyncMerge, TwoStoresConvergeThroughAConflict) {
  const TestStore a;
  const TestStore b;
  const std::string branch = "p-tool";
  const std::string file = "太郎/project-context.md";
  const auto records = [&](const TestStore& store) {
    return list_conflicts(store.root() / "projects/tool", file);
  };

  a.put(branch, file, entry("a:1", "first"));
  EXPECT_EQ(pull(b, a, branch),
            (ApplyReport{.branch = branch, .updated = {file}, .created = true}));
  a.put(branch, file, entry("a:2", "second"));
  EXPECT_EQ(pull(b, a, branch), (ApplyReport{.branch = branch, .updated = {file}}));
  EXPECT_EQ(b.tip(branch), a.tip(branch));

  // The byte \xff is not valid UTF-8, so the record compared below must have kept the bytes
  // untouched.
  const std::string of_a = entry("a:3", "of a \xff");
  // Against a:3, this vector is behind on a but alone in having b, so neither covers the other and
  // the copies are concurrent.
  const std::string of_b = entry("a:2,b:1", "of b");
  const std::string tip_of_a = a.put(branch, file, of_a);
  b.put(branch, file, of_b);
  // Gives b something that a lacks, so that the pull in the other direction has a file to update.
  b.put(branch, "花子/project-context.md", "only b has it");
  const ApplyReport clash = must(pull(b, a, branch));
  EXPECT_THAT(clash.conflicts, ElementsAre(file));
  EXPECT_EQ(clash.merge_commit, b.tip(branch));
  EXPECT_EQ(b.last_message(branch), "sync merge p-tool <- " + tip_of_a.substr(0, 8));
  EXPECT_EQ(b.read(branch, file), of_b);
  ASSERT_EQ(records(b).size(), 1);
  EXPECT_EQ(os::read_file(records(b)[0]), of_a);
  EXPECT_THAT(records(b)[0].filename().native(),
              ::testing::MatchesRegex("太郎_project-context\\.md\\.[0-9a-f]{8}\\.md"));
  // The commit is already part of b's history after the merge, so a second call reports nothing
  // but the branch.
  EXPECT_EQ(apply_fetched(b, branch, tip_of_a), ApplyReport{.branch = branch});

  // The record of a's own text is of no use to a.
  const ApplyReport mirrored = must(pull(a, b, branch));
  EXPECT_THAT(mirrored.updated, ElementsAre("花子/project-context.md"));
  EXPECT_THAT(mirrored.kept_local, ElementsAre(".conflicts/" + records(b)[0].filename().native()));
  // For a the roles are swapped: its own text stays in place and b's becomes the record.
  ASSERT_EQ(records(a).size(), 1);
  EXPECT_EQ(os::read_file(records(a)[0]), of_b);

  // a:4,b:1 covers both a:3 and a:2,b:1, so it supersedes either side's text and the records of
  // the clash can go.
  a.put(branch, file, entry("a:4,b:1", "settled"));
  must(pull(b, a, branch));
  // Pulling back as well leaves neither side with a commit that the other lacks, so the tips can
  // be compared.
  must(pull(a, b, branch));
  EXPECT_EQ(a.tip(branch), b.tip(branch));
  EXPECT_THAT(a.files(branch), ElementsAre(file, "花子/project-context.md"));
  EXPECT_EQ(b.read(branch, file), entry("a:4,b:1", "settled"));
  EXPECT_THAT(records(a), IsEmpty());
}

// The same deletion is made twice, first while our history is a prefix of the peer's and then
// after we have a commit of our own.
TEST(SyncMerge, WhatThePeerDeletedGoesInAFastForwardAndStaysInAMerge) {
  const TestStore ours;
  const TestStore peer;
  const auto peer_deletes = [&](std::string_view name) {
    must(os::remove_file(peer.root() / "agents/bob" / name));
    must(peer.branch_store().commit_in_worktree(peer.root() / "agents/bob", {}, "delete"));
  };
  peer.put("a-bob", "first", "1");
  peer.put("a-bob", "second", "2");
  must(pull(ours, peer, "a-bob"));

  peer_deletes("first");
  EXPECT_EQ(must(pull(ours, peer, "a-bob")).merge_commit, std::nullopt);
  EXPECT_THAT(ours.files("a-bob"), ElementsAre("second"));
  EXPECT_FALSE(os::exists(ours.root() / "agents/bob/first"));

  // This commit rules out a fast-forward. In the merge, a file missing from the peer's tip does
  // not count as a change, so "second" survives.
  ours.put("a-bob", "ours", "so that the histories differ");
  peer_deletes("second");
  EXPECT_TRUE(must(pull(ours, peer, "a-bob")).merge_commit);
  EXPECT_THAT(ours.files("a-bob"), ElementsAre("ours", "second"));
}

// The two stores create the branch independently, so one merge has to settle every file, each by
// its own rule.
TEST(SyncMerge, EachFileIsDecidedByItself) {
  const TestStore ours;
  const TestStore theirs;
  // Name, our bytes, their bytes. Two differing unmarked copies conflict, n:2 stays over n:1, a
  // marked copy replaces an unmarked one, and equal bytes appear in no list.
  const std::tuple<const char*, std::string, std::string> files[] = {
      {"both-unmarked", "ours", "theirs"},
      {"ours-newer", entry("n:2", "ours"), entry("n:1", "theirs")},
      {"ours-unmarked", "ours", entry("n:2", "theirs")},
      {"same", "same", "same"},
  };
  for (const auto& [name, our_bytes, their_bytes] : files) {
    ours.put("a-bob", name, our_bytes);
    theirs.put("a-bob", name, their_bytes);
  }
  // The incoming n:2 covers n:1, so this record disappears with the update.
  ours.put("a-bob", ".conflicts/ours-unmarked.old.md", entry("n:1", "superseded"));
  // The incoming n:2 says nothing of m, so m:1 is not covered and this record stays.
  ours.put("a-bob", ".conflicts/ours-unmarked.open.md", entry("m:1", "still open"));
  // Our n:2 does not cover m:1 either, so the peer's record is taken in and counts as an update.
  theirs.put("a-bob", ".conflicts/ours-newer.third.md", entry("m:1", "of a third node"));

  const ApplyReport report = must(pull(ours, theirs, "a-bob"));
  EXPECT_THAT(report.updated, ElementsAre(".conflicts/ours-newer.third.md", "ours-unmarked"));
  EXPECT_THAT(report.kept_local, ElementsAre("ours-newer"));
  EXPECT_THAT(report.conflicts, ElementsAre("both-unmarked"));
  EXPECT_THAT(ours.home.dir.names("tracked/agents/bob/.conflicts"),
              ElementsAre(::testing::StartsWith("both-unmarked."), "ours-newer.third.md",
                          "ours-unmarked.open.md"));
}

TEST(SyncMerge, RefusesABranchThatWouldLeaveTheStore) {
  const TestStore store;
  const std::string commit = store.put("a-bob", "file", "bytes");
  // No prefix, nothing after the prefix, a parent directory and an absolute path.
  for (const std::string branch : {"main", "a-", "p-../x", "a-/tmp/elsewhere"}) {
    EXPECT_EQ(apply_fetched(store, branch, commit).error(),
              (Error{ErrorKind::invalid_input, "not a context branch: " + branch}));
  }
  // Git could resolve "a-bob" as a revision, but a branch name is not accepted where a commit is
  // expected.
  EXPECT_THAT(apply_fetched(store, "a-ann", "a-bob"), FailsWith(ErrorKind::invalid_input));
  EXPECT_THAT(must(store.branch_store().branches()), ElementsAre("a-bob"));
}

// Covers both a branch that we already have and one that the pull would have to create.
TEST(SyncMerge, RefusesLinksAndSubmodules) {
  const TestStore ours;
  const TestStore peer;
  const std::string known = peer.put("a-known", "file", "bytes");
  must(pull(ours, peer, "a-known"));
  // Mode 120000 is a symbolic link and 160000 a submodule, whose object is a commit; any commit id
  // will do here.
  commit_tree(peer, "a-known", raw_tree(peer, {{"120000 link", blob(peer, "/etc")}}));
  commit_tree(peer, "a-new", raw_tree(peer, {{"160000 module", known}}));

  EXPECT_THAT(pull(ours, peer, "a-known"), FailsWith(ErrorKind::invalid_data));
  EXPECT_THAT(pull(ours, peer, "a-new"), FailsWith(ErrorKind::invalid_data));
  // The known branch stays at its old tip, and the refused new one leaves no branch behind.
  EXPECT_THAT(must(ours.branch_store().branch_tips_by_recency()),
              ElementsAre(BranchTip{"a-known", known}));
}

TEST(SyncMerge, LeavesOutNamesThatLeadOutOfTheWorktreeOrIntoGit) {
  const TestStore ours;
  const TestStore peer;
  peer.put("a-known", "old", "bytes");
  must(pull(ours, peer, "a-known"));
  const std::string bytes = blob(peer, "hostile");
  // Serves as the content of the unsafe directories: if ".." were followed, "escaped" would land
  // beside the worktree.
  const std::string inner = raw_tree(peer, {{"100644 escaped", bytes}});
  const std::string tree = raw_tree(peer, {{"40000 ..", inner},
                                           {"40000 .GIT", inner},
                                           {"100644 .git", bytes},
                                           {"100644 " + (ours.home / "absolute").native(), bytes},
                                           {"100644 fine", bytes},
                                           {"100644 git~1 ", bytes}});
  // Runs once against a branch with history and once against a new one, as the names must be left
  // out on either way in.
  for (const std::string branch : {"a-known", "a-new"}) {
    commit_tree(peer, branch, tree);
    const ApplyReport report = must(pull(ours, peer, branch));
    EXPECT_THAT(report.updated, ElementsAre("fine"));
    EXPECT_EQ(report.created, branch == "a-new");
    // The peer's commit still holds the names that were left out, yet a second pull finds nothing
    // more to update.
    EXPECT_EQ(pull(ours, peer, branch).value().updated.size(), 0);
  }
  // A followed absolute name would add "absolute" here, and a followed ".." would add "escaped" to
  // the next listing.
  EXPECT_THAT(ours.home.dir.names(), ElementsAre("pulled.bundle", "tracked"));
  EXPECT_THAT(ours.home.dir.names("tracked/agents"), ElementsAre("known", "new"));
  EXPECT_THAT(ours.home.dir.names("tracked/agents/new"), ElementsAre(".git", "fine"));
}

// Covers a link in the place of the file itself, which is replaced, and a link in the place of a
// directory, which makes the pull fail.
TEST(SyncMerge, FollowsNoLinkThatLiesInOurWorktree) {
  const TestStore ours;
  const TestStore peer;
  const os::testing::TempDir outside;
  outside.write("file", "private");
  ours.put("a-bob", "ours", "so that the histories differ");
  must(os::create_symlink(outside / "file", ours.root() / "agents/bob/file"));
  peer.put("a-bob", "file", "theirs");
  EXPECT_THAT(must(pull(ours, peer, "a-bob")).updated, ElementsAre("file"));

  must(os::create_symlink(outside.path(), ours.root() / "agents/bob/dir"));
  // Through the link this name would reach the same outside file, so the last check covers both
  // cases.
  peer.put("a-bob", "dir/file", entry("n:1", "theirs"));
  EXPECT_THAT(pull(ours, peer, "a-bob"), FailsWith(ErrorKind::invalid_input));
  EXPECT_EQ(outside.read("file"), "private");
}

}  // namespace
}  // namespace kiv::context
