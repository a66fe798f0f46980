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
  EXPECT_EQ(links("far/new/home"), (std::vector<Path>{dir / "far", dir / "near"}));
  EXPECT_EQ(links("near/up/home"), (std::vector<Path>{dir / "near", dir / "real/up"}));
  // A `..` leaves the folder that the link led to, not the link's own.
  EXPECT_EQ(links("near/inner/../../near"), (std::vector<Path>{dir / "near", dir / "near"}));
}

TEST(LinksOnTheWay, FailWhereTheKernelWouldFindTooManyLinks) {
  const TempDir dir;
  must(os::create_symlink("b", dir / "a"));
  must(os::create_symlink("a", dir / "b"));
  EXPECT_FALSE(links_on_the_way(dir / "a/home"));
}

}  // namespace
}  // namespace kiv::os::testing
