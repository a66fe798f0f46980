#include "core/peer/node_names.h"

#include <gmock/gmock.h>

#include "core/home/testing/test_home.h"

namespace kiv::peer {
namespace {

using home::testing::TestHome;
using ::testing::HasSubstr;

TEST(NodeNames, ThisNodeSaysWhenItsKeyIsDamaged) {
  const TestHome home;
  EXPECT_THAT(node_ident_display(home), HasSubstr("…"));
  home.dir.write(home.node_key_file(), "garbage");
  EXPECT_THAT(node_ident_display(home), HasSubstr("whose identity/node.key is damaged"));
}

}  // namespace
}  // namespace kiv::peer
