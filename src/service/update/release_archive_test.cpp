/*
 * Packs small trees with the system tar, runs them through extraction and the tree swap, and looks
 * at what landed in the target, what was refused and whether the stage is gone. Content, archive
 * and target lie side by side in one temporary directory; a test fills the content, packs it and
 * only then extracts. The last test covers which asset names and tags are accepted.
 */
#include "service/update/release_archive.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/os/file.h"
#include "base/os/testing/temp_dir.h"
#include "service/update/release_asset.h"

namespace kiv::update {
namespace {

// `dir` has to be declared first, because the paths after it are initialized from it in order of
// declaration.
struct Archive {
  os::testing::TempDir dir;
  Path content = dir.path() / "content";
  Path archive = dir.path() / "adapter.kiv";
  Path target = dir.path() / "pkg";

  // A fatal ASSERT contains a return statement that a constructor cannot hold, hence EXPECT here.
  Archive() {
    EXPECT_TRUE(os::create_directories(content));
    EXPECT_TRUE(os::create_directories(target));
  }
  void put(const std::string& rel, std::string_view bytes) const {
    ASSERT_TRUE(os::create_parent_directories(content / rel));
    ASSERT_TRUE(os::write_file(content / rel, bytes));
  }
  // Packing from within `content` keeps member names relative to it, so strings/en.toml lands at
  // the top of the stage.
  void pack() const {
    ASSERT_EQ(
        std::system(
            fmt::format("tar -cf '{}' -C '{}' .", archive.string(), content.string()).c_str()),
        0);
  }
};

TEST(ReleaseArchive, PicksThisPlatformOutOfASplitArchive) {
  Archive a;
  a.put("strings/en.toml", "shared");
  a.put("x86_64-unknown-linux-gnu/tool", "ours");
  // Collides with the shared strings/, which is moved first, so this directory cannot be renamed
  // into place and has to be merged by copying.
  a.put("x86_64-unknown-linux-gnu/strings/en.toml", "ours wins");
  a.put("x86_64-pc-windows-msvc/tool.exe", "theirs");
  a.pack();
  ASSERT_TRUE(extract_release_archive(a.archive, a.target));
  EXPECT_EQ(*os::read_file(a.target / "tool"), "ours");
  EXPECT_EQ(*os::read_file(a.target / "strings/en.toml"), "ours wins");
  EXPECT_FALSE(os::exists(a.target / "x86_64-pc-windows-msvc"));
  EXPECT_FALSE(os::exists(a.dir.path() / "pkg.kiv-stage"));

  Archive other;
  other.put("x86_64-pc-windows-msvc/tool.exe", "theirs");
  other.pack();
  EXPECT_EQ(display(extract_release_archive(other.archive, other.target).error()),
            "NoArtifactForPlatform(x86_64-unknown-linux-gnu)");
}

TEST(ReleaseArchive, RefusesMembersThatCouldReachOutOrHang) {
  // Out at once, or through the stage's own name, which is somewhere else once the tree has moved.
  for (const std::string_view named : {"", "../pkg.kiv-stage/manifest.toml", "../pkg.kiv-stage"}) {
    Archive a;
    a.put("manifest.toml", "x");
    // The empty name becomes an absolute link to the temporary directory. The other two lead to
    // places that exist inside the stage during the check, so only the test on names can refuse
    // them.
    ASSERT_TRUE(
        os::create_symlink(named.empty() ? a.dir.path() : Path(named), a.content / "shared"));
    a.pack();
    const auto placed = extract_release_archive(a.archive, a.target);
    ASSERT_FALSE(placed) << named;
    EXPECT_NE(display(placed.error()).find("leads out of the archive"), std::string::npos);
    // This file is acceptable by itself; its absence shows that the whole tree is checked before
    // anything moves.
    EXPECT_FALSE(os::exists(a.target / "manifest.toml"));
  }
  {
    Archive a;
    a.put("lib/tool", "x");
    ASSERT_TRUE(os::create_directories(a.content / "bin"));
    ASSERT_TRUE(os::create_symlink(Path("../lib/tool"), a.content / "bin/tool"));
    a.pack();
    ASSERT_TRUE(extract_release_archive(a.archive, a.target));
    EXPECT_EQ(*os::read_file(a.target / "bin/tool"), "x");
  }
  {
    Archive a;
    // Opening a pipe for reading blocks until a writer appears, so a reader of the installed tree
    // could hang on it.
    ASSERT_EQ(::mkfifo((a.content / "pipe").c_str(), 0600), 0);
    a.pack();
    const auto placed = extract_release_archive(a.archive, a.target);
    ASSERT_FALSE(placed);
    EXPECT_NE(display(placed.error()).find("neither a file nor a directory"), std::string::npos);
  }
  {
    Archive a;
    a.put("tool", "x");
    ASSERT_TRUE(os::set_mode(a.content / "tool", 04755));
    a.pack();
    ASSERT_TRUE(extract_release_archive(a.archive, a.target));
    EXPECT_EQ(os::file_info(a.target / "tool")->mode & 07777, 0755u);
  }
}

TEST(ReleaseArchive, SwapsTwiceWithoutChange) {
  Archive a;
  a.put("manifest.toml", "v2");
  a.pack();
  ASSERT_TRUE(os::write_file(a.target / "local", "kept"));
  ASSERT_TRUE(apply_release_tree_swap(a.archive, a.target));
  // The second run meets an installed tree that already matches the archive, and `local`, which
  // the archive lacks, has to survive both.
  ASSERT_TRUE(apply_release_tree_swap(a.archive, a.target));
  EXPECT_EQ(*os::read_file(a.target / "manifest.toml"), "v2");
  EXPECT_EQ(*os::read_file(a.target / "local"), "kept");
  EXPECT_FALSE(os::exists(a.dir.path() / "pkg.crc-stage"));
}

TEST(ReleaseAsset, TagsAndAssetsStayPlain) {
  // These would climb out of a directory, name one, read as a command option or split at a space,
  // or they are empty.
  for (const char* asset : {"../x", "-x", "a/b", "", "..", "a b"}) {
    EXPECT_FALSE(checked_asset(asset)) << asset;
  }
  EXPECT_TRUE(checked_asset("adapter.kiv"));
  for (const char* tag : {"--help", "a/../b", "", "v1 2"}) EXPECT_FALSE(checked_tag(tag)) << tag;
  EXPECT_TRUE(checked_tag("v1.3.0"));
}

}  // namespace
}  // namespace kiv::update
