/*
 * Exercises the roster in memory, without its file: which row wins by lease, and how tombstones
 * and rows act on each other across two subnets. Each test builds up one store step by step, so
 * its expectations depend on the order of the calls.
 */
#include "core/trust/roster.h"

#include <gmock/gmock.h>

namespace kiv::trust {
namespace {

using ::testing::ElementsAre;

// Fields not named here stay empty, and the whole-row comparisons below cover them too.
RosterEntry row(std::string subnet, std::string node, std::uint64_t lease, std::string label = "") {
  return {.pubkey_hex = std::move(node),
          .subnet = std::move(subnet),
          .label = std::move(label),
          .lease_epoch = lease};
}

TEST(Roster, APeersRowWinsOnlyByAHigherLeaseAndTheOwnRowAlways) {
  RosterStore roster;
  EXPECT_EQ(roster.merge_entry(row("lab", "a", 5)), RosterMerge::appended);
  EXPECT_EQ(roster.merge_entry(row("far", "a", 2)), RosterMerge::appended);
  // The label differs, so the next line can tell that the tie left the stored row alone.
  EXPECT_EQ(roster.merge_entry(row("lab", "a", 5, "tie")), RosterMerge::kept);
  EXPECT_EQ(roster.find("lab", "a")->label, "");
  EXPECT_EQ(roster.merge_entry(row("lab", "a", 6, "new")), RosterMerge::replaced);
  // Lease 1 is below the stored 2, yet the own row replaces it, and in the same position.
  roster.upsert_self(row("far", "a", 1, "own"));
  EXPECT_THAT(roster.members, ElementsAre(row("lab", "a", 6, "new"), row("far", "a", 1, "own")));
}

TEST(Roster, ATombstoneOutlastsEveryLaterRowOfItsSubnet) {
  RosterStore roster;
  roster.tombstone("lab", "a", "1");
  // This second stamp must be dropped; the check on "lab" below expects "1".
  roster.tombstone("lab", "a", "2");
  roster.merge_entry(row("lab", "a", 9));
  EXPECT_EQ(roster.standing("lab", "a"), RosterStanding::tombstoned);
  EXPECT_EQ(roster.standing("far", "a"), RosterStanding::unlisted);
  EXPECT_FALSE(roster.is_member_any("a"));

  roster.merge_entry(row("far", "a", 3));
  EXPECT_TRUE(roster.is_member_any("a"));
  EXPECT_FALSE(roster.is_member("lab", "a"));
  EXPECT_EQ(roster.self_lease_ceiling("a"), 9U);
  // Keys are compared with case, so "A" has no rows.
  EXPECT_EQ(roster.self_lease_ceiling("A"), 0U);
  EXPECT_THAT(roster.roster_for("lab").tombstones, ElementsAre(Tombstone{"a", "lab", "1"}));
  EXPECT_THAT(roster.roster_for("far").members, ElementsAre(row("far", "a", 3)));
  EXPECT_THAT(roster.roster_for("far").tombstones, ElementsAre());

  // The row merged under the tombstone was kept, so clearing alone restores membership.
  EXPECT_TRUE(roster.clear_tombstone("lab", "a"));
  EXPECT_TRUE(roster.is_member("lab", "a"));
}

}  // namespace
}  // namespace kiv::trust
