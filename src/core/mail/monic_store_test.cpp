/*
 * Drives the monic store through a test store and checks what it commits, refuses and reports
 * back. The tests look from two sides: at the results of the store's own calls, and at the files
 * and messages left under the name "a-" plus an endpoint's id. GoogleTest builds a new fixture for
 * each test, so no monic passes from one to the next.
 */
#include "core/mail/monic_store.h"

#include "base/json/json.h"
#include "core/context/testing/test_store.h"

namespace kiv::mail {
namespace {

using os::testing::FailsWith;
using os::testing::must;
using testing::ElementsAre;
using testing::IsEmpty;

// The time is fixed at 7, so that a whole record can be compared with what was stored or cloned.
Monic note(std::string about, std::string text, MonicOrigin origin = MonicOrigin::manual) {
  return monic_about(std::move(about), std::move(text), 7, origin);
}

class MonicStore : public testing::Test {
 protected:
  const context::testing::TestStore store;
  const EndpointId alice = "alice"_id;
  const EndpointId bob = "bob"_id;
};

TEST_F(MonicStore, CommitsEveryChange) {
  must(set_monic(store, bob, note("花子", "a friend")));
  EXPECT_EQ(store.last_message("a-bob"), "monic: 花子");
  EXPECT_THAT(read_monics_at(store.home, bob), ElementsAre(note("花子", "a friend")));

  EXPECT_TRUE(must(remove_monic(store, bob, "花子")));
  EXPECT_EQ(store.last_message("a-bob"), "monic removed: 花子");
  EXPECT_THAT(store.files("a-bob"), IsEmpty());
  // Removing what is not there is no error, only false.
  EXPECT_FALSE(must(remove_monic(store, bob, "花子")));
  EXPECT_FALSE(must(record_present(store, bob, "花子")));
}

TEST_F(MonicStore, KeepsADamagedRecordInSight) {
  // A lone brace is no JSON. The record then has no value, yet it still counts as present and
  // keeps its place in the list.
  store.put("a-bob", "monics/torn", "{");
  EXPECT_EQ(must(get_monic(store, bob, "torn")), std::nullopt);
  EXPECT_TRUE(must(record_present(store, bob, "torn")));
  EXPECT_THAT(must(list_monics(store, bob)), ElementsAre(MonicEntry{"torn", std::nullopt}));
}

TEST_F(MonicStore, AddsOnlyNewIdsAndReplacesOnlyHeldOnes) {
  using Kind = MonicWrite::Kind;
  EXPECT_EQ(must(write_monic(store, bob, note("amy", "new"), false)).kind, Kind::absent);
  EXPECT_THAT(store.files("a-bob"), IsEmpty());
  EXPECT_EQ(must(write_monic(store, bob, note("amy", "first"), true)).kind, Kind::written);
  // Adding to a held id writes nothing and hands back the text in place, here "first".
  const MonicWrite held = must(write_monic(store, bob, note("amy", "second"), true));
  EXPECT_EQ(held.kind, Kind::held);
  EXPECT_EQ(held.held_text, "first");
  EXPECT_EQ(must(write_monic(store, bob, note("amy", "second"), false)).kind, Kind::written);
  EXPECT_THAT(read_monics_at(store.home, bob), ElementsAre(note("amy", "second")));

  store.put("a-bob", "monics/torn", "{");
  // Damage does not free an id: an add is turned away, and only a replacement overwrites the
  // record, telling that it did.
  EXPECT_EQ(must(write_monic(store, bob, note("torn", "x"), true)).kind, Kind::held_unreadable);
  EXPECT_TRUE(must(record_present(store, bob, "torn")));
  EXPECT_EQ(must(get_monic(store, bob, "torn")), std::nullopt);
  const MonicWrite replaced = must(write_monic(store, bob, note("torn", "x"), false));
  EXPECT_EQ(replaced.kind, Kind::written);
  EXPECT_TRUE(replaced.replaced_unreadable);
  EXPECT_EQ(must(get_monic(store, bob, "torn")), note("torn", "x"));
}

TEST_F(MonicStore, RefusesBadIdsBeforeItTouchesAnything) {
  const auto refused = FailsWith(ErrorKind::invalid_input);
  for (const char* id : {"", "../x", "a@b"}) {
    EXPECT_THAT(set_monic(store, bob, note(id, "")), refused);
    EXPECT_THAT(write_monic(store, bob, note(id, ""), true), refused);
    EXPECT_THAT(remove_monic(store, bob, id), refused);
    EXPECT_THAT(clone_monics(store, alice, bob, {.only = id}), refused);
    EXPECT_THAT(impart_knock_monic(store, bob, id, "", 0), refused);
  }
  EXPECT_EQ(clone_monics(store, bob, bob).error().text, "cannot clone monics from bob onto itself");
  EXPECT_THAT(must(clone_monics(store, alice, bob)), IsEmpty());
  // Neither the refused calls nor a clone from an endpoint without monics leaves a branch behind.
  EXPECT_THAT(must(store.branch_store().branches()), IsEmpty());
}

TEST_F(MonicStore, ClonesAroundWhatTheDestinationHolds) {
  for (const char* id : {"a", "b"}) must(set_monic(store, alice, note(id, "hers")));
  store.put("a-alice", "monics/a.tmp", "left by a crash");
  store.put("a-alice", "live-role.md", "no monic");
  must(set_monic(store, bob, note("a", "his")));

  // The flag marks a, which bob held and keeps. The unreadable a.tmp is listed too, though it is
  // not read back as a monic below, while live-role.md lies outside monics/ and is left out.
  EXPECT_THAT(must(clone_monics(store, alice, bob)),
              ElementsAre(ClonedMonic{"a", true}, ClonedMonic{"a.tmp"}, ClonedMonic{"b"}));
  EXPECT_EQ(store.last_message("a-bob"), "monic clone from alice: origin stamped");
  EXPECT_THAT(read_monics_at(store.home, bob),
              ElementsAre(note("a", "his"), note("b", "hers", MonicOrigin::clone)));

  EXPECT_THAT(must(clone_monics(store, alice, bob, {.only = "a", .overwrite = true})),
              ElementsAre(ClonedMonic{"a"}));
  EXPECT_EQ(must(json::read<Monic>(store.read("a-bob", "monics/a"))),
            note("a", "hers", MonicOrigin::clone));
}

TEST_F(MonicStore, ImpartsAKnocksNoteUnlessOneStands) {
  EXPECT_EQ(must(impart_knock_monic(store, alice, "bob", "first", 7)).kept_text, std::nullopt);
  // The pattern bob is found within bobby too, so the first note already answers for that sender
  // and no second record is written.
  EXPECT_EQ(must(impart_knock_monic(store, alice, "bobby", "second", 7)).kept_text, "first");
  EXPECT_THAT(read_monics_at(store.home, alice),
              ElementsAre(note("bob", "first", MonicOrigin::knock_approve)));
}

}  // namespace
}  // namespace kiv::mail
