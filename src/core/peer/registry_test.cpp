/*
 * Checks the registry's merging, joining and evicting on small hand-made rows, and two users of
 * it: advertise_if_visible, which may add a row, and resource_projection, which lists rows. Most
 * tests compare the whole of by_id afterwards, so a row lost, added or moved shows up. The
 * matchers are ordered except where the order of arrival may rightly differ.
 */
#include "core/peer/registry.h"

#include <algorithm>

#include <gmock/gmock.h>

#include "core/peer/advertise.h"
#include "core/peer/projection.h"
#include "core/peer/testing/rows.h"

namespace kiv::peer {
namespace {

using namespace ::testing;
using testing::node_id;
using testing::row;
using enum MergeOutcome;
using enum Status;

TEST(Registry, OnlyAGreaterEpochReplacesAndItKeepsThePlace) {
  SubnetRegistry registry;
  EXPECT_EQ(registry.merge_instance("bob"_id, row('b', active, 5)), inserted);
  EXPECT_EQ(registry.merge_instance("bob"_id, row('a', active, 1)), inserted);
  // The newer row of b takes the place of the old one ahead of a, instead of going to the end. The
  // two that follow fail with an equal and with a lower epoch.
  EXPECT_EQ(registry.merge_instance("bob"_id, row('b', dormant, 6)), replaced);
  EXPECT_EQ(registry.merge_instance("bob"_id, row('b', offline, 6)), stale);
  EXPECT_EQ(registry.merge_instance("bob"_id, row('b', offline, 2)), stale);
  EXPECT_THAT(registry.by_id.at("bob"_id), ElementsAre(row('b', dormant, 6), row('a', active, 1)));
  EXPECT_TRUE(registry.instances("nobody").empty());

  EXPECT_EQ(registry.merge_node_label(node_id('a'), "first", 0), inserted);
  EXPECT_EQ(registry.merge_node_label(node_id('a'), "second", 1), replaced);
  EXPECT_EQ(registry.merge_node_label(node_id('a'), "third", 1), stale);
  EXPECT_THAT(registry.node_labels, ElementsAre(Pair(node_id('a'), NodeLabel{"second", 1})));
}

TEST(Registry, EveryOrderOfArrivalGivesTheSameRows) {
  std::vector<std::pair<PerchName, Instance>> feed{
      {"x"_id, row('a', active, 1)},  {"x"_id, row('b', offline, 2)},
      {"x"_id, row('a', dormant, 3)}, {"y"_id, row('a', active, 4)},
      {"x"_id, row('b', active, 5)},  {"x"_id, row('a', offline, 6)}};
  // The epochs 1 to 6 are distinct and start in ascending order, so next_permutation by epoch goes
  // through all 720 orders before it reports the end. Equal epochs would also break the claim
  // under test, since the first to arrive would then stay.
  const auto epoch = [](const auto& update) { return update.second.epoch; };
  do {
    SubnetRegistry registry;
    for (const auto& [id, instance] : feed) registry.merge_instance(id, instance);
    ASSERT_THAT(
        registry.by_id,
        ElementsAre(Pair("x"_id, UnorderedElementsAre(row('a', offline, 6), row('b', active, 5))),
                    Pair("y"_id, ElementsAre(row('a', active, 4)))));
  } while (std::ranges::next_permutation(feed, {}, epoch).found);
}

TEST(Registry, ANodeKeepsItsRowOfAnIdThatOtherNodesHaveAndIsToldWhichOnes) {
  SubnetRegistry registry;
  const auto first = registry.join_endpoint("bob"_id, row('a'));
  EXPECT_EQ(first.merged, inserted);
  EXPECT_FALSE(first.collision);

  registry.merge_instance("bob"_id, row('c', offline));
  registry.merge_instance("bob"_id, row('b'));
  // The second round repeats epoch 3 and so changes nothing, yet the collision is reported again:
  // it depends on the rows of others, not on the outcome of the merge. The offline row of c
  // counts, and the nodes are named in row order, c before b.
  for (const auto& [epoch, outcome] : {std::pair(3, replaced), std::pair(3, stale)}) {
    const auto joined = registry.join_endpoint("bob"_id, row('a', dormant, epoch));
    EXPECT_EQ(joined.merged, outcome);
    ASSERT_TRUE(joined.collision);
    EXPECT_EQ(joined.collision->text(),
              "endpoint id 'bob' already exists in this subnet on node(s): " + node_id('c').str() +
                  ", " + node_id('b').str());
  }
  EXPECT_THAT(registry.instances("bob"),
              ElementsAre(row('a', dormant, 3), row('c', offline), row('b')));
}

TEST(Registry, AHiddenEndpointIsNeitherAdvertisedNorInCollision) {
  SubnetRegistry registry{.by_id = {{"taken"_id, {row('b')}}}};
  trust::VisibilityStore visibility;
  // An override of false means not hidden, and it wins over the hide_by_default of true passed
  // below.
  visibility.overrides["shown"]["home"] = false;
  const auto advertise = [&](const PerchName& id, bool hide_by_default) {
    return advertise_if_visible(registry, visibility, "home"_subnet, hide_by_default, id, row('a'));
  };
  EXPECT_FALSE(advertise("new"_id, true));
  // A hidden id gives no result at all, so the row of b that is already there is not reported as a
  // collision.
  EXPECT_FALSE(advertise("taken"_id, true));
  EXPECT_THAT(registry.instances("taken"), ElementsAre(row('b')));
  const auto shown = advertise("shown"_id, true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->merged, inserted);
  EXPECT_THAT(registry.by_id, ElementsAre(Key("shown"_id), Key("taken"_id)));
}

TEST(Registry, ANodeIsRoutableByAnyLiveRow) {
  // Node a has a dormant row, which counts as live, and an offline one in the other id; one live
  // row is enough.
  const SubnetRegistry registry{
      .by_id = {{"x"_id, {row('a', dormant), row('b', offline)}}, {"y"_id, {row('a', offline)}}}};
  EXPECT_THAT(registry.node_routability(),
              ElementsAre(Pair(node_id('a'), true), Pair(node_id('b'), false)));
}

TEST(Registry, ANodesRowsAndItsLabelAreEvictedApart) {
  SubnetRegistry registry{.by_id = {{"x"_id, {row('a')}}, {"y"_id, {row('c'), row('a'), row('b')}}},
                          .node_labels = {{node_id('a'), {}}, {node_id('b'), {}}}};
  const auto is_a = [](const NodeId& node) { return node == node_id('a'); };
  // Both rows of a go, and x with them as it is left empty. The label of a survives until its own
  // eviction below, which therefore counts 1.
  EXPECT_EQ(registry.evict_nodes(is_a), 2);
  EXPECT_THAT(registry.by_id, ElementsAre(Pair("y"_id, ElementsAre(row('c'), row('b')))));
  EXPECT_EQ(registry.evict_node_labels(is_a), 1);
  EXPECT_THAT(registry.node_labels, ElementsAre(Key(node_id('b'))));
}

TEST(Registry, AnOfflineRowAgesFromWhenItWasFirstFoundSo) {
  SubnetRegistry registry{.by_id = {{"back"_id, {row('b', offline)}},
                                    {"gone"_id, {row('b', offline)}},
                                    {"mine"_id, {row('a', offline)}}}};
  const auto pass = [&](std::uint64_t now_ms) {
    return registry.evict_aged_offline(now_ms, 100, node_id('a'));
  };
  // This pass stamps back and gone with 1000, but not mine, which belongs to the local node. The
  // pass at 5 keeps those stamps.
  EXPECT_EQ(pass(1000), 0);
  EXPECT_EQ(pass(5), 0) << "the clock went back";
  registry.merge_instance("back"_id, row('b', active, 2));
  // Exactly 100 is not yet too old for gone, and back loses its stamp while it is live.
  EXPECT_EQ(pass(1100), 0);
  registry.merge_instance("back"_id, row('b', offline, 3));
  // Now gone is 101 old and is removed, while back, offline again, is stamped afresh with 1101.
  EXPECT_EQ(pass(1101), 1);
  EXPECT_THAT(registry.by_id, ElementsAre(Key("back"_id), Key("mine"_id)));

  registry.merge_instance("gone"_id, row('b', offline));
  // For back, 1202 - 1101 is 101, so it goes. The returned gone starts over at 1202, since its
  // removal left no stamp behind.
  EXPECT_EQ(pass(1202), 1);
  EXPECT_THAT(registry.by_id, ElementsAre(Key("gone"_id), Key("mine"_id)));
}

TEST(Registry, ListsLiveVisibleRowsWithTheBestLabel) {
  Instance labelled = row('a', suspended);
  labelled.node_label = "own";
  const SubnetRegistry registry{.by_id = {{"y"_id, {row('c'), row('b', offline), row('a')}},
                                          {"hidden"_id, {row('a')}},
                                          {"x"_id, {labelled}}},
                                .node_labels = {{node_id('a'), {"known", 1}}}};
  const auto shown = [&](const std::function<bool(const PerchName&)>& exclude) {
    std::vector<std::string> lines;
    for (const ResourceRow& listed : resource_projection(registry, exclude)) {
      lines.push_back(fmt::format("{} {} {}", listed.id, listed.node.str()[0],
                                  listed.node_label.value_or("-")));
    }
    return lines;
  };
  // A row's own label comes before the one in node_labels, and c has neither. Ids are listed in
  // key order and rows in order of arrival; a null filter, below, excludes nothing.
  EXPECT_THAT(shown([](const PerchName& id) { return id == "hidden"; }),
              ElementsAre("x a own", "y c -", "y a known"));
  EXPECT_THAT(shown(nullptr), ElementsAre("hidden a known", "x a own", "y c -", "y a known"));
}

}  // namespace
}  // namespace kiv::peer
