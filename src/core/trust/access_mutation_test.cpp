/*
 * Checks how rules are added, replaced and removed, who may let in a whole node, and the command
 * printed for removing a rule. Apart from that last part, each test works on stores in memory and
 * looks at both the returned effect and what is left in the store. No file is read or written.
 */
#include <gmock/gmock.h>

#include "core/trust/testing/access.h"

namespace kiv::trust {
namespace {

using namespace trust::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Subject amy = Subject::sender_endpoint("amy");
const Subject n1 = Subject::node("n1");

TEST(AccessMutation, ARuleIsKnownByItsTuple) {
  using enum MutationEffect;
  AccessStore store;
  // Runs with no special authority, which is enough here because amy is a single sender and not a
  // node.
  const auto apply = [&](const AccessRule& rule, bool remove = false) {
    return os::testing::must(store.apply_mutation({rule, "bob", remove}));
  };
  EXPECT_EQ(apply(allow(amy, {"MSG", "WAKE"})), added);
  // Surfaces are compared as a set, so neither their order nor the second MSG makes this a new
  // rule.
  EXPECT_EQ(apply(allow(amy, {"WAKE", "MSG", "MSG"})), unchanged);
  EXPECT_EQ(apply(deny(amy, {"MSG", "WAKE"})), replaced);
  EXPECT_THAT(store.lookup("bob")->rules, ElementsAre(deny(amy, {"MSG", "WAKE"})));
  // A removal has to name the whole tuple: MSG alone neither matches the rule on MSG and WAKE nor
  // narrows it.
  EXPECT_EQ(apply(deny(amy, {"MSG"}), true), unchanged);
  EXPECT_EQ(apply(deny(amy, {"MSG", "WAKE"}, OriginQualifier::user), true), unchanged);
  // The standing rule is a denial, yet a removal that says "allow" takes it, because the decision
  // is not part of the tuple. With its last rule gone, bob's entry goes too.
  EXPECT_EQ(apply(allow(amy, {"MSG", "WAKE"}), true), removed);
  EXPECT_TRUE(store.endpoints.empty());
}

TEST(AccessMutation, LettingInAWholeNodeTakesAuthority) {
  constexpr MutationAuthority confirmed{.admit_node = true};
  constexpr MutationAuthority engine_room{.engine_room = true};
  const struct {
    RuleMutation mutation;
    MutationAuthority authority;
    // Unset leaves the answer to each surface's posture: with WAKE closed, a grant on every
    // surface is refused and one on MSG alone passes. A set value overrules the posture, so false
    // bars even MSG, which is open.
    std::optional<bool> can_grant;
    // A part of the expected refusal. Empty means that the change must go through.
    std::string_view refusal;
  } cases[] = {
      {{deny(amy), std::nullopt, true}, confirmed, true, "only the engine room may write them"},
      {{allow(n1), std::nullopt}, engine_room, false, ""},
      {{allow(n1), "bob"}, engine_room, false, ""},
      {{allow(n1), "bob"}, {}, true, "admits every endpoint on n1"},
      {{deny(n1), "bob", true}, {}, true, "admits every endpoint on n1"},
      {{deny(n1), "bob"}, {}, false, ""},
      {{allow(n1, {}, OriginQualifier::user), "bob"}, {}, false, ""},
      {{allow(n1), "bob"}, confirmed, std::nullopt, "on WAKE (posture is closed)"},
      {{allow(n1, {"MSG"}), "bob"}, confirmed, std::nullopt, ""},
      {{allow(n1), "bob"}, confirmed, false, "on MSG (posture is open)"},
      {{allow(n1), "bob"}, confirmed, true, ""},
  };
  for (const auto& c : cases) {
    // The rows have no names, so a failure gives the row's index, counted from 0.
    SCOPED_TRACE(&c - cases);
    AccessStore store{.endpoints_can_grant_nodes = c.can_grant};
    store.set_node_surface_mode("WAKE", Mode::closed);
    const std::string before = json::write(store);
    const auto effect = store.apply_mutation(c.mutation, c.authority);
    ASSERT_EQ(effect.has_value(), c.refusal.empty());
    // A refusal must leave the store's text exactly as it was, and each accepted change in the
    // table must alter it.
    EXPECT_EQ(json::write(store) != before, effect.has_value());
    if (!effect) {
      EXPECT_THAT(effect.error().text, HasSubstr(c.refusal));
    }
  }
}

TEST(AccessMutation, ADenialIsNotLiftedUnconfirmedByCallingItAnAllowance) {
  AccessStore store{.endpoints = {{"bob", {deny(n1)}}, {"eve", {allow(n1)}}}};
  // Bob holds a denial of n1, so this removal would admit the node and needs confirming. For eve
  // the same request only takes an allowance away.
  EXPECT_FALSE(store.apply_mutation({allow(n1), "bob", true}));
  EXPECT_THAT(store.lookup("bob")->rules, ElementsAre(deny(n1)));
  EXPECT_EQ(store.apply_mutation({allow(n1), "eve", true}), MutationEffect::removed);
}

TEST(AccessMutation, RevokingNeverLiftsADenial) {
  // Bob's allowance covers MSG alone, but revoking names no surface and still finds it. The second
  // call returns false although the denial is still there.
  AccessStore store{
      .endpoints = {{"bob", {allow(n1, {"MSG"}), deny(n1), allow(amy)}}, {"eve", {allow(n1)}}}};
  EXPECT_TRUE(store.revoke("bob", "n1"));
  EXPECT_FALSE(store.revoke("bob", "n1"));
  EXPECT_THAT(store.lookup("bob")->rules, ElementsAre(deny(n1), allow(amy)));
  EXPECT_TRUE(store.revoke("eve", "n1"));
  EXPECT_EQ(store.lookup("eve"), nullptr);
}

TEST(AccessMutation, RestrictingRespectsAnyModeUntilTheEndpointIsOpened) {
  AccessStore store;
  // Even a closed mode on one surface counts as a choice already made, so the blanket is not set
  // until open has dropped the entry.
  store.endpoint_mut("bob").modes.set("WEB", Mode::closed);
  EXPECT_FALSE(store.restrict_if_unset("bob"));
  EXPECT_TRUE(store.open("bob"));
  EXPECT_FALSE(store.open("bob"));
  EXPECT_TRUE(store.restrict_if_unset("bob"));
  EXPECT_TRUE(store.is_locked("bob"));
}

TEST(AccessMutation, TheCommandThatRemovesARuleNamesItsListAndIsSafeToPaste) {
  EXPECT_EQ(remove_command(std::nullopt, allow(n1)),
            "kiv node access remove --surfaces ALL --node n1");
  // An endpoint may itself be called "node". The command must still name the endpoint's list and
  // not the node-wide one.
  EXPECT_EQ(remove_command("node", deny(Subject::subnet_wildcard("うち"), {"WEB", "MSG"},
                                        OriginQualifier::agent)),
            "kiv endpoint access remove node --surfaces WEB,MSG --any-of うち --origin agent");
  // Both the surface and the sender hold characters that a shell would act on, so each must arrive
  // as one quoted word.
  EXPECT_EQ(remove_command("bob", allow(Subject::sender_endpoint("x; id"), {"$(id)"})),
            "kiv endpoint access remove bob --surfaces '$(id)' --endpoint 'x; id'");
}

}  // namespace
}  // namespace kiv::trust
