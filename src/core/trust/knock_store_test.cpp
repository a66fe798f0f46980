/*
 * Tests the knock store together with the grants and pre-authorisations around it. `KnockFileTest`
 * works on a real knocks.json in a test home, to check the stored form, the handling of damage and
 * the lock between processes. The other tests drive a `KnockStore` in memory and pass the time in
 * as a number, so that each limit can be met to the millisecond.
 */
#include "core/trust/knock_store.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::trust {
namespace {

using namespace os::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// With an endpoint present, `key()` is "amy" and not "n1".
const Redeemer amy{"amy", "n1"};

// Stamped at 0, so it lapses at 86'400'000. Two of these differ only in their id and therefore
// compete for the same place in `upsert`.
Knock knock_from_amy(std::string id) {
  return Knock::stamped({.id = std::move(id), .knocker = "amy", .target = "bob"}, 0);
}

class KnockFileTest : public ::testing::Test {
 protected:
  home::testing::TestHome home;
  // Initialised from `home`, which must stay declared before it.
  Path file = home / "identity/trust/knocks.json";
};

TEST_F(KnockFileTest, IsWrittenInFullAndForItsOwnerAlone) {
  const std::string full =
      R"({"knocks":[{"id":"k","knocker":"amy","knocker_node":"n1","target":"bob","tier":"node",)"
      R"("surfaces":["MSG"],"mutual":true,"outbound":true,"target_node":"n2","receipt_ms":3,)"
      R"("as_user":true,"created_ms":1,"expires_ms":2,"state":"approved","answered":"mutual",)"
      R"("provenance":"redeem-mutual-request"}],)"
      R"("codes":[{"code":"c","target":"bob","tier":"endpoint","surfaces":["WEB"],"created_ms":1,)"
      R"("expires_ms":2,"consumed_by":"amy","monic":{"owner":"bob","text":"t"},)"
      R"("directionality":"one-way","form":"legacy","admit_node":false}],)"
      R"("arrivals":[{"node":"n1","ts_ms":1}],)"
      R"("consumed_exchanges":[{"code":"c","rec_id":"r","redeemer":"amy","origin_node":"n1",)"
      R"("reverse_requested":false}]})";
  // Each pair is what the file holds and what a load and save must make of it. The second shows an
  // unknown key and an empty list vanishing. In the third, `knock_id` is read as a key of kind
  // knock and written back as `kind` and `key_id`, with the default side filled in.
  const std::pair<std::string, std::string> cases[] = {
      {full, full},
      {R"({"knocks":[],"new":1})", "{}"},
      {R"({"pre_auths":[{"knock_id":"k","owner":"amy","subject":""}]})",
       R"({"pre_auths":[{"kind":"knock","key_id":"k","side":"opens-own-side","owner":"amy",)"
       R"("subject":""}]})"},
  };
  for (const auto& [read, written] : cases) {
    home.dir.write(file, read);
    must(must(KnockStore::lock(home)).save());
    // The expected text is parsed and written again, so the literals above can stay compact.
    EXPECT_EQ(home.dir.read(file), json::write_pretty(must(json::parse(written))));
    EXPECT_EQ(must(os::file_info(file)).mode, 0600U);
  }
}

TEST_F(KnockFileTest, CannotBeChangedWhileDamaged) {
  // No file exists yet, and that is no error.
  EXPECT_TRUE(KnockStore::load_checked(home));
  // One arrival without its time is enough to make the whole file unreadable.
  home.dir.write(file, R"({"arrivals":[{"node":"n1"}]})");
  EXPECT_THAT(
      KnockStore::lock(home).error().text,
      StartsWith("knock inbox at " + file.native() + " could not be read (missing field `ts_ms`"));
  EXPECT_THAT(KnockStore::load(home).arrivals, IsEmpty());
}

TEST_F(KnockFileTest, ManyProcessesSpendACodeOnceAndAreAllCounted) {
  home.dir.write(file, json::write(KnockStore{.codes = {{.code = "c", .expires_ms = 9}}}));
  run_in_processes(16, [&](int process) {
    // Each process poses as its own node, so the limit of ten arrivals for a node does not stop
    // the sixteen.
    const std::string name = std::to_string(process);
    auto knocks = must(KnockStore::lock(home));
    const auto claim = knocks->claim_code("c", {name, "n" + name}, 0);
    if (claim && knocks->consume_claim(*claim)) home.dir.write("winners/" + name, "");
    // The losers save too, or their arrivals would be missing from the count of 16.
    must(knocks.save());
  });
  const KnockStore after = KnockStore::load(home);
  // Exactly one process may leave a file, and its name must be the redeemer stored with the code.
  EXPECT_THAT(home.dir.names("winners"), ElementsAre(after.codes[0].consumed_by.value()));
  EXPECT_EQ(after.arrivals.size(), 16U);
}

TEST(Knocks, OnlyAPendingOneInTheSameDirectionIsReplaced) {
  KnockStore store;
  EXPECT_FALSE(store.upsert(knock_from_amy("k1")));
  EXPECT_TRUE(store.upsert(knock_from_amy("k2")));
  // Routed to n2, it is outbound, so it is added beside the pending k2 although knocker and target
  // are the same.
  EXPECT_FALSE(store.upsert(knock_from_amy("sent").routed_to("n2")));
  // k1 is gone, since k2 took its place.
  EXPECT_FALSE(store.answerable("k1", 0));
  store.answerable("k2", 0)->approve();
  EXPECT_FALSE(store.answerable("k2", 0));
  // k2 is approved by now and no longer pending, so k3 is added and replaces nothing.
  EXPECT_FALSE(store.upsert(knock_from_amy("k3")));

  EXPECT_FALSE(store.answerable("sent", 0));
  EXPECT_TRUE(store.answered_outbound("sent", "bob", "n2"));
  EXPECT_FALSE(store.answered_outbound("sent", "bob", "n3"));
  EXPECT_FALSE(store.answered_outbound("sent", "eve", "n2"));
}

TEST(Knocks, LapseAfterADay) {
  // Put in the list directly, because `upsert` would let k2 replace k1.
  KnockStore store{.knocks = {knock_from_amy("k1"), knock_from_amy("k2")}};
  store.knocks[1].approve();
  store.expire_knocks(86'399'999);
  EXPECT_TRUE(store.answerable("k1", 86'399'999));
  // Refused by the time alone: `expire_knocks` has not marked k1 yet.
  EXPECT_FALSE(store.answerable("k1", 86'400'000));
  store.expire_knocks(86'400'000);
  EXPECT_EQ(store.knocks[0].state, KnockState::expired);
  // Only pending knocks expire, so the approved one keeps its state although its time is up as
  // well.
  EXPECT_EQ(store.knocks[1].state, KnockState::approved);
  // The expiry stops at the largest value. If it wrapped round, the knock would have lapsed long
  // ago.
  EXPECT_EQ(Knock::stamped({}, UINT64_MAX - 1).expires_ms, UINT64_MAX);
}

TEST(Knocks, AnApprovalSaysWhatStaysPending) {
  EXPECT_EQ((ApproveOutcome{{"MSG", "WEB"}}.render()), "approved — granted MSG, WEB");
  // The three fields are what was granted, what still waits and who can answer that.
  EXPECT_EQ((ApproveOutcome{{"MSG"}, {"WEB"}, "X"}.render()),
            "PARTIALLY approved — granted MSG; WEB still pending, which only X can answer");
  EXPECT_THAT((ApproveOutcome{{}, {"WEB"}, "X"}.render()), HasSubstr("not approved — WEB stays"));
}

TEST(KnockCodes, GuessesUseUpTheNodesArrivalsForAnHour) {
  KnockStore store{.codes = {{.code = "c", .expires_ms = UINT64_MAX}}};
  // This arrival at 0 and the nine guesses at 1 make up the ten.
  EXPECT_TRUE(store.admit_arrival("n1", 0));
  for (int i = 0; i < 9; ++i) {
    // The case of a letter counts, so "C" does not find "c".
    EXPECT_EQ(store.claim_code("C", amy, 1), fail(ClaimRefusal::unknown));
  }
  // Even the right code is refused while the arrival at 0 is a millisecond short of an hour old.
  EXPECT_EQ(store.claim_code("c", amy, 3'599'999), fail(ClaimRefusal::rate_limited));
  // Arrivals are counted by node, so the same endpoint name on n2 starts afresh.
  EXPECT_TRUE(store.claim_code("c", {"amy", "n2"}, 3'599'999));
  // The arrival at 0 has now dropped out and nine are left, so this claim is the tenth and the
  // next arrival is refused again.
  EXPECT_TRUE(store.claim_code("c", amy, 3'600'000));
  EXPECT_FALSE(store.admit_arrival("n1", 3'600'000));
}

TEST(KnockCodes, AreSpentOnceAndKnowTheExchangeThatSpentThem) {
  KnockStore store{.codes = {{.code = "c", .expires_ms = 100}}};
  // A code is already expired at exactly `expires_ms`; 99 is the last moment for this one.
  EXPECT_EQ(store.claim_code("c", amy, 100), fail(ClaimRefusal::expired));
  const CodeClaim first = must(store.claim_code("c", amy, 99));
  // Claiming does not spend the code, so a second claim succeeds as well.
  const CodeClaim second = must(store.claim_code("c", {std::nullopt, "n2"}, 99));
  store.record_consumed_exchange({"c", "r1", "amy", "n1"});
  // The exchange is on record, but the code is not consumed yet, so it does not count.
  EXPECT_FALSE(store.consumed_by_same_exchange("c", "r1", amy));

  EXPECT_TRUE(store.consume_claim(first));
  EXPECT_FALSE(store.consume_claim(second));
  EXPECT_EQ(store.codes[0].consumed_by, "amy");
  // The code is past its time too, but having been consumed takes precedence.
  EXPECT_EQ(store.claim_code("c", amy, 100), fail(ClaimRefusal::consumed));
  EXPECT_TRUE(store.consumed_by_same_exchange("c", "r1", amy));
  EXPECT_FALSE(store.consumed_by_same_exchange("c", "r2", amy));
  // The same endpoint name and `rec_id` from another node are not the same exchange.
  EXPECT_FALSE(store.consumed_by_same_exchange("c", "r1", {"amy", "n2"}));
}

TEST(KnockCodes, GrantTheRedeemerWhatCanBeBoundToItAndItsNodeTheRest) {
  const auto rule = [](Subject subject, Surfaces surfaces, OriginQualifier origin = {}) {
    return AccessRule{std::move(subject), std::move(surfaces), origin, Provenance::code_redeem};
  };
  const Subject sender = Subject::sender_endpoint("amy");
  const Subject node = Subject::node("n1");
  const struct {
    Surfaces surfaces;
    Redeemer redeemer;
    std::vector<AccessRule> rules;
  } cases[] = {
      {{"WEB", "MSG"}, amy, {rule(sender, {"MSG"}), rule(node, {"WEB"})}},
      {{"MSG"}, amy, {rule(sender, {"MSG"})}},
      {{"MSG"}, {std::nullopt, "n1"}, {rule(node, {"MSG"}, OriginQualifier::user)}},
      {{"WEB"}, {std::nullopt, "n1"}, {rule(node, {"WEB"})}},
      {{}, amy, {rule(node, {})}},
  };
  for (const auto& c : cases) {
    const RedemptionGrant grant = redemption_grant({.surfaces = c.surfaces}, c.redeemer);
    // Comparing the JSON of the whole list checks the order of the rules as well: the sender's
    // comes first.
    EXPECT_EQ(json::write(grant.rules), json::write(c.rules));
    EXPECT_FALSE(grant.authority.engine_room);
  }
  // A node-tier code names the node by its key, which no endpoint has: its rules go on the node's
  // own list.
  const RedemptionGrant for_node =
      redemption_grant({.code = "c", .target = "n0", .tier = TargetTier::node}, amy);
  EXPECT_TRUE(for_node.authority.engine_room);
  EXPECT_EQ(for_node.target, std::nullopt);
  EXPECT_EQ(redemption_grant({.target = "bob"}, amy).target, "bob");
}

TEST(PreAuths, OnlyTheKnockedEndpointOnItsNodeCanAnswerAndOnlyOnce) {
  KnockStore store;
  const MutualPreAuth armed{.key_id = "k", .owner = "amy", .subject = "bob", .answerer_node = "n2"};
  store.arm_mutual({.key_id = "k", .owner = "amy", .subject = "bob"});
  const auto is_ignored = [&](std::string_view answerer, std::string_view node) {
    return std::holds_alternative<NothingArmed>(
        store.apply_answer_receipt("k", answerer, node, true));
  };
  // The row was armed without a node, and an answer that names none must not match it.
  EXPECT_TRUE(is_ignored("bob", ""));
  // Same owner and key, so this replaces the row without a node.
  store.arm_mutual(armed);
  EXPECT_TRUE(is_ignored("eve", "n2"));
  EXPECT_TRUE(is_ignored("bob", "n3"));
  EXPECT_EQ(std::get<ReverseGrant>(store.apply_answer_receipt("k", "bob", "n2", true)),
            (ReverseGrant{"amy", "bob"}));
  EXPECT_TRUE(is_ignored("bob", "n2"));

  // The first row is consumed and stays, so this adds a second, which the denial then removes.
  // That leaves nothing to disarm and one row in the list.
  store.arm_mutual(armed);
  EXPECT_TRUE(
      std::holds_alternative<PreAuthDropped>(store.apply_answer_receipt("k", "bob", "n2", false)));
  EXPECT_FALSE(store.disarm_mutual(PreAuthKey::knock, "k"));
  EXPECT_EQ(store.pre_auths.size(), 1U);
}

TEST(PreAuths, ARedemptionConsumesAllThatAreArmedOnItsCode) {
  using enum PreAuthSide;
  KnockStore store;
  // Names neither subject nor surfaces, so the redemption fills in amy and MSG. The next row names
  // both and keeps its own.
  store.arm_mutual({PreAuthKey::code, "c", opens_own_side, "bob"});
  store.arm_mutual({PreAuthKey::code, "c", requests_reverse, "eve", "joe", {"WEB"}});
  // Shares the key "c" but is of kind knock, so redeeming the code must leave it armed.
  store.arm_mutual({PreAuthKey::knock, "c", opens_own_side, "bob"});
  EXPECT_THAT(store.consume_redeemed("c", "amy", {"MSG"}),
              ElementsAre(ReverseDue{opens_own_side, {"bob", "amy", {"MSG"}}},
                          ReverseDue{requests_reverse, {"eve", "joe", {"WEB"}}}));
  EXPECT_THAT(store.consume_redeemed("c", "amy", {}), IsEmpty());
  EXPECT_TRUE(store.consume_mutual(PreAuthKey::knock, "c"));
  EXPECT_FALSE(store.armed_mutual(PreAuthKey::knock, "c"));
}

}  // namespace
}  // namespace kiv::trust
