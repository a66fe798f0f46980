#include "service/remote/wan_digest.h"

#include <gmock/gmock.h>

#include "core/home/testing/test_home.h"

namespace kiv::remote {
namespace {

using namespace protocol::testing;

// Before any gate or socket: nobody listens for digests in this home.
TEST(ServeDigestPull, RefusesANameThatIsNoEndpointId) {
  const home::testing::TestHome home;
  for (const char* name : {"../x", "./secret", "..", "a/b", ""}) {
    const auto served = serve_digest_pull(home, node_id('a'), {.endpoint = name});
    EXPECT_EQ(served.outcome, "Refused") << name;
    EXPECT_FALSE(served.reply) << name;
  }
  const auto served = serve_digest_pull(home, node_id('a'), {.endpoint = "bob"});
  ASSERT_TRUE(served.reply);
  EXPECT_EQ(served.reply->outcome, peer::digest_outcome::fail);
}

}  // namespace
}  // namespace kiv::remote
