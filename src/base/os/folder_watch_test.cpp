/*
 * Makes real changes in a temporary directory and checks what one watch tells of them, with the
 * directory and its folder "a" watched under separate numbers. The steps build on each other:
 * every take() empties the queue, so each later one sees only what was done since.
 */
#include "base/os/folder_watch.h"

#include <algorithm>
#include <cstdio>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::os::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;

// Each change is there to be taken once its call has returned; a folder's end ends its watch.
TEST(FolderWatch, TellsEachChangeToAnEntryAndTheFolderGone) {
  const TempDir dir;
  must(os::create_directories(dir / "a"));
  FolderWatch watch = must(FolderWatch::open());
  const int top = must(watch.add(dir.path()));
  const int a = must(watch.add(dir / "a"));
  EXPECT_EQ(must(watch.add(dir / "a")), a);
  EXPECT_FALSE(watch.add(dir / "none"));
  // Adding watches queues nothing; an empty list, unlike none, says that no change was lost.
  EXPECT_THAT(watch.take(), ::testing::Optional(::testing::IsEmpty()));

  dir.write("a/f", "one");
  must(os::rename(dir / "a/f", dir / "a/g"));
  const auto made = watch.take();
  ASSERT_TRUE(made);
  // The fields are folder, name, `folder_gone` and `there`. The file's creation comes first and
  // its arrival as "g" last.
  EXPECT_THAT(made->front(), FieldsAre(a, "f", false, true));
  EXPECT_THAT(made->back(), FieldsAre(a, "g", false, true));
  EXPECT_TRUE(std::ranges::any_of(
      *made, [&](const auto& change) { return change.name == "f" && change.there == false; }));
  EXPECT_TRUE(std::ranges::any_of(*made, [&](const auto& change) {
    return change.name == "f" && !change.there.has_value();  // Its write.
  }));

  must(os::remove_file(dir / "a/g"));
  must(os::remove_empty_directory(dir / "a"));
  const auto gone = watch.take();
  ASSERT_TRUE(gone);
  EXPECT_THAT(gone->front(), FieldsAre(a, "g", false, false));
  EXPECT_TRUE(std::ranges::any_of(
      *gone, [&](const auto& change) { return change.folder == a && change.folder_gone; }));
  // Removing "a" is told twice over: by its own watch as its end, and by its parent's as an entry
  // gone.
  EXPECT_TRUE(std::ranges::any_of(
      *gone, [&](const auto& change) { return change.folder == top && change.name == "a"; }));

  // More changes than one read can hold are all told at once, the last among them.
  for (int n = 0; n < 600; ++n) dir.write(fmt::format("{:0>40}", n), "");
  // A name of 40 characters is padded to 48 bytes, so an event takes 64 and a 16 KiB buffer holds
  // 256. The 600 creations alone need three reads.
  const auto many = watch.take();
  ASSERT_TRUE(many);
  // More than one change comes for each file: its creation and then its close, which is why the
  // last has no `there`.
  EXPECT_GT(many->size(), 600);
  EXPECT_THAT(many->back(), FieldsAre(top, fmt::format("{:0>40}", 599), false, std::nullopt));
  EXPECT_THAT(watch.take(), ::testing::Optional(::testing::IsEmpty()));
}

}  // namespace
}  // namespace kiv::os::testing
