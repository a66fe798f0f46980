#include "core/peer/resolve.h"

#include <gmock/gmock.h>

#include "base/text/split.h"
#include "core/peer/node_names.h"
#include "core/peer/rest_target.h"
#include "core/peer/testing/rows.h"

namespace kiv::peer {
namespace {

using testing::node_id;
using testing::row;
using enum Status;

std::string initials(const std::vector<NodeId>& nodes) {
  std::string out;
  for (const NodeId& node : nodes) out += node.str()[0];
  return out;
}

std::string describe(const Resolution& resolution) {
  if (const auto* found = std::get_if<Resolution::Found>(&resolution)) {
    return fmt::format("{} in {}", initials({found->instance.node}), found->subnet.value());
  }
  const auto* ambiguity = std::get_if<Ambiguity>(&resolution);
  if (!ambiguity) return "none";
  if (const auto* many = std::get_if<Ambiguity::ManyMatches>(ambiguity)) {
    return many->qualifier + " fits " + text::join(many->nodes, " ");
  }
  return "one of " + initials(std::get<Ambiguity::ManyNodes>(*ambiguity).nodes);
}

std::string describe(const RestTarget& target) {
  if (const auto* one = std::get_if<RestTarget::Node>(&target)) return initials({one->node});
  if (const auto* settled = std::get_if<RestTarget::Settled>(&target)) {
    return "settled on " + initials(settled->nodes);
  }
  const auto* many = std::get_if<RestTarget::Ambiguous>(&target);
  return many ? "one of " + initials(many->nodes) : "unreachable";
}

Instance labelled(char node, std::string label) {
  Instance instance = row(node);
  instance.node_label = std::move(label);
  return instance;
}

TEST(Resolve, FindsTheRowThatAnAddressMeans) {
  Registries registries;
  registries["s1"_subnet].by_id = {
      {"here"_id, {row('b'), row('a')}},
      {"many"_id, {labelled('d', "Desk"), labelled('c', "twin"), row('e', offline)}},
      {"tie"_id, {row('b', active, 5)}},
      {"newer"_id, {row('b', active, 5)}},
      {"off"_id, {row('b', offline)}},
      {"shy"_id, {row('b')}}};
  registries["s2"_subnet].by_id = {{"many"_id, {labelled('b', "Twin")}},
                                   {"tie"_id, {row('b', active, 5)}},
                                   {"newer"_id, {row('b', suspended, 7)}},
                                   {"shy"_id, {row('c')}}};
  const auto hidden = [](const SubnetName& subnet, const PerchName& id) {
    return subnet == "s1" && id == "shy";
  };

  const std::pair<const char*, const char*> cases[] = {
      {"here", "a in s1"},      {"here@b", "b in s1"},
      {"many", "one of bcd"},   {"s1:many", "one of dc"},
      {"s2:many", "b in s2"},   {"many@CCC", "c in s1"},
      {"many@dESK", "d in s1"}, {"many@des", "none"},
      {"many@e", "none"},       {"many@TWIN", "TWIN fits bbbbbbbb cccccccc"},
      {"tie", "b in s1"},       {"newer", "b in s2"},
      {"s1:newer", "b in s1"},  {"off", "none"},
      {"shy", "c in s2"},       {"s1:shy", "none"},
      {"s3:here", "none"},      {"nobody", "none"},
  };
  for (const auto& [text, expected] : cases) {
    const auto address = protocol::Address::parse(text).value();
    EXPECT_EQ(describe(resolve_across_visible(registries, address, node_id('a'), hidden)), expected)
        << text;
  }
}

TEST(Resolve, ChoosesTheNodeToSuspendOrWake) {
  const struct {
    std::vector<Status> rows;  // On the nodes a, b, c.
    const char* to_suspend;
    const char* to_wake;
  } cases[] = {
      {{offline}, "unreachable", "unreachable"},
      {{suspended, active}, "b", "settled on b"},
      {{offline, suspended}, "settled on b", "b"},
      {{suspended, suspended}, "settled on ab", "one of ab"},
      {{dormant, suspended, active}, "one of ac", "settled on c"},
  };
  for (const auto& [rows, to_suspend, to_wake] : cases) {
    std::vector<RestCandidate> candidates;
    for (char node = 'a'; const Status status : rows) {
      candidates.push_back({node_id(node++), status});
    }
    EXPECT_EQ(describe(select_rest_target(candidates, suspend_goal)), to_suspend);
    EXPECT_EQ(describe(select_rest_target(candidates, wake_goal)), to_wake);
  }
}

TEST(NodeNames, ShowAndMatchKeysAndLabels) {
  EXPECT_EQ(node_label_display("0123456789", " desk"), " desk (01234567…)");
  EXPECT_EQ(node_label_display("0123456789", " \u3000"), "01234567…");
  EXPECT_EQ(node_label_display("ab", std::nullopt), "ab…");
  EXPECT_FALSE(node_qualifier_names("ab", "", ""));
  EXPECT_FALSE(node_qualifier_names("ab", std::nullopt, "abc"));
}

}  // namespace
}  // namespace kiv::peer
