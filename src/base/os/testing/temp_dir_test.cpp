#include "base/os/testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/this_process.h"

namespace kiv::os::testing {
namespace {

// Root may remove anything, so the folder is made as an ordinary account, which may not list or
// enter a folder of its own whose mode shuts it out.
TEST(TempDir, TakesAwayWhatItsOwnerHasShutItselfOutOf) {
  const ForkedRun run = run_forked([] {
    if (is_root()) {
      must(checked(::setuid(65534)));
      set_env("TMPDIR", "/tmp");  // Which that account may write to.
    }
    Path left;
    {
      const TempDir dir;
      left = dir.path();
      dir.write("shut/inner/file", "x");
      ASSERT_EQ(::chmod((dir / "shut/inner").c_str(), 0), 0);
      ASSERT_EQ(::chmod((dir / "shut").c_str(), 0), 0);
      ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0), 0);
      ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    }
    EXPECT_FALSE(link_info(left)) << left;
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace kiv::os::testing
