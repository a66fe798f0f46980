/*
 * Feeds batches of rows and labels to a RegistryHost and checks what it keeps in memory and in its
 * snapshot file. Each test builds its own Fixtures, so no state passes from one test to another.
 * push hands the host a batch as if the given node had sent it; nodes_of, instances_of and
 * snapshot read back what was admitted. Where a node speaks again of an endpoint, the tests give
 * the row a higher epoch.
 */
#include "service/replication/registry_host.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/peer/forget.h"
#include "core/peer/testing/rows.h"
#include "core/protocol/testing/names.h"

namespace kiv::replication {
namespace {

using namespace ::testing;
using home::testing::TestHome;
using os::testing::must;
using peer::Status;
using peer::testing::node_id;
using peer::testing::row;

const SubnetName home_subnet = "home"_subnet;

// This node is 'a'; 'b' and 'c' are members of the subnet, 'd' is not.
struct Fixture {
  TestHome home;
  RegistryHost host{home, node_id('a')};
  // Built anew for each Fixture. 'd' gets no roster row, so what it sends can only be refused.
  RegistryGatePolicy policy = [] {
    RegistryGatePolicy policy;
    policy.subnets.subnets.push_back({.name = home_subnet});
    for (const char member : {'a', 'b', 'c'}) {
      policy.roster.members.push_back(
          {.pubkey_hex = node_id(member).str(), .subnet = home_subnet.str()});
    }
    return policy;
  }();

  FeedApplied push(char from, std::vector<peer::RegistryUpdate> rows,
                   std::vector<peer::NodeLabelUpdate> labels = {}) {
    return host.apply_feed_batch(node_id(from), labels, rows, policy);
  }

  std::vector<NodeId> nodes_of(std::string_view id) const {
    std::vector<NodeId> nodes;
    for (const peer::Instance& instance : host.instances_of(id)) nodes.push_back(instance.node);
    return nodes;
  }
};

peer::RegistryUpdate update(char node, std::string_view id = "bob", Status status = Status::active,
                            std::uint64_t epoch = 1, SubnetName subnet = home_subnet) {
  return {subnet, must(PerchName::parse(id)), row(node, status, epoch)};
}

TEST(RegistryHost, AdmitsOnlyWhatAMemberSaysOfItself) {
  struct Case {
    const char* what;
    char from;
    peer::RegistryUpdate record;
    bool admitted;
  };
  const Case cases[] = {
      {"a member's own row", 'b', update('b'), true},
      {"a member's row of another member", 'b', update('c'), false},
      {"a member's row of this node", 'b', update('a'), false},
      {"a stranger's own row", 'd', update('d'), false},
      {"a row for a subnet not held", 'b', update('b', "bob", Status::active, 1, "far"_subnet),
       false},
  };
  for (const Case& test : cases) {
    // A fresh host for each case: a row admitted by an earlier one would leave nodes_of non-empty
    // and last_admit_ms non-zero for the refused ones.
    Fixture fixture;
    // This counts records received, so a refused row gives 1 as well.
    EXPECT_EQ(fixture.push(test.from, {test.record}).records, 1U) << test.what;
    EXPECT_EQ(!fixture.nodes_of("bob").empty(), test.admitted) << test.what;
    EXPECT_EQ(fixture.host.last_admit_ms() != 0, test.admitted) << test.what;
  }

  Fixture fixture;
  fixture.push('b', {},
               {{home_subnet, node_id('c'), "forged", 9}, {home_subnet, node_id('b'), "desk", 1}});
  const auto labels = fixture.host.snapshot(home_subnet)->node_labels;
  // The label for 'c' is refused although its epoch is 9, because 'b' sent it.
  EXPECT_THAT(labels, ElementsAre(Key(node_id('b'))));
}

TEST(RegistryHost, NamesWhatCameOnlineOnAnotherNodeOnce) {
  Fixture fixture;
  fixture.push('b', {update('b', "bob", Status::offline, 1), update('b', "eve", Status::active)});
  const FeedApplied applied = fixture.push(
      'b', {update('b', "bob", Status::active, 2), update('b', "bob", Status::dormant, 3),
            update('b', "bob", Status::active, 4), update('b', "eve", Status::active, 2)});
  // Eve was active before, and bob turns active twice in one batch.
  EXPECT_THAT(applied.came_online, ElementsAre("bob"_perch));
  EXPECT_THAT(fixture.host.instances_of("bob"), ElementsAre(Field(&peer::Instance::epoch, 4)));
  // The batch alone must bring the file about: write_snapshots is not called in this test.
  EXPECT_TRUE(os::exists(fixture.home / "identity/registry/home.json"));
}

TEST(RegistryHost, DropsWhatLeavingAndRemovalDisowned) {
  Fixture fixture;
  fixture.push('b', {update('b'), update('b', "far", Status::active, 1, home_subnet)});
  fixture.push('c', {update('c', "carol")});
  fixture.push('b', {}, {{home_subnet, node_id('b'), "desk", 1}});

  // 'c' was removed from the subnet; then the node left it altogether.
  RegistryGatePolicy after = fixture.policy;
  after.roster.tombstones.push_back({.pubkey_hex = node_id('c').str(), .subnet = "home"});
  // The member row of 'c' is still in this roster, so the tombstone has to outweigh it.
  EXPECT_GT(fixture.host.drop_disowned(after.subnets, after.roster), 0U);
  EXPECT_THAT(fixture.nodes_of("carol"), IsEmpty());
  EXPECT_THAT(fixture.nodes_of("bob"), ElementsAre(node_id('b')));

  // A feed that came after the node left wrote the file again.
  os::testing::must(os::remove_file(fixture.home / "identity/registry/home.json"));
  // The host still holds the subnet in memory, so this puts back the file just deleted.
  fixture.host.write_snapshots();
  // An empty subnet store stands for a node that holds no subnet: the snapshot in memory, its rows
  // and the file must all go.
  EXPECT_GT(fixture.host.drop_disowned({}, after.roster), 0U);
  EXPECT_FALSE(fixture.host.snapshot(home_subnet));
  EXPECT_FALSE(os::exists(fixture.home / "identity/registry/home.json"));
  EXPECT_THAT(fixture.host.instances_of("bob"), IsEmpty());
}

// The stream's policy was loaded before the removal; the roster on the disk has it.
TEST(RegistryHost, RemovedNodeStaysOutOfStreamsOpenedBeforeItsRemoval) {
  Fixture fixture;
  fixture.push('c', {update('c', "carol")});
  must(trust::RosterStore::update(fixture.home, [](trust::RosterStore& roster) {
    for (const char node : {'b', 'c'})
      roster.tombstone(home_subnet.str(), node_id(node).str(), "1");
  }));
  // This is given the home and not the host, so the host has to learn from the disk that its row
  // for carol is void.
  peer::forget_node(fixture.home, node_id('c'));

  // A late row of a removed node is refused, and what it said before does not come back.
  fixture.push('b', {update('b')}, {{home_subnet, node_id('b'), "desk", 1}});
  EXPECT_THAT(fixture.nodes_of("bob"), IsEmpty());
  fixture.host.write_snapshots();
  EXPECT_THAT(fixture.nodes_of("carol"), IsEmpty());
  // Read back from the disk, to show that write_snapshots did not save the removed nodes' rows and
  // labels again. The subnet must still be there, or the empty lists would prove nothing.
  const auto stored = peer::load_registry_snapshots(fixture.home);
  ASSERT_TRUE(stored.contains(home_subnet));
  EXPECT_THAT(stored.at(home_subnet).instances("carol"), IsEmpty());
  EXPECT_THAT(stored.at(home_subnet).node_labels, IsEmpty());
}

TEST(RegistryHost, EvictsSilentNodesAndSupersededKeysButNeverItself) {
  Fixture fixture;
  fixture.push('b', {update('b')});
  fixture.push('a', {update('a', "own")});  // This node's own row, which no eviction takes.
  fixture.push('c', {update('c')});
  const std::uint64_t now = os::now_ms();
  // The limit is 60 s of silence. After 30 s nobody is past it; after 120 s 'b' and 'c' are, while
  // 'a' is spared, which makes 2 and not 3.
  EXPECT_EQ(fixture.host.evict_silent_peers_at(60'000, now + 30'000), 0U);
  EXPECT_EQ(fixture.host.evict_silent_peers_at(60'000, now + 120'000), 2U);

  fixture.push('b', {update('b', "bob", Status::active, 2)});
  // The list is used up by the first call, which evicts 'b'; the second finds nothing to do.
  must(peer::add_repair_evictions(fixture.home, {node_id('b')}));
  EXPECT_EQ(fixture.host.consume_repair_evictions(), 1U);
  EXPECT_EQ(fixture.host.consume_repair_evictions(), 0U);
  EXPECT_THAT(fixture.nodes_of("own"), ElementsAre(node_id('a')));
}

}  // namespace
}  // namespace kiv::replication
