/*
 * Runs the knock store's changes against a test home and reads the file back after them, covering
 * the arrival limit, replacement, answering and receipts. The last test damages the file and
 * checks that every operation fails and leaves its bytes alone. All knocks are from amy to bob at
 * one fixed time, so a later one takes the place of a pending one of the same kind.
 */
#include "core/trust/knock_changes.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/trust/knock_store.h"

namespace kiv::trust {
namespace {

using namespace os::testing;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

class KnockChangesTest : public ::testing::Test {
 protected:
  Knock from_amy(std::string id, bool mutual = false) const {
    return Knock::stamped({.id = std::move(id),
                           .knocker = "amy",
                           .knocker_node = "n1",
                           .target = "bob",
                           .mutual = mutual},
                          now);
  }
  KnockStore stored() const { return KnockStore::load(home); }

  home::testing::TestHome home;
  Path file = home / "identity/trust/knocks.json";
  std::uint64_t now = 1'000;
};

TEST_F(KnockChangesTest, ASentKnockIsCountedAndArmsTheWayBackUntilTheNodeHasKnockedTooOften) {
  EXPECT_EQ(may_arrive(home, "n1", now), true);
  // False is a success here: the knock was filed and replaced nothing.
  EXPECT_EQ(file_sent_knock(home, from_amy("k1", true), "n2"), false);
  const KnockStore once = stored();
  EXPECT_THAT(once.knocks, ElementsAre(Field(&Knock::target_node, "n2")));
  ASSERT_NE(once.armed_mutual(PreAuthKey::knock, "k1"), nullptr);
  EXPECT_EQ(once.armed_mutual(PreAuthKey::knock, "k1")->answerer_node, "n2");
  // Looking counts nothing.
  EXPECT_THAT(once.arrivals, ElementsAre(Field(&ArrivalRow::node, "n1")));

  // Our copy of one that went to another node stands apart from one of this node.
  EXPECT_EQ(file_sent_knock(home, from_amy("k2"), ""), false);
  // k3 replaces k2, which is still pending between the same two. k2 itself replaced nothing,
  // because k1 was filed as an outbound copy.
  EXPECT_EQ(file_sent_knock(home, from_amy("k3"), ""), true);
  // k1, k2 and k3 have been counted already, so starting at 3 brings the arrivals exactly to the
  // limit. Each of these knocks counts although it replaces the one before.
  for (std::size_t n = 3; n < arrival_limit; ++n) must(file_sent_knock(home, from_amy("k"), ""));
  EXPECT_EQ(may_arrive(home, "n1", now), false);
  EXPECT_THAT(file_sent_knock(home, from_amy("k4"), ""), FailsWith(ErrorKind::would_block));
  // The refused k4 was not counted either.
  EXPECT_EQ(stored().arrivals.size(), arrival_limit);
}

TEST_F(KnockChangesTest, AKnockIsAnsweredOnceAndItsReceiptNoted) {
  const Knock knocks[] = {from_amy("k1"), from_amy("k2")};
  // The outer must() unwraps the save and the inner one the read of the store.
  must(must(file_knocks(home, knocks)));
  // The second took the place of the first, which was still pending.
  EXPECT_THAT(stored().knocks, ElementsAre(Field(&Knock::id, "k2")));

  EXPECT_EQ(must(deny_knock(home, "k2", now)), true);
  EXPECT_EQ(stored().knocks.front().state, KnockState::denied);
  // A denial is final, so the second attempt finds nothing to answer and gives false, not an
  // error.
  EXPECT_EQ(must(deny_knock(home, "k2", now)), false);
  // A receipt can be noted after the answer. The time 7 is stored as given, though it lies before
  // the knock's creation at 1'000.
  EXPECT_EQ(record_knock_receipt(home, "k2", 7), true);
  EXPECT_EQ(stored().knocks.front().receipt_ms, 7U);
  EXPECT_EQ(record_knock_receipt(home, "k9", 7), false);

  must(must(add_code(home, {.code = "c", .target = "bob"})));
  EXPECT_NE(stored().find_code("c"), nullptr);
}

TEST_F(KnockChangesTest, ADamagedStoreIsLeftAsItIs) {
  // An empty list saves nothing, so the file is not even created.
  must(must(file_knocks(home, {})));
  EXPECT_FALSE(os::exists(file));

  home.dir.write(file, "{damaged");
  const Knock knock = from_amy("k1");
  EXPECT_FALSE(may_arrive(home, "n1", now));
  EXPECT_FALSE(file_sent_knock(home, knock, ""));
  // Even with nothing to file, the store is read first and the damage is reported.
  EXPECT_FALSE(file_knocks(home, {}));
  EXPECT_FALSE(file_knocks(home, std::span(&knock, 1)));
  EXPECT_FALSE(deny_knock(home, "k1", now));
  EXPECT_FALSE(record_knock_receipt(home, "k1", now));
  EXPECT_FALSE(add_code(home, {.code = "c"}));
  EXPECT_EQ(home.dir.read(file), "{damaged");
  // load() turns a damaged file into an empty store where the calls above report an error. Saving
  // what it returns would lose the file's contents.
  EXPECT_THAT(KnockStore::load(home).knocks, IsEmpty());
}

}  // namespace
}  // namespace kiv::trust
