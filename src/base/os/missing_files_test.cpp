#include "base/os/missing_files.h"

#include <functional>
#include <string>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::os::testing {
namespace {

// A look as a caller makes it: true when the path was there, or was looked for and missed.
bool looked(const Path& path) {
  const MissingFiles::Look look = MissingFiles::before(path);
  if (look.known_missing) return false;
  if (os::exists(path)) return true;
  MissingFiles::found_missing(look);
  return false;
}

bool known_missing(const Path& path) { return MissingFiles::before(path).known_missing; }

// Whatever makes the path, or takes its folder away, a look after it is told: it finds a file
// made in place, moved in, or its folder made again; and a missing path is known missing only
// once its folder is watched and nothing of its name has changed there since. Other names that
// come and go beside it leave it known missing.
TEST(MissingFiles, AKnownMissingPathIsLookedForAgainOnceItsFolderChanges) {
  MissingFiles::keep();
  const TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> change;
  };
  const Case cases[] = {
      {"made in place", [](const TempDir& d) { d.write("f/x", "1"); }},
      {"moved in",
       [](const TempDir& d) {
         d.write("elsewhere", "1");
         must(os::rename(d / "elsewhere", d / "f/x"));
       }},
      {"folder made again with it",
       [](const TempDir& d) {
         must(os::remove_tree(d / "f"));
         must(os::create_directories(d / "f"));
         d.write("f/x", "1");
       }},
      {"made through a link to its folder",
       [](const TempDir& d) {
         must(os::create_symlink(d / "f", d / "link"));
         d.write("link/x", "1");
         must(os::remove_file(d / "link"));
       }},
      {"folder moved away and another put in its place",
       [](const TempDir& d) {
         must(os::rename(d / "f", d / "old"));
         must(os::create_directories(d / "new"));
         d.write("new/x", "1");
         must(os::rename(d / "new", d / "f"));
       }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    must(os::create_directories(dir / "f"));
    const Path x = dir / "f/x";
    EXPECT_FALSE(known_missing(x));  // Never looked for.
    EXPECT_FALSE(looked(x));
    EXPECT_TRUE(known_missing(x));
    dir.write("f/other", "");
    must(os::rename(dir / "f/other", dir / "f/moved"));
    must(os::remove_file(dir / "f/moved"));
    EXPECT_TRUE(known_missing(x));
    each.change(dir);
    EXPECT_FALSE(known_missing(x));
    EXPECT_TRUE(looked(x));
    std::ignore = os::remove_tree(dir / "f");
    std::ignore = os::remove_tree(dir / "old");
  }
}

// A path made between the look that missed it and the note of the miss is not noted as missing.
TEST(MissingFiles, AMissMadeStaleBeforeItIsNotedIsNotKept) {
  MissingFiles::keep();
  const TempDir dir;
  must(os::create_directories(dir / "f"));
  const Path x = dir / "f/x";
  const MissingFiles::Look look = MissingFiles::before(x);
  ASSERT_FALSE(os::exists(x));
  dir.write("f/x", "1");
  // Another thread takes the change meanwhile.
  EXPECT_FALSE(known_missing(x));
  MissingFiles::found_missing(look);
  EXPECT_FALSE(known_missing(x));
  // A miss that only other names' changes overtook is noted; one that more changes overtook than
  // are kept is not, as x may be among those forgotten.
  for (const int others : {3, 100}) {
    SCOPED_TRACE(others);
    dir.write("f/x", "");  // Which forgets what was noted of it.
    must(os::remove_file(x));
    const MissingFiles::Look missed = MissingFiles::before(x);
    for (int n = 0; n < others; ++n) dir.write("f/o" + std::to_string(n), "");
    EXPECT_FALSE(known_missing(x));  // Takes the changes.
    MissingFiles::found_missing(missed);
    EXPECT_EQ(known_missing(x), others < 64);
    for (int n = 0; n < others; ++n) must(os::remove_file(dir / ("f/o" + std::to_string(n))));
  }
}

// A path whose folders are not there is missing until the first of them is made: it is known
// missing from the nearest folder that is there, and found once it is made with its folders, or in
// a folder moved in; a folder made empty has it looked for in that folder from then on.
TEST(MissingFiles, APathInAMissingFolderIsKnownMissingUntilTheFolderIsMade) {
  MissingFiles::keep();
  const TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> change;
    bool made;
  };
  const Case cases[] = {
      {"made with its folders", [](const TempDir& d) { d.write("a/b/x", "1"); }, true},
      {"its folders moved in",
       [](const TempDir& d) {
         d.write("elsewhere/b/x", "1");
         must(os::rename(d / "elsewhere", d / "a"));
       },
       true},
      {"only its first folder made",
       [](const TempDir& d) { must(os::create_directories(d / "a")); }, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const Path x = dir / "a/b/x";
    EXPECT_FALSE(looked(x));
    EXPECT_TRUE(known_missing(x));
    dir.write("other", "");  // Beside its first missing folder.
    EXPECT_TRUE(known_missing(x));
    each.change(dir);
    EXPECT_FALSE(known_missing(x));
    EXPECT_EQ(looked(x), each.made);
    if (!each.made) {
      EXPECT_TRUE(known_missing(x));  // Now from the folder made.
      dir.write("a/b/x", "1");
      EXPECT_FALSE(known_missing(x));
      EXPECT_TRUE(looked(x));
    }
    std::ignore = os::remove_tree(dir / "a");
    std::ignore = os::remove_file(dir / "other");
  }
  // A folder that is a link to nothing is no missing name: what it points at may be made.
  must(os::create_symlink(dir / "target", dir / "a"));
  const Path x = dir / "a/x";
  EXPECT_FALSE(looked(x));
  EXPECT_FALSE(known_missing(x));
  dir.write("target/x", "1");
  EXPECT_TRUE(looked(x));
}

}  // namespace
}  // namespace kiv::os::testing
