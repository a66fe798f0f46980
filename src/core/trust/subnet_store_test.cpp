/*
 * Drives a SubnetStore in memory through creating, joining, rotating and adopting, then checks
 * RotationPending on its own. Each fixture test starts with one subnet, lab, open and at epoch 1.
 * The fixture keeps a copy of that first record, against which a test can show that refused calls
 * changed nothing. other_seed plays the seed that a peer offers.
 */
#include "core/trust/subnet_store.h"

#include <gmock/gmock.h>

#include "base/os/testing/fake_clock.h"
#include "base/os/testing/results.h"
#include "core/protocol/testing/names.h"
#include "core/trust/rotation.h"

namespace kiv::trust {
namespace {

using os::testing::must;
using ::testing::ElementsAre;

// Members are initialised in the order they are declared, so clock and store must stand before
// created, which uses both.
class SubnetStoreTest : public ::testing::Test {
 protected:
  // Looks the record up afresh on each call, and needs lab to be in the store, since the result of
  // find is not checked.
  const SubnetRecord& record() const { return *store.find("lab"); }

  const os::testing::FakeClock clock{42'999};
  SubnetStore store;
  const SubnetRecord created = must(store.create_subnet("lab"_subnet, Mode::open, clock));
  const SubnetSeed other_seed = mint_seed();
};

TEST_F(SubnetStoreTest, CreatesJoinsAndLeaves) {
  EXPECT_EQ(created.epoch, 1U);
  // The clock stands at 42'999 and the record says 42: the part of a second is cut off, not
  // rounded up.
  EXPECT_EQ(created.created, "42");
  EXPECT_NE(created.seed_bytes().value(), created.admin_seed_bytes().value());
  EXPECT_FALSE(created.prev_seed_bytes());

  const auto joined = must(store.add_joined({"far"_subnet, other_seed, 7}, clock));
  EXPECT_EQ(joined.seed_bytes(), other_seed);
  EXPECT_EQ(joined.epoch, 7U);
  EXPECT_FALSE(joined.admin_seed_hex);

  EXPECT_EQ(store.add_joined({"lab"_subnet}, clock).error().text, "subnet already exists: lab");
  EXPECT_EQ(record(), created);

  // The name passed in lives inside the record being erased. Since far moves down into that place,
  // remove must work from its own copy.
  EXPECT_TRUE(store.remove(record().name));
  EXPECT_FALSE(store.remove("lab"));
  EXPECT_THAT(store.names(), ElementsAre("far"));
  EXPECT_EQ(store.rotate_seed("lab", {}).error().text, "subnet not found: lab");
}

TEST_F(SubnetStoreTest, ARotationKeepsOneEarlierSeed) {
  const SubnetRecord second = must(store.rotate_seed("lab", std::nullopt));
  EXPECT_NE(second.seed_hex, created.seed_hex);
  EXPECT_EQ(second.admin_seed_hex, created.admin_seed_hex);

  const SubnetRecord third = must(store.rotate_seed("lab", other_seed));
  EXPECT_EQ(third.epoch, 3U);
  EXPECT_EQ(third.prev_seed_bytes(), (PreviousSeed{*second.seed_bytes(), 2}));
  EXPECT_EQ(third.admin_seed_bytes(), other_seed);

  // At the highest epoch a rotation replaces the seed but cannot raise the number, so a peer's
  // offer at that same epoch is still not a later one. A wrap to 0 would have let it in.
  must(store.adopt_rotation("lab", other_seed, UINT64_MAX));
  must(store.rotate_seed("lab", std::nullopt));
  EXPECT_FALSE(must(store.adopt_rotation("lab", other_seed, UINT64_MAX)));
}

TEST_F(SubnetStoreTest, AdoptsNoSeedOfAnEarlierGeneration) {
  // Epoch 1 equals the record's own, which is enough to refuse a seed. An admin seed is refused
  // only below that, hence the 0.
  EXPECT_FALSE(must(store.adopt_rotation("lab", other_seed, 1)));
  EXPECT_FALSE(must(store.adopt_admin_rotation("lab", other_seed, 0)));
  EXPECT_EQ(record(), created);

  EXPECT_TRUE(must(store.adopt_rotation("lab", other_seed, 2)));
  EXPECT_EQ(record().seed_bytes(), other_seed);
  EXPECT_EQ(record().prev_seed_hex, created.seed_hex);

  EXPECT_TRUE(must(store.adopt_admin_rotation("lab", other_seed, 2)));
  // The epoch is later but the admin seed is the one already held, so nothing changes, and the 9
  // is not recorded.
  EXPECT_FALSE(must(store.adopt_admin_rotation("lab", other_seed, 9)));
  EXPECT_EQ(record().epoch, 2U);
}

TEST_F(SubnetStoreTest, ADeclaredModeIsOnlyNotedUntilItIsAdopted) {
  EXPECT_FALSE(must(store.note_declared_seen("lab", Mode::open, 1)));
  EXPECT_TRUE(must(store.note_declared_seen("lab", Mode::closed, 2)));
  EXPECT_FALSE(must(store.note_declared_seen("lab", Mode::closed, 2)));
  // Open agrees with the record's mode, so this call clears the note for closed. That counts as a
  // change, and the adoption that follows finds nothing.
  EXPECT_TRUE(must(store.note_declared_seen("lab", Mode::open, 3)));
  EXPECT_EQ(must(store.adopt_declared_seen("lab")), std::nullopt);
  EXPECT_EQ(record(), created);

  must(store.note_declared_seen("lab", Mode::closed, 4));
  EXPECT_EQ(must(store.adopt_declared_seen("lab")), Mode::closed);
  EXPECT_EQ(record().mode, Mode::closed);
  EXPECT_FALSE(record().declared_seen);
}

TEST(SubnetRecord, GivesNoSeedForATextThatIsNone) {
  // Forty digits make the 20 bytes of a seed, and capitals are accepted. Two digits more, or a
  // letter outside hexadecimal, give none.
  const std::string good(40, 'A');
  EXPECT_TRUE(SubnetRecord{.seed_hex = good}.seed_bytes());
  EXPECT_FALSE(SubnetRecord{.seed_hex = good + "00"}.seed_bytes());
  EXPECT_FALSE(SubnetRecord{.seed_hex = std::string(40, 'g')}.seed_bytes());
  EXPECT_FALSE((SubnetRecord{.epoch = 0, .prev_seed_hex = good}.prev_seed_bytes()));
}

TEST(RotationPending, RevocationsMergeIntoOneRotation) {
  const SubnetName lab = "lab"_subnet;
  const SubnetSeed first = mint_seed();
  RotationPending pending;
  EXPECT_FALSE(pending.park_admin(lab, first));

  // A parked admin seed needs a pending rotation, so the same call failed before this line. The
  // three merges join the revokees without duplicates and keep the earliest time, 3000 out of
  // 5000, 3000 and 4000. A second parked seed does not displace the first.
  pending.coalesce(lab, {"a", "b"}, 5000);
  EXPECT_TRUE(pending.park_admin(lab, first));
  pending.coalesce(lab, {"b", "c"}, 3000);
  pending.coalesce(lab, {}, 4000);
  EXPECT_TRUE(pending.park_admin(lab, mint_seed()));
  EXPECT_THAT(pending.subnets[lab].revokees, ElementsAre("a", "b", "c"));
  EXPECT_EQ(pending.parked_admin(lab), first);

  EXPECT_THAT(pending.due_subnets(2999), ElementsAre());
  EXPECT_THAT(pending.due_subnets(3000), ElementsAre(lab));
  // Clearing the rotation drops its parked admin seed as well.
  EXPECT_TRUE(pending.clear(lab));
  EXPECT_FALSE(pending.parked_admin(lab));
}

}  // namespace
}  // namespace kiv::trust
