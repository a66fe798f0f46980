/*
 * Takes one script through a logged start and a group kill, then checks that a log in an absent
 * folder fails the start.
 */
#include "link/ipc/detached_child.h"

#include <csignal>

#include "base/os/process_identity.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "base/os/testing/wait_until.h"

namespace kiv::ipc {
namespace {

using os::testing::must;
using os::testing::wait_until;

TEST(DetachedChild, AppendsToItsLogAndIsKilledWithItsChildren) {
  const os::testing::TempDir dir;
  const Path log = dir.write("log", "earlier\n");
  const Path script = dir.write_script("helper", "sleep 600 & echo out; echo err >&2; wait");

  const os::Child child = must(spawn_detached_child({script}, log));
  // The script forks its sleep before it echoes, so once both lines are logged the sleep is there
  // to be found as a descendant.
  ASSERT_TRUE(wait_until([&] { return dir.read("log") == "earlier\nout\nerr\n"; }));
  const os::Pid sleeper = os::process_descendants(child.pid()).at(0);
  kill_tree(child);

  EXPECT_EQ(must(child.wait()).signal, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !os::is_process_alive(sleeper); }));
  EXPECT_FALSE(spawn_detached_child({script}, dir / "absent/log"));
}

}  // namespace
}  // namespace kiv::ipc
