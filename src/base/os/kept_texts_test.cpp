/*
 * Takes a file through the ways it can change and checks that the kept texts follow. One test
 * walks a single path through a table of changes, each made in a forked child while the store
 * stays in the parent, which then reads twice. The other has four threads read while the main
 * thread renames new versions into place. Both turn the keeping on first, since without it the
 * reads would go straight to the file.
 */
#include "base/os/kept_texts.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::os::testing {
namespace {

using ::testing::Optional;

// Each change is made by another process between two reads, and the second read sees it.
TEST(KeptTexts, ReadsAgainWhatAnotherProcessChanged) {
  kept_texts::keep();
  const TempDir dir;
  const Path file = dir / "a/b/f";
  // Opens without O_CREAT, so the file must be there already, and it stays the same file. "two" is
  // as long as "one", so its size does not give the change away.
  const auto write_in_place = [&](std::string_view text) {
    const Fd fd = must(os::open_file(file, O_WRONLY | O_TRUNC));
    must(os::write_all(fd, text));
  };
  // Each step starts from what the one before it left, so their order matters.
  const struct {
    std::string_view change;
    std::function<void()> make;
    std::optional<std::string> then;
  } steps[] = {
      {"absent", [] {}, std::nullopt},
      {"created", [&] { dir.write("a/b/f", "one"); }, "one"},
      {"written in place, as long as before", [&] { write_in_place("two"); }, "two"},
      {"replaced",
       [&] {
         dir.write("a/b/new", "three");
         must(os::rename(dir / "a/b/new", file));
       },
       "three"},
      {"removed", [&] { must(os::remove_file(file)); }, std::nullopt},
      {"created again", [&] { dir.write("a/b/f", "again"); }, "again"},
      {"removed again", [&] { must(os::remove_file(file)); }, std::nullopt},
      {"its folder replaced",
       [&] {
         must(os::rename(dir / "a/b", dir / "old-b"));
         dir.write("a/b/f", "four");
       },
       "four"},
      {"a folder above replaced",
       [&] {
         // The old a/b is not renamed itself, only its parent. The read notices because the folder
         // now found at a/b is not the one noted with the kept text.
         must(os::rename(dir / "a", dir / "old-a"));
         dir.write("a/b/f", "five");
       },
       "five"},
      {"a link put in its place",
       [&] {
         dir.write("target", "six");
         must(os::remove_file(file));
         must(os::create_symlink(dir / "target", file));
       },
       "six"},
      {"the link's target written in place",
       [&] {
         const Fd fd = must(os::open_file(dir / "target", O_WRONLY | O_TRUNC));
         must(os::write_all(fd, "sev"));
       },
       "sev"},
      {"a plain file again",
       [&] {
         must(os::remove_file(file));
         dir.write("a/b/f", "eight");
       },
       "eight"},
      // A write through another name is told to that name's folder, not to this one.
      {"given a second name in another folder",
       [&] { must(checked(::link(file.c_str(), (dir / "elsewhere").c_str()))); }, "eight"},
      {"written in place through its second name",
       [&] {
         // It is the watch on the file itself, matched by its number, that drops the kept "eight".
         const Fd fd = must(os::open_file(dir / "elsewhere", O_WRONLY | O_TRUNC));
         must(os::write_all(fd, "nine!"));
       },
       "nine!"},
  };
  for (const auto& step : steps) {
    const ForkedRun run = run_forked(step.make);
    ASSERT_EQ(run.status, 0) << step.change << ": " << run.err;
    EXPECT_EQ(must(kept_texts::read_if_present(file)), step.then) << step.change;
    // The read before this one stored the text, unless the file is a link, so this checks what was
    // stored.
    EXPECT_EQ(must(kept_texts::read_if_present(file)), step.then) << step.change << ", again";
  }
  EXPECT_THAT(must(kept_texts::read_if_present(dir / "a/b/none")), std::nullopt);
  EXPECT_THAT(must(kept_texts::read_if_present(dir / "old-a/b/f")), Optional(std::string("four")));
}

// Threads read while the file is replaced again and again: each read is one of its texts, and the
// last read the last text.
TEST(KeptTexts, ThreadsReadingWhileItIsReplacedSeeItsTexts) {
  kept_texts::keep();
  const TempDir dir;
  const Path file = dir / "f";
  // The rename puts a whole file in place; truncating and rewriting f could show a reader an empty
  // text.
  const auto replace = [&](int version) {
    dir.write("new", std::to_string(version));
    must(os::rename(dir / "new", file));
  };
  constexpr int versions = 200;
  replace(0);
  std::vector<std::jthread> readers;
  std::atomic<int> torn = 0;
  for (int reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&] {
      for (int read = 0; read < 500; ++read) {
        const auto text = must(kept_texts::read_if_present(file));
        if (!text || text->empty() || std::stoi(*text) >= versions) ++torn;
      }
    });
  }
  for (int version = 1; version < versions; ++version) replace(version);
  // Joins the readers, so the count is final before it is checked.
  readers.clear();
  EXPECT_EQ(torn, 0);
  EXPECT_THAT(must(kept_texts::read_if_present(file)), Optional(std::to_string(versions - 1)));
}

}  // namespace
}  // namespace kiv::os::testing
