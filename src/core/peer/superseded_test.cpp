#include "core/peer/superseded.h"

#include <gmock/gmock.h>

#include "core/peer/testing/rows.h"

namespace kiv::peer {
namespace {

using namespace ::testing;
using testing::node_id;

Instance machine_row(char node, std::optional<std::string> label, std::optional<std::string> id) {
  Instance row = testing::row(node);
  row.node_label = std::move(label);
  row.machine_id = std::move(id);
  return row;
}

// 'a' is this node, 'e' the machine's new key, and this node shares its label and machine id, as
// a clone or a second home on the same machine does.
TEST(SupersededIdentities, AreTheOtherOldKeysOfTheMachineButNeverThisNode) {
  SubnetRegistry registry;
  registry.merge_instance("bob"_perch, machine_row('a', "desk", "m1"));
  registry.merge_instance("bob"_perch, machine_row('b', "desk", "m1"));
  registry.merge_instance("bob"_perch, machine_row('e', "desk", "m1"));
  registry.merge_instance("eve"_perch, machine_row('b', "desk", "m1"));
  registry.merge_instance("eve"_perch, machine_row('c', "desk", std::nullopt));
  registry.merge_instance("eve"_perch, machine_row('d', "other", "m1"));

  const PairedMachine machine{.node = node_id('e'), .label = "desk", .machine_id = "m1"};
  EXPECT_THAT(superseded_identities(registry, machine, node_id('a')), ElementsAre(node_id('b')));
}

}  // namespace
}  // namespace kiv::peer
