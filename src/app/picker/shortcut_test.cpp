/*
 * Runs the shortcut writer against temporary folders and checks the script's exact text, its mode,
 * what it replaces and what it turns down. Turning down has two forms: foreign content gives a
 * refused result, while a bad id or base gives a failure with no result. The last test reads the
 * base from installed adapter manifests.
 */
#include "app/picker/shortcut.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "core/adapter/testing/install.h"

namespace kiv::picker {
namespace {

using os::testing::must;
using os::testing::TempDir;

TEST(Shortcut, IsAnExecutableScript) {
  const TempDir dir;
  EXPECT_EQ(must(write_shortcut(dir.path(), "kiv", "太郎")), ShortcutWrite::written);
  EXPECT_EQ(must(os::read_file(dir.path() / "kiv-太郎")),
            "#!/bin/sh\n"
            "# kiv-generated endpoint shortcut v2 — safe to regenerate (do not remove this line)\n"
            "# kiv-太郎: take me to the `太郎` endpoint, whatever state it is in.\n"
            "#   invoke from the project dir as:  ./kiv-太郎\n"
            "exec kiv go '太郎' \"$@\"\n");
  EXPECT_EQ(must(os::file_info(dir.path() / "kiv-太郎")).mode & 0755, 0755);
  // The second call finds the current marker that the first one wrote.
  EXPECT_EQ(must(write_shortcut(dir.path(), "kiv", "太郎")), ShortcutWrite::updated);
}

TEST(Shortcut, ReplacesOnlyWhatKivWrote) {
  const std::string older =
      "# kiv-generated endpoint shortcut — safe to regenerate (do not remove this line)\n";
  const TempDir dir;
  // An empty file, a marker on line four where only three are searched, and a marked file with a
  // byte that is not valid UTF-8.
  for (const std::string& foreign : {std::string(), "\n\n\n" + older, older + "\xff"}) {
    const Path file = dir.write("kiv-bob", foreign);
    EXPECT_EQ(must(write_shortcut(dir.path(), "kiv", "bob")), ShortcutWrite::refused);
    EXPECT_EQ(must(os::read_file(file)), foreign);
  }
  dir.write("kiv-bob", "\n\n" + older);
  EXPECT_EQ(must(write_shortcut(dir.path(), "kiv", "bob")), ShortcutWrite::regenerated);

  // The link's target does not exist, yet the link itself is enough for a refusal.
  must(os::create_symlink(dir.path() / "elsewhere", dir.path() / "kiv-ann"));
  EXPECT_EQ(must(write_shortcut(dir.path(), "kiv", "ann")), ShortcutWrite::refused);
}

TEST(Shortcut, NamesFromOthersCannotChooseItsPlaceOrItsCommands) {
  const TempDir dir;
  const Path project = dir.path() / "project";
  // With this folder present, kiv- followed by /../../x would resolve to x beside the project,
  // instead of failing for want of a folder.
  must(os::create_directories(project / "kiv-"));
  for (const auto& [base, id] : {std::pair{"kiv", "/../../x"},
                                 {"kiv", "x\nreboot"},
                                 {"../kiv", "x"},
                                 {"kiv\nreboot", "x"}}) {
    EXPECT_FALSE(write_shortcut(project, base, id)) << base << id;
  }
}

TEST(Shortcut, TakesItsBaseFromTheAdapter) {
  const home::testing::TestHome home;
  adapter::testing::install(home, "named", "shortcut_basename = \"agent\"\n");
  adapter::testing::install(home, "blank", "shortcut_basename = \" \"\n");
  EXPECT_EQ(shortcut_basename(home, "named"), "agent");
  EXPECT_EQ(shortcut_basename(home, "blank"), "kiv");
  EXPECT_EQ(shortcut_basename(home, "(unknown adapter)"), "kiv");
}

}  // namespace
}  // namespace kiv::picker
