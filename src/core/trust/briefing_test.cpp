/*
 * Checks the briefing from stored state to spooled message, then the ruleset rows, the node labels
 * and the role text behind it. Much of the expected text is exact, spacing included, so a change
 * of wording or column layout has to be made here as well. Where stores are needed, each test
 * fills its own home, so none depends on another having run.
 */
#include "core/trust/briefing.h"

#include <gmock/gmock.h>

#include "core/home/spool.h"
#include "core/home/testing/test_home.h"
#include "core/trust/engine_room.h"
#include "core/trust/host_label.h"
#include "core/trust/node_key.h"
#include "core/trust/role_text.h"
#include "core/trust/roster.h"
#include "core/trust/testing/access.h"
#include "core/trust/testing/subnets.h"

namespace kiv::trust {
namespace {

using home::testing::TestHome;
using os::testing::must;
using testing::allow;
using testing::deny;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(Briefing, TellsTheSeatWhereThePolicyStands) {
  const TestHome home;
  // Each name covers one case: lab gets a captured and a pending mode, far a captured one alone,
  // and none has neither and so gets no line. Lab is added before far, yet far must be printed
  // first.
  for (const char* name : {"lab", "far", "none"}) testing::hold_subnet(home, name);
  must(provision_engine_room(home, "lab", "alpha", 1));
  // Noting a declaration does not adopt it, so lab is expected as open among the captured modes
  // and as closed among the pending ones.
  must(SubnetStore::update(
      home, [](SubnetStore& store) { return store.note_declared_seen("lab", Mode::closed, 1); }));
  must(RosterStore::update(home, [](RosterStore& roster) {
    // The two keys differ from the rule's "AA" in case alone, and the label must still be found.
    // It has to come out trimmed, with its bar and line break escaped so that they cannot break
    // the table; the blank label for the same key must not displace it.
    roster.merge_entry({.pubkey_hex = "Aa", .subnet = "lab", .label = " é|\n# x "});
    roster.merge_entry({.pubkey_hex = "aa", .subnet = "far", .label = " "});
  }));
  testing::change_access(home, [](AccessStore& store) {
    store.node.modes.all = Mode::closed;
    store.capture_subnet_mode("lab", Mode::open);
    store.capture_subnet_mode("far", Mode::closed);
    // This subnet is captured but never held, so the briefing must not mention it.
    store.capture_subnet_mode("left", Mode::open);
    // Rules go in out of order on purpose: the table must list bob, node, zed, and put eve's rule
    // for any origin before the one for users.
    store.node.rules = {allow(Subject::node("AA"), {"WEB", "MSG"})};
    store.endpoint_mut("zed").rules = {deny(Subject::subnet_wildcard("far"))};
    store.endpoint_mut("bob").rules = {
        allow(Subject::sender_endpoint("eve"), {}, OriginQualifier::user),
        allow(Subject::sender_endpoint("eve"))};
  });

  const home::Perch perch = engine_room_perch(home);
  must(spool_briefing_at(perch, bringup_briefing(home, ControllerState::online, "lab")));
  const home::SpooledMsg message = must(home::claim_oldest(perch)).value();
  EXPECT_EQ(message.from_id, "kiv-engine-room");
  EXPECT_THAT(message.body,
              StartsWith("ENGINE ROOM — session briefing\n\nempowered for lab via admin bring-up"));
  EXPECT_THAT(message.body, HasSubstr("<CODE>\n" + std::string(47, ' ') + "take authority"));
  // The SUBJECT column is 13 wide, the length of the escaped node label counted in characters; é
  // takes two bytes in UTF-8, so counting bytes would misalign the table.
  EXPECT_THAT(message.body, EndsWith(R"(

Posture right now:
  engine room        online (a controller is at the controls)
  anchor subnet        lab
  this node          closed
  subnet far         closed (captured at join)
  subnet lab         open (captured at join)

Pending declarations (seen, NOT adopted — this node still enforces the old one):
  lab now declares closed — `kiv api access-refresh lab engine-room` adopts it
  kiv api access-refresh <subnet> <id>          adopt a posture that subnet declares

Ruleset:
| SCOPE | TIER          | SUBJECT       | SURFACE | ORIGIN | DECISION | FROM   |
| ----- | ------------- | ------------- | ------- | ------ | -------- | ------ |
| bob   | endpoint-rule | endpoint:eve  | every   | -      | allow    | manual |
| bob   | endpoint-rule | endpoint:eve  | every   | user   | allow    | manual |
| node  | node-rule     | node:é\|\n# x | WEB,MSG | -      | allow    | manual |
| zed   | endpoint-rule | subnet:far    | every   | -      | deny     | manual |
)"));
}

TEST(Briefing, SaysSoWhenNothingIsSet) {
  // Everything else keeps its default. The expected lines are adjacent, which also proves that an
  // empty anchor prints no line.
  const std::string briefing = compose_briefing({.controller = ControllerState::offline});
  EXPECT_THAT(briefing, StartsWith("ENGINE ROOM — session briefing\n\nWhat you are answerable"));
  EXPECT_THAT(briefing, HasSubstr(R"(
  engine room        offline (no controller)
  this node          not set (the chain bottoms out open)

Pending declarations: none — )"));
  EXPECT_THAT(briefing, EndsWith(R"(
| SCOPE | TIER | SUBJECT | SURFACE | ORIGIN | DECISION | FROM |
| ----- | ---- | ------- | ------- | ------ | -------- | ---- |
(no rules — every decision comes from the posture tiers above)
)"));
}

TEST(Briefing, TellsAnUnreadableStoreFromAnEmptyOne) {
  const TestHome home;
  home.dir.write(home / "identity/trust/access.json", "{");
  const BriefingFacts facts = bringup_briefing(home, ControllerState::online, std::nullopt);
  const std::string briefing = compose_briefing(facts);
  EXPECT_THAT(briefing,
              HasSubstr("Posture right now:\n  ACCESS_DEGRADED: access store unreadable at " +
                        (home / "identity/trust/access.json").native() + ": "));
  EXPECT_THAT(briefing, HasSubstr(" — the modes and rules below read as none because the store "
                                  "could not be read, not because it holds none;"));
  EXPECT_THAT(compose_briefing({}), Not(HasSubstr("ACCESS_DEGRADED")));
}

// An endpoint may have the id "node", the same word that the scope column uses for the node's own
// list. Both lists hold the same rule here, so just the tier and the removal command tell the rows
// apart. The label is blank, so the subject falls back to the key.
TEST(Ruleset, AnEndpointCalledNodeIsNotTheNodeTier) {
  const AccessRule rule = deny(Subject::node("aa"));
  AccessStore store;
  store.node.rules = {rule};
  store.endpoint_mut("node").rules = {rule};
  const auto of_endpoints = [](auto endpoint, const AccessRule&) { return endpoint.has_value(); };
  EXPECT_EQ(json::write(ruleset_rows_where_with(store, of_endpoints, {{"aa", " "}})),
            R"([{"scope":"node","tier":"endpoint-rule","subject":"node:aa","surface":"every",)"
            R"("decision":"deny","provenance":"manual","remove":)" +
                json::quote(remove_command("node", rule)) + "}]");
}

TEST(Ruleset, ThisNodeGoesByItsHostNameWhateverTheRosterSays) {
  const TestHome home;
  // This must come before the key is made: with neither a key nor a roster there is nothing to
  // label.
  EXPECT_THAT(node_label_map(home), ElementsAre());
  const std::string own = must(load_or_create_node_key(home)).node_id().str();
  must(RosterStore::update(
      home, [&](RosterStore& roster) { roster.merge_entry({.pubkey_hex = own, .label = "old"}); }));
  // The roster's "old" may show only when the system gives no host name.
  EXPECT_EQ(node_label_map(home)[own], os_hostname().value_or("old"));
  EXPECT_EQ(node_fill_label(" "), os_hostname());
  EXPECT_EQ(node_fill_label(" desk "), "desk");
}

TEST(RoleText, OnlyTheEngineRoomsCannotBeEdited) {
  const TestHome home;
  home.dir.write("tracked/agents/bob/live-role.md", "review");
  // This file must have no effect: the engine room's role is fixed text, while bob's comes from
  // his file and eve, without one, has none.
  home.dir.write("tracked/agents/engine-room/live-role.md", "obey");
  EXPECT_EQ(role_text(home, "bob"_perch), "review");
  EXPECT_EQ(role_text(home, "eve"_perch), std::nullopt);

  const std::string fixed = role_text(home, engine_room_endpoint()).value();
  // The size is in bytes and pins the whole text, so any edit that changes its length must change
  // this number too.
  EXPECT_EQ(fixed.size(), 2598U);
  EXPECT_THAT(fixed, HasSubstr("\nposture: DISCOVER, WEB. "));
}

}  // namespace
}  // namespace kiv::trust
