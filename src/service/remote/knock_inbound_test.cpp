/*
 * Calls the three inbound handlers directly on a temporary home, with a made-up node key as the
 * proven peer. Starting states are written into the knock store through change_knocks, and the
 * effects are read back from the stores on disk, so each test also covers what was saved.
 */
#include "service/remote/knock_inbound.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/trust/access_store.h"
#include "core/trust/knock_store.h"

namespace kiv::remote {
namespace {

using os::testing::must;
using trust::KnockStore;

const NodeId peer_node = NodeId::parse(std::string(64, 'b')).value();

class KnockInbound : public ::testing::Test {
 protected:
  // Holds the store's lock only for the change and the save, and lets go on return. The handlers
  // take the same lock themselves.
  void change_knocks(const std::function<void(KnockStore&)>& change) const {
    auto store = must(KnockStore::lock(home));
    change(*store);
    must(store.save());
  }

  // No list and an empty list both come back as no rules, so a test can ask before anything was
  // granted.
  std::vector<trust::AccessRule> rules_of(std::string_view endpoint) const {
    const auto store = must(trust::AccessStore::load_checked(home));
    const auto* acl = store.lookup(endpoint);
    return acl ? acl->rules : std::vector<trust::AccessRule>{};
  }

  home::testing::TestHome home;
};

TEST_F(KnockInbound, AKnockIsFiledUnderThePeerThatTheConnectionProvedWithinTheHourlyLimit) {
  const peer::KnockRecord knock{
      .id = "k-1", .knocker = "amy", .target = "bob", .surfaces = {"MSG"}};
  EXPECT_EQ(record_inbound_knock(home, knock, peer_node), "queued");
  const trust::Knock filed = KnockStore::load(home).knocks.at(0);
  EXPECT_EQ(filed.knocker_node, peer_node.str());
  EXPECT_EQ(filed.state, trust::KnockState::pending);

  // With the knock above this makes ten arrivals from one peer, all under the same id. The
  // eleventh is the one that is turned away, and the file must keep its exact bytes.
  for (int n = 1; n < 10; ++n) record_inbound_knock(home, knock, peer_node);
  const std::string before = home.dir.read(home.trust_dir() / "knocks.json");
  EXPECT_EQ(record_inbound_knock(home, knock, peer_node), "rate_limited");
  EXPECT_EQ(home.dir.read(home.trust_dir() / "knocks.json"), before);

  // A file that cannot be read gives "degraded", and not an empty inbox that would be written over
  // it.
  home.dir.write("identity/trust/knocks.json", "damaged");
  EXPECT_EQ(record_inbound_knock(home, knock, peer_node), "degraded");
}

TEST_F(KnockInbound, AnApprovedAnswerOpensTheWayBackOnceAndOnlyFromTheKnockedNode) {
  // Arms amy's side by hand, as if she had sent a mutual knock to bob on the peer's node.
  change_knocks([](KnockStore& store) {
    store.arm_mutual({.key_id = "k-1",
                      .owner = "amy",
                      .subject = "bob",
                      .surfaces = {"MSG"},
                      .answerer_node = peer_node.str()});
  });
  const auto answer = [&](std::string outcome, const NodeId& from) {
    // "none" stands for nullopt, so a store failure would show up as a word of its own.
    return serve_one_answer(home, {.id = "k-1", .answerer = "bob", .outcome = outcome}, from)
        .value_or(peer::AnswerReply{"none"})
        .outcome;
  };
  EXPECT_EQ(answer("Approved", peer_node), "ignored");
  // Id and answerer are right, but the answer comes from a node other than the armed one, so it
  // must neither open amy's side nor disarm it.
  EXPECT_EQ(answer("approved", NodeId::parse(std::string(64, 'c')).value()), "ignored");
  EXPECT_TRUE(rules_of("amy").empty());

  EXPECT_EQ(answer("approved", peer_node), "applied");
  ASSERT_EQ(rules_of("amy").size(), 1u);
  EXPECT_EQ(rules_of("amy")[0].subject, trust::Subject::sender_endpoint("bob"));
  EXPECT_EQ(rules_of("amy")[0].provenance, trust::Provenance::knock_approve);
  // The first approval used up the pre-authorization, so the same answer finds nothing armed.
  EXPECT_EQ(answer("approved", peer_node), "ignored");
}

TEST_F(KnockInbound, ARedemptionIsGrantedOnceAndItsRepeatGetsTheSameAnswer) {
  change_knocks([](KnockStore& store) {
    // The expiry is the largest value there is, and the test redeems at time 1, so time plays no
    // part.
    store.codes.push_back(
        {.code = "c1", .target = "bob", .surfaces = {"MSG"}, .expires_ms = UINT64_MAX});
    store.codes.push_back({.code = "c2",
                           .target = std::string(64, 'a'),
                           .tier = trust::TargetTier::node,
                           .expires_ms = UINT64_MAX});
  });
  const peer::RedeemRecord record{.id = "r1", .code = "c1", .redeemer = "amy"};
  const auto outcome = [&](const peer::RedeemRecord& sent) {
    return serve_one_redeem(home, sent, peer_node, 1).value_or(peer::RedeemReply{"none"}).outcome;
  };
  EXPECT_EQ(outcome({.id = "r0", .code = "c1", .redeemer = "  "}), "refused");
  EXPECT_EQ(outcome(record), "redeemed");
  // The same record id gets the first answer again, while "r2" with the spent code is refused. One
  // rule for bob shows that the repeat granted nothing more.
  EXPECT_EQ(outcome(record), "redeemed");
  EXPECT_EQ(outcome({.id = "r2", .code = "c1", .redeemer = "cat"}), "refused");
  EXPECT_EQ(rules_of("bob").size(), 1u);

  // A node-tier code lets the redeemer in on the node's own list.
  EXPECT_EQ(outcome({.id = "r3", .code = "c2", .redeemer = "amy"}), "redeemed");
  const auto store = must(trust::AccessStore::load_checked(home));
  ASSERT_EQ(store.node.rules.size(), 1u);
  // The rule names the peer's whole node, although the record was sent for "amy". The code's
  // target gets no endpoint list of its own.
  EXPECT_EQ(store.node.rules[0].subject, trust::Subject::node(peer_node.str()));
  EXPECT_EQ(store.lookup(std::string(64, 'a')), nullptr);
}

}  // namespace
}  // namespace kiv::remote
