/*
 * Checks how command words become a rule, and how a node's spelling becomes its key. The building
 * cases need no store and compare text; the spelling case runs on a test home, first without an
 * identity and then with a key and three roster members. The steps in that last test depend on
 * their order.
 */
#include "app/cli/access/rule_words.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "core/home/testing/test_home.h"
#include "core/trust/node_key.h"
#include "core/trust/roster.h"

namespace kiv::cli {
namespace {

using trust::AccessRule;

// Each is 64 hex digits and so has the form of a node key, and their alphabetical order is what
// the ambiguity refusal is checked against.
const std::string key_a(64, 'a');
const std::string key_b(64, 'b');
const std::string key_c(64, 'c');

// Puts a rule's sentence and its stored surfaces, or else the refusal, into one string, so one
// table can hold both outcomes.
std::string built(const RuleWords& words) {
  const auto rule = build_access_rule(words);
  return rule ? describe_rule(*rule) + " " + json::write(rule->surfaces) : rule.error().text;
}

TEST(AccessRule, IsBuiltFromTheWordsOrRefusedWithANamedLine) {
  const struct {
    RuleWords words;
    std::string outcome;
  } cases[] = {
      {{.surfaces = "MSG, ,RC_VIEW", .node = key_a},
       "every endpoint on machine " + key_a + " may reach MSG, RC_VIEW [\"MSG\",\"RC_VIEW\"]"},
      {{.deny = true, .sender_endpoint = "alpha", .origin = "agent"},
       "endpoint alpha (agent callers only) may NOT reach every surface []"},
      {{.surfaces = "msg", .sender_endpoint = "alpha"}, "endpoint alpha may reach msg [\"msg\"]"},
      {{.surfaces = " all ", .subnet = "lab"},
       "any member of subnet lab may reach every surface []"},
      {{.surfaces = "MSG,XFER", .node = key_a}, "ACCESS_NO_SUCH_SURFACE:"},
      {{.surfaces = ",", .node = key_a}, "ACCESS_NO_SURFACES:"},
      {{.surfaces = "MSG,RC_VIEW", .sender_endpoint = "alpha"}, "ACCESS_DEAD_SUBJECT: RC_VIEW "},
      {{.surfaces = "WEB", .sender_endpoint = "alpha@lab"}, "ACCESS_DEAD_SUBJECT: WEB "},
      {{.sender_endpoint = "alpha@lab"}, "ACCESS_COMPOSITE_SUBJECT: \"alpha@lab\""},
      {{.node = "abc"}, "ACCESS_BAD_NODE: \"abc\""},
      {{.origin = "user"}, "ACCESS_NO_SUBJECT:"},
      {{.node = key_a, .origin = "User"}, "ACCESS_BAD_ORIGIN: \"User\""},
  };
  // Compared by prefix, so a refusal's case pins its code and the first words without repeating
  // the whole line.
  for (const auto& c : cases) EXPECT_TRUE(built(c.words).starts_with(c.outcome)) << built(c.words);
}

TEST(AccessRule, RemovingTakesAnySurfaceName) {
  const auto rule =
      build_access_rule({.surfaces = "MGS,all", .node = key_a, .check_surfaces = false});
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->surfaces, (trust::Surfaces{"MGS", "all"}));
}

TEST(NodeSpelling, NamesThisNodeAKeyOrOneLabel) {
  const home::testing::TestHome home;
  // Has to run before the key is created below; afterwards "self" would resolve. The blanks and
  // capital show that the spelling is trimmed and lowered.
  const auto refused = resolve_node_spelling(home, " Self ");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("ACCESS_NO_NODE_IDENTITY:"));

  const std::string me = trust::load_or_create_node_key(home)->node_id().str();
  // Two labels differ only in case and a trailing blank, so both match "build". The b key goes in
  // before the a key, which shows that the refusal sorts them.
  ASSERT_TRUE(trust::RosterStore::update(home, [&](trust::RosterStore& roster) {
    roster.members.push_back({.pubkey_hex = key_b, .subnet = "lab", .label = "build"});
    roster.members.push_back({.pubkey_hex = key_a, .subnet = "lab", .label = "Build "});
    roster.members.push_back({.pubkey_hex = key_c, .subnet = "home", .label = "desk"});
  }));
  EXPECT_EQ(resolve_node_spelling(home, "SELF").value(), me);
  EXPECT_EQ(resolve_node_spelling(home, std::string(64, 'A')).value(), key_a);
  EXPECT_EQ(resolve_node_spelling(home, "DESK").value(), key_c);
  EXPECT_EQ(resolve_node_spelling(home, "build").error().text,
            "ACCESS_AMBIGUOUS_NODE: \"build\" names 2 nodes on this machine, so it cannot say "
            "which one the rule is about. Name the subject by its 64-hex pubkey instead: " +
                key_a + ", " + key_b);
  // The right length but not hex, so it is not taken as a key; it is tried as a label and matches
  // none.
  EXPECT_TRUE(resolve_node_spelling(home, std::string(63, 'a') + "g")
                  .error()
                  .text.starts_with("ACCESS_UNKNOWN_NODE:"));
}

}  // namespace
}  // namespace kiv::cli
