/*
 * Puts a table of access questions to AccessStore::decide and checks both the answer and the tier
 * that gave it, then follows is_locked through a series of changes. Each row of the table states
 * only what differs from the usual message, and the loop builds a new store and query from it, so
 * no row affects another. The second test changes one store as it goes, so its steps depend on
 * their order.
 */
#include <gmock/gmock.h>

#include "core/trust/testing/access.h"

namespace kiv::trust {
namespace {

using namespace trust::testing;
using enum MatchedTier;

// These subjects all match the sender of the query below. Rules about "Amy", "n2" or "work" must
// miss it: an endpoint's name is matched by case, while a surface's is not, so a rule on "msg"
// answers for MSG.
const Subject amy = Subject::sender_endpoint("amy");
const Subject amys_node = Subject::node("n1");
const Subject amys_subnet = Subject::subnet_wildcard("home");
const Modes all_open{.all = Mode::open};
const Modes all_closed{.all = Mode::closed};

// Unless a case says otherwise, the agent amy on node n1 of "home" and "lab" sends bob a message.
struct Case {
  const char* name;
  // Rules first, then modes: {{}, all_closed} is an endpoint without rules whose blanket mode is
  // closed.
  NodeAcl bob;
  NodeAcl node;
  std::vector<CapturedSubnetModes> subnets;
  std::string_view surface = "MSG";
  bool local = false;
  // Leaves the sender's endpoint out of the query, so a rule about amy cannot match, though her
  // node and subnets are still given.
  bool unproven = false;
  bool user = false;
  // Checked beside the answer because an answer can be right for the wrong reason: "no policy" and
  // "modes do not" are both allowed, but so is a message let in by an open mode.
  MatchedTier tier;
  bool allowed;
};

// clang-format off
const Case cases[] = {
  {.name = "no policy", .tier = implicit_open, .allowed = true},
  {.name = "rules about others",
   .bob = {{deny(Subject::sender_endpoint("Amy")), deny(Subject::node("n2")),
            deny(Subject::subnet_wildcard("work"))}},
   .tier = implicit_open, .allowed = true},
  {.name = "the sender before its node, wherever they stand",
   .bob = {{deny(amys_subnet), deny(amys_node), allow(amy)}},
   .tier = endpoint_rule, .allowed = true},
  {.name = "the node before its subnet",
   .bob = {{allow(amys_subnet), deny(amys_node)}}, .tier = endpoint_rule, .allowed = false},
  {.name = "the first of equals",
   .bob = {{allow(amy, {"msg"}), deny(amy)}}, .tier = endpoint_rule, .allowed = true},
  {.name = "an unproven sender",
   .bob = {{allow(amy)}, all_closed}, .unproven = true, .tier = endpoint_mode, .allowed = false},
  {.name = "an agent is no user",
   .bob = {{allow(amy, {}, OriginQualifier::user), deny(amy, {}, OriginQualifier::agent)}},
   .tier = endpoint_rule, .allowed = false},
  {.name = "a user is no agent",
   .bob = {{deny(amy, {}, OriginQualifier::agent), allow(amy, {}, OriginQualifier::user)}},
   .user = true, .tier = endpoint_rule, .allowed = true},
  {.name = "any rule of the endpoint before the node's",
   .bob = {{allow(amys_subnet)}}, .node = {{deny(amy)}}, .tier = endpoint_rule, .allowed = true},
  {.name = "another surface falls to the node's rules, and those go before modes",
   .bob = {{allow(amy, {"WAKE"})}, all_open}, .node = {{deny(amys_node)}},
   .tier = node_scope_rule, .allowed = false},
  {.name = "rules bind a local sender",
   .node = {{deny(amy)}}, .local = true, .tier = node_scope_rule, .allowed = false},
  {.name = "modes do not",
   .bob = {{}, all_closed}, .local = true, .tier = implicit_open, .allowed = true},
  {.name = "the endpoint's mode before the node's",
   .bob = {{}, all_open}, .node = {{}, all_closed}, .tier = endpoint_mode, .allowed = true},
  {.name = "a surface's mode before the blanket",
   .bob = {{}, {Mode::closed, {{"msg", Mode::open}}}}, .tier = endpoint_mode, .allowed = true},
  {.name = "the node's mode before a subnet's",
   .node = {{}, all_closed}, .subnets = {{"home", all_open}}, .tier = node_mode, .allowed = false},
  {.name = "a closed subnet before an open one",
   .subnets = {{"home", all_open}, {"lab", all_closed}},
   .tier = captured_subnet_mode, .allowed = false},
  {.name = "only the sender's subnets",
   .subnets = {{"work", all_closed}, {"home", all_open}, {"lab", {}}},
   .tier = captured_subnet_mode, .allowed = true},
  {.name = "no blanket reaches a surface that is on by default",
   .bob = {{}, all_closed}, .node = {{}, all_closed}, .subnets = {{"home", all_closed}},
   .surface = "WEB", .tier = surface_default_open, .allowed = true},
  {.name = "but a mode that names it does",
   .bob = {{}, all_open}, .node = {{}, {.per_surface = {{"DISCOVER", Mode::closed}}}},
   .surface = "DISCOVER", .tier = node_mode, .allowed = false},
};
// clang-format on

TEST(AccessDecision, AsksEveryTierInOrder) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eve stands before bob and would refuse amy by rule and by mode, so a decision that used the
    // wrong endpoint's entry would show in the cases that expect amy to get in.
    const AccessStore store{
        .endpoints = {{"eve", {deny(amy)}, all_closed}, {"bob", c.bob.rules, c.bob.modes}},
        .node = c.node,
        .captured_subnets = c.subnets};
    // The sender is on two subnets so that they can disagree: with "home" open and "lab" closed
    // the closed one wins, while a closed "work" has no say.
    AccessQuery query{.local_sender = c.local,
                      .target = "bob",
                      .surface = c.surface,
                      .sender_node = "n1",
                      .sender_subnets = {"home", "lab"},
                      .from_agent = !c.user};
    if (!c.unproven) query.sender_endpoint = "amy";
    const AccessDecision decision = store.decide(query);
    // Comparing the names makes a failure print the tiers in words.
    EXPECT_EQ(tier_name(decision.tier), tier_name(c.tier));
    EXPECT_EQ(decision.allowed, c.allowed);
  }
}

TEST(AccessDecision, AnEndpointIsLockedWhenNoModeOrRuleLetsAnyoneIn) {
  AccessStore store;
  EXPECT_FALSE(store.is_locked("bob"));
  // The later capture of a subnet's mode replaces the earlier one.
  store.capture_subnet_mode("home", Mode::open);
  store.capture_subnet_mode("home", Mode::closed);
  EXPECT_EQ(store.captured_subnet_mode("home"), Mode::closed);
  // The allowance on WEB stands behind a denial of the same sender on every surface, and bob still
  // counts as locked.
  store.endpoint_mut("bob").rules = {deny(amy), allow(amy, {"WEB"})};
  EXPECT_TRUE(store.is_locked("bob"));

  // Both spellings mean one surface: the open mode takes the place of the closed one, and clearing
  // "Fork" removes it. Had an open entry stayed behind, bob would not be locked again.
  store.set_node_surface_mode("FORK", Mode::closed);
  store.set_node_surface_mode("fork", Mode::open);
  EXPECT_FALSE(store.is_locked("bob"));
  EXPECT_TRUE(store.clear_node_surface_mode("Fork"));
  EXPECT_TRUE(store.is_locked("bob"));

  // One allowance in the node's list, on a single surface, is enough to unlock bob, although his
  // own rules have not changed.
  store.node.rules = {allow(amys_node, {"DIGEST"})};
  EXPECT_FALSE(store.is_locked("bob"));
}

}  // namespace
}  // namespace kiv::trust
