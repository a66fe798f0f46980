/*
 * Runs the file functions against real files, links and folders, with a temporary directory of its
 * own in each test, so that no test leans on another. Where a call is meant to succeed, must()
 * takes out its value. A bare Result in EXPECT_FALSE checks instead that the call itself failed,
 * which keeps "nothing there" apart from "could not tell".
 */
#include "base/os/file.h"

#include <sys/stat.h>

#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::os::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;

TEST(File, TellsAbsentFromUnreadable) {
  const TempDir dir;
  EXPECT_EQ(read_file(dir / "none").error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(must(read_file_if_present(dir / "none")), std::nullopt);
  // A directory is there but has no bytes to read, so it must give an error and not pass for an
  // absent file.
  EXPECT_FALSE(read_file_if_present(dir.path()));
  // In UTF-8 the byte e9 opens a sequence of three, and here the text ends right after it.
  EXPECT_THAT(read_text_file(dir.write("latin", "caf\xe9")), FailsWith(ErrorKind::invalid_data));
  EXPECT_FALSE(must(remove_file_if_present(dir / "none")));
  // With no must() around it, this checks for an error; the line before it checks for a success
  // that holds false.
  EXPECT_FALSE(remove_file_if_present(dir.path()));
}

TEST(File, ReadsWholeOrInPart) {
  const TempDir dir;
  const std::string large(100'000, 'x');
  must(append_file(dir / "f", large));
  must(append_file(dir / "f", "tail"));
  EXPECT_EQ(dir.read("f"), large + "tail");
  EXPECT_EQ(must(read_file(dir / "f", 40'000)).size(), 40'000);
  // Offset 99'999 is the last "x", so three bytes from there cross into what the second append
  // wrote.
  EXPECT_EQ(must(read_from(must(open_file(dir / "f")), 99'999, 3)), "xta");
  // A small read takes all of a file shorter than it expects, and the rest of a longer one, the
  // file that is exactly as long as it expects too.
  for (const std::size_t length : {0, 1, 255, 256, 257, 100'000}) {
    must(write_file(dir / "s", std::string(length, 'y')));
    EXPECT_EQ(must(read_small_file(dir / "s")), std::string(length, 'y')) << length;
  }
  EXPECT_FALSE(read_small_file(dir / "none"));
}

TEST(File, CopyIsItsOwnersAloneAndSparesAFileCopiedOntoItself) {
  const TempDir dir;
  const Path original = dir.write("a", "bytes");
  must(set_mode(original, 0751));
  must(os::create_symlink(original, dir / "link"));
  // The target is a link back to the source: truncating it before reading would lose the bytes,
  // and giving it a copy's mode would turn 0751 into 0700.
  must(os::copy_file(original, dir / "link"));
  EXPECT_EQ(must(file_info(original)).mode, 0751);
  const Path earlier = dir.write("b", "something longer");
  must(set_mode(earlier, 0666));
  // The copy is shorter than what it replaces, so leftover bytes would show, as would the old mode
  // 0666.
  must(os::copy_file(original, earlier));
  EXPECT_EQ(dir.read("b"), "bytes");
  EXPECT_EQ(must(file_info(earlier)).mode, 0700);

  // Whatever the source's mode and the process's umask; an executable stays one.
  const struct {
    mode_t source;
    std::optional<mode_t> asked;
    mode_t copy;
  } cases[] = {
      {0751, std::nullopt, 0700}, {0666, std::nullopt, 0600}, {0400, std::nullopt, 0600},
      {0744, std::nullopt, 0700}, {0644, 0755, 0755},         {0700, 0755, 0755},
  };
  // With a umask of 0 nothing is cut from the modes, so the ones seen below are the copy's own
  // doing. The umask belongs to the whole process and is put back after the loop.
  const mode_t umask_was = ::umask(0);
  // The first case creates "c" and the later ones copy over it, so the mode must also be set on a
  // file that already exists.
  for (const auto& [source, asked, copy] : cases) {
    must(set_mode(original, source));
    must(os::copy_file(original, dir / "c", asked));
    EXPECT_EQ(must(file_info(dir / "c")).mode, copy) << std::oct << source;
  }
  ::umask(umask_was);
}

// The buffer starts at 256 bytes and doubles: a target of each length about the steps reads whole.
TEST(File, ReadsALinkWholeWhateverItsLength) {
  const TempDir dir;
  for (const std::size_t length : {1, 255, 256, 257, 1000, 4000}) {
    const Path target(std::string(length, 't'));
    const Path link = dir / fmt::format("link{}", length);
    must(os::create_symlink(target, link));
    EXPECT_EQ(must(read_link(link)), target) << length;
  }
  // readlink(2) refuses a file that is not a link with EINVAL, so this differs from an absent
  // path.
  EXPECT_THAT(read_link(dir.write("plain", "")), FailsWith(ErrorKind::invalid_input));
  EXPECT_THAT(read_link(dir / "none"), FailsWith(ErrorKind::not_found));
}

TEST(File, ListsAndRemovesTreesWithoutFollowingLinks) {
  const TempDir dir;
  dir.write("kept/file", "");
  dir.write("tree/b", "");
  must(os::create_directories(dir / "tree/a/deep/"));
  must(os::create_directories(dir / "tree/a"));
  EXPECT_THAT(os::create_directories(dir / "tree/b"), FailsWith(ErrorKind::already_exists));
  // The link leads out of the tree, so a removal that followed it would empty "kept". Its capital
  // name comes before "a" in byte order.
  must(os::create_symlink(dir / "kept", dir / "tree/C"));
  EXPECT_THAT(must(list_directory(dir / "tree")),
              ElementsAre(FieldsAre("C", dir / "tree/C", FileType::symlink),
                          FieldsAre("a", dir / "tree/a", FileType::directory),
                          FieldsAre("b", dir / "tree/b", FileType::regular)));

  must(remove_tree(dir / "tree"));
  must(remove_tree(dir / "tree"));
  EXPECT_THAT(dir.names(), ElementsAre("kept"));
  EXPECT_THAT(dir.names("kept"), ElementsAre("file"));
}

}  // namespace
}  // namespace kiv::os::testing
