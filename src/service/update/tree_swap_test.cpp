/*
 * Runs the planner and the swap on real files in a temporary directory that holds a new tree and
 * an installed one side by side. The tests cover a swap that succeeds, one that fails midway and
 * has to be undone, and links in the new tree. Each one builds its own Trees, so they share no
 * files.
 */
#include "service/update/tree_swap.h"

#include <gtest/gtest.h>

#include "base/os/file.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::update {
namespace {

// dir must stay the first member, because the two paths are built from it and members are
// initialised in order of declaration.
struct Trees {
  os::testing::TempDir dir;
  Path fresh = dir.path() / "pkg.crc-stage";
  Path installed = dir.path() / "pkg";

  // ASSERT_TRUE needs a function that returns void, and a failure leaves only this function, not
  // the test that called it.
  void put(const Path& root, const std::string& rel, std::string_view bytes) const {
    ASSERT_TRUE(os::create_parent_directories(root / rel));
    ASSERT_TRUE(os::write_file(root / rel, bytes));
  }
  std::string read(const std::string& rel) const { return *os::read_file(installed / rel); }
};

TEST(TreeSwap, ReplacesWhatDiffersAndKeepsWhatIsOnlyInstalled) {
  Trees trees;
  trees.put(trees.fresh, "manifest.toml", "new");
  trees.put(trees.fresh, "bin/tool", "same");
  trees.put(trees.fresh, "strings/en", "added");
  trees.put(trees.installed, "manifest.toml", "old");
  trees.put(trees.installed, "bin/tool", "same");
  trees.put(trees.installed, "local.toml", "mine");
  // Names that an older swap would have taken for its own working files.
  trees.put(trees.installed, "manifest.toml.old", "a real file");
  trees.put(trees.installed, "manifest.toml.new", "another");

  const auto plan = plan_tree_swap(trees.fresh, trees.installed);
  ASSERT_TRUE(plan);
  // bin/tool is the same in both trees and the other installed files have no counterpart in the
  // new one, which leaves two of the three new files.
  ASSERT_EQ(plan->size(), 2u);
  // The version changes with the last file, so that an interrupted swap is taken up again.
  EXPECT_EQ((*plan)[0].rel, "strings/en");
  EXPECT_EQ((*plan)[1].rel, "manifest.toml");
  ASSERT_TRUE(apply_tree_swap(*plan, trees.installed));
  EXPECT_EQ(trees.read("manifest.toml"), "new");
  EXPECT_EQ(trees.read("strings/en"), "added");
  EXPECT_EQ(trees.read("local.toml"), "mine");
  EXPECT_EQ(trees.read("manifest.toml.old"), "a real file");
  EXPECT_EQ(trees.read("manifest.toml.new"), "another");
  // Planning again after the swap finds nothing to do, so a repeated update changes nothing.
  EXPECT_TRUE(plan_tree_swap(trees.fresh, trees.installed)->empty());
  // The working directory would stand beside the installed tree, so its parent is where a leftover
  // would show.
  const auto siblings = os::list_directory(trees.dir.path());
  ASSERT_TRUE(siblings);
  for (const auto& entry : *siblings) {
    EXPECT_FALSE(entry.name.find("kiv-swap") != std::string::npos) << entry.name;
  }
}

TEST(TreeSwap, AFailedCommitPutsEverythingBack) {
  Trees trees;
  for (const char* name : {"a", "b", "c"}) trees.put(trees.fresh, name, "new");
  trees.put(trees.installed, "a", "old a");
  // An installed directory where the new file "c" goes is not swept away.
  trees.put(trees.installed, "c/keep", "x");
  // The plan is a, b, c in that order: a displaces an old file, b lands where nothing stood, and c
  // then meets the directory. The rollback thus has one file to restore and one to remove.
  const auto plan = plan_tree_swap(trees.fresh, trees.installed);
  ASSERT_TRUE(plan);
  const auto swapped = apply_tree_swap(*plan, trees.installed);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().text.starts_with("tree swap displace original:"))
      << swapped.error().text;
  EXPECT_EQ(trees.read("a"), "old a");
  EXPECT_FALSE(os::exists(trees.installed / "b"));
  EXPECT_EQ(trees.read("c/keep"), "x");
}

TEST(TreeSwap, RefusesLinksThatLeadOutOfTheNewTree) {
  Trees trees;
  trees.put(trees.dir.path(), "secret", "the user's");
  trees.put(trees.fresh, "inside", "ok");
  ASSERT_TRUE(os::create_symlink("inside", trees.fresh / "alias"));
  // The link counts as a file of its own, so alias and inside are both planned.
  EXPECT_EQ(plan_tree_swap(trees.fresh, trees.installed)->size(), 2u);
  ASSERT_TRUE(os::create_symlink(trees.dir.path() / "secret", trees.fresh / "leak"));
  const auto plan = plan_tree_swap(trees.fresh, trees.installed);
  // One bad link fails the whole plan; the files that were acceptable a moment ago are not
  // returned either.
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().text.find("leads out of the new tree"), std::string::npos);
}

}  // namespace
}  // namespace kiv::update
