/*
 * Builds small trees of folders and links and compares the walk's lists with what each lookup
 * should pass through. The links are checked as they are reached, and the folders as real paths
 * from the root down. A pair of links that lead to each other checks that the walk gives up.
 */
#include "base/os/links_on_the_way.h"

#include <unistd.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::os::testing {
namespace {

std::vector<Path> paths_of(const std::vector<LinkOnTheWay>& links) {
  std::vector<Path> paths;
  for (const LinkOnTheWay& link : links) {
    EXPECT_EQ(link.owner, ::geteuid());
    paths.push_back(link.link);
  }
  return paths;
}

TEST(LinksOnTheWay, AreThoseOfEachTargetInTurnUpToWhatIsNotThereYet) {
  const TempDir dir;
  must(os::create_directories(dir / "real/inner"));
  must(os::create_symlink("real", dir / "near"));             // Relative to its folder.
  must(os::create_symlink(dir / "near/inner", dir / "far"));  // Through another link.
  must(os::create_symlink("../real/inner", dir / "real/up"));

  const auto links = [&](const Path& path) { return paths_of(must(links_on_the_way(dir / path))); };
  EXPECT_EQ(links("real/inner/home"), std::vector<Path>{});
  // The absolute target of far restarts the walk at the root, where it meets near; new is not
  // there, which ends the walk without an error.
  EXPECT_EQ(links("far/new/home"), (std::vector<Path>{dir / "far", dir / "near"}));
  // The second link is listed under real, since near has been followed by then.
  EXPECT_EQ(links("near/up/home"), (std::vector<Path>{dir / "near", dir / "real/up"}));
  // A `..` leaves the folder that the link led to, not the link's own.
  EXPECT_EQ(links("near/inner/../../near"), (std::vector<Path>{dir / "near", dir / "near"}));
}

std::vector<Path> folders_of(const WayToPath& way) {
  std::vector<Path> folders;
  for (const FolderOnTheWay& folder : way.folders) folders.push_back(folder.folder);
  return folders;
}

TEST(FoldersOnTheWay, AreTheRealOnesThatEachNameIsLookedUpIn) {
  const TempDir dir;
  must(os::create_directories(dir / "real/inner"));
  // The group may write here (030 has the 020 bit), so the walk reads this folder's access list
  // too.
  must(os::set_mode(dir / "real", 01730));
  must(os::create_symlink("real/inner", dir / "far"));
  const Path real = must(os::canonical(dir.path()));
  std::vector<Path> above;
  for (Path at = real; at != "/"; at = at.parent_path()) above.insert(above.begin(), at);
  above.insert(above.begin(), "/");
  const auto with = [&](std::vector<Path> below) {
    std::vector<Path> all = above;
    all.insert(all.end(), below.begin(), below.end());
    return all;
  };

  const WayToPath way = must(way_to(dir / "far/home"));
  // The temporary folder is looked in twice running, for far and then for real, but is listed
  // once.
  EXPECT_EQ(folders_of(way), with({real / "real", real / "real/inner"}));
  EXPECT_EQ(way.folders[above.size()].mode, 01730);
  EXPECT_EQ(way.folders[above.size()].owner, ::geteuid());
  // The last part is no folder on the way, whether it is there or not; nor is what is not there.
  EXPECT_EQ(folders_of(must(way_to(dir / "real/inner"))), with({real / "real"}));
  EXPECT_EQ(folders_of(must(way_to(dir / "real/new/home"))), with({real / "real"}));

  const Path was = must(os::current_directory());
  ASSERT_EQ(::chdir((dir / "real").c_str()), 0);
  const auto relative = way_to("inner/home");
  // Goes back before the result is checked, so a failure there does not leave later tests in the
  // temporary folder.
  ASSERT_EQ(::chdir(was.c_str()), 0);
  EXPECT_EQ(folders_of(must(relative)), with({real / "real", real / "real/inner"}));
}

TEST(LinksOnTheWay, FailWhereTheKernelWouldFindTooManyLinks) {
  const TempDir dir;
  // The two targets alternate without reaching home, until 40 links are listed and the next one
  // fails with ELOOP.
  must(os::create_symlink("b", dir / "a"));
  must(os::create_symlink("a", dir / "b"));
  EXPECT_FALSE(links_on_the_way(dir / "a/home"));
}

}  // namespace
}  // namespace kiv::os::testing
