#include "service/nethost/net_host.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/wait_until.h"
#include "link/transport/testing/private_network.h"
#include "service/nethost/testing/test_node.h"

namespace kiv::nethost {
namespace {

using os::testing::must;

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const os::DirectoryEntry& task : must(os::list_directory("/proc/self/task"))) {
    // A thread that has ended meanwhile has no name to read.
    if (auto name = os::read_file(task.path / "comm")) names.push_back(*std::move(name));
  }
  return names;
}

// A daemon closes its host and exits without destroying it: close leaves no accepting thread.
TEST(NetHost, ClosingEndsTheThreadThatAccepts) {
  const transport::testing::PrivateNetwork network;
  testing::TestNode node;
  node.bind();
  // A thread names itself once it runs.
  ASSERT_TRUE(
      os::testing::wait_until([] { return std::ranges::count(thread_names(), "net-accept\n"); }));
  node->close();
  EXPECT_THAT(thread_names(), ::testing::Not(::testing::Contains("net-accept\n")));
}

}  // namespace
}  // namespace kiv::nethost
