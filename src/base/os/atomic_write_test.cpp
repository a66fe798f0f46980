#include "base/os/atomic_write.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::os::testing {
namespace {

using ::testing::ElementsAre;

TEST(AtomicWrite, RacingWritersAndReadersSeeOnlyWholeFiles) {
  for (const WriteOptions& options : {WriteOptions{}, WriteOptions{.may_be_lost = true}}) {
    const TempDir dir;
    run_in_processes(4, [&](int writer) {
      for (int round = 0; round < 50; ++round) {
        const std::string bytes(50'000 + writer, static_cast<char>('a' + writer));
        must(atomic_write(dir / "f", bytes, options));
        const std::string seen = dir.read("f");
        ASSERT_TRUE(seen == std::string(50'000 + (seen[0] - 'a'), seen[0]));
      }
    });
    EXPECT_THAT(dir.names(), ElementsAre("f"));
  }
}

TEST(AtomicWrite, SetsTheExactModeAndCanRefuseToReplace) {
  const TempDir dir;
  const WriteOptions once{.durable = true, .mode = 0666, .replace = false, .create_parents = true};
  must(atomic_write(dir / "new/f", "first", once));
  EXPECT_THAT(atomic_write(dir / "new/f", "second", once), FailsWith(ErrorKind::already_exists));
  EXPECT_EQ(dir.read("new/f"), "first");
  EXPECT_EQ(must(file_info(dir / "new/f")).mode, 0666);
  EXPECT_THAT(dir.names("new"), ElementsAre("f"));
}

TEST(AtomicWrite, AFailureLeavesNothingBehind) {
  const TempDir dir;
  dir.write("directory/inside", "");
  dir.write("f", "old");
  EXPECT_THAT(atomic_write(dir / "missing/f", "new"), FailsWith(ErrorKind::not_found));
  EXPECT_FALSE(atomic_write(dir / "directory", "new"));
  EXPECT_FALSE(atomic_write(dir / "directory", "new", {.may_be_lost = true}));
  EXPECT_TRUE(os::is_directory(dir / "directory"));
  run_in_processes(1, [&](int) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit one_byte{1, 1};
    ::setrlimit(RLIMIT_FSIZE, &one_byte);
    EXPECT_FALSE(atomic_write(dir / "f", "new"));
  });
  EXPECT_EQ(dir.read("f"), "old");
  EXPECT_THAT(dir.names(), ElementsAre("directory", "f"));
}

}  // namespace
}  // namespace kiv::os::testing
