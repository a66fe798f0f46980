#include "service/nethost/net_host.h"

#include <gmock/gmock.h>

#include "base/os/testing/threads.h"
#include "base/os/testing/wait_until.h"
#include "link/transport/testing/private_network.h"
#include "service/nethost/testing/test_node.h"

namespace kiv::nethost {
namespace {

// A daemon closes its host and exits without destroying it: close leaves no accepting thread.
TEST(NetHost, ClosingEndsTheThreadThatAccepts) {
  const transport::testing::PrivateNetwork network;
  testing::TestNode node;
  node.bind();
  // A thread names itself once it runs.
  ASSERT_TRUE(os::testing::wait_until([] { return os::testing::threads_named("net-accept"); }));
  node->close();
  // Close joins the thread; the kernel may list a joined thread for a moment while it ends it.
  EXPECT_TRUE(
      os::testing::wait_until([] { return os::testing::threads_named("net-accept") == 0; }));
}

}  // namespace
}  // namespace kiv::nethost
