#include "core/peer/node_names.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/peer/node_labels.h"
#include "core/peer/snapshots.h"
#include "core/peer/testing/rows.h"
#include "core/trust/host_label.h"
#include "core/trust/node_key.h"

namespace kiv::peer {
namespace {

using home::testing::TestHome;
using os::testing::must;
using ::testing::HasSubstr;

TEST(NodeNames, ThisNodeSaysWhenItsKeyIsDamaged) {
  const TestHome home;
  EXPECT_THAT(node_ident_display(home), HasSubstr("…"));
  home.dir.write(home.node_key_file(), "garbage");
  EXPECT_THAT(node_ident_display(home), HasSubstr("whose identity/node.key is damaged"));
}

// A registry's name stands first; a node that none names yet goes by its roster rows' label.
TEST(NodeNames, TheRegistriesNameNodesAndTheRosterFillsIn) {
  const TestHome home;
  const SubnetRegistry registry{.node_labels = {{testing::node_id('a'), {"desk", 2}}}};
  must(save_registry_snapshot(home, "lab"_subnet, registry));
  const auto row = [](char node, std::string_view label) {
    return R"({"pubkey_hex":")" + testing::node_id(node).str() + R"(","subnet":"lab","label":")" +
           std::string(label) + R"(","machine_id":"","last_seen":"1","lease_epoch":1})";
  };
  home.dir.write(home.roster_file(), R"({"members":[)" + row('a', "old-desk") + "," +
                                         row('b', "laptop") + "," + row('c', " ") + "]}");
  const std::map<std::string, std::string> expected{{testing::node_id('a').str(), "desk"},
                                                    {testing::node_id('b').str(), "laptop"}};
  EXPECT_EQ(known_node_label_map(home), expected);
  // This node goes by its own name, whatever has been written of it.
  const auto own = must(trust::load_or_create_node_key(home)).node_id().str();
  EXPECT_EQ(known_node_label_map(home)[own], trust::node_fill_label(std::nullopt).value_or(""));
}

}  // namespace
}  // namespace kiv::peer
