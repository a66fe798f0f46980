/*
 * Checks how grants are added, moved, swept and dropped between sessions in a test home. The
 * fixture gives "home" to the old seat, and the tests read the files back through `held_by`.
 * Failures are forced by a `remove` that refuses and by a directory put where the file should be.
 */
#include "core/trust/empowerments.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::trust {
namespace {

using os::testing::must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class EmpowermentsTest : public ::testing::Test {
 protected:
  EmpowermentsTest() { must(grant_session(home, old_seat, "home")); }

  std::vector<std::string> held_by(const SessionKey& session) const {
    return Empowerments::load(home, session).subnets;
  }

  home::testing::TestHome home;
  SessionKey old_seat = SessionKey::of("old");
  SessionKey new_seat = SessionKey::of("new");
};

TEST_F(EmpowermentsTest, MoveToTheSuccessorInPlaceOfItsOwn) {
  // Repeats the fixture's grant; the single "home" at the end shows that it was not stored twice.
  must(grant_session(home, old_seat, "home"));
  must(grant_session(home, new_seat, "lab"));
  EXPECT_TRUE(std::holds_alternative<NothingToCarry>(carry_session(home, old_seat, old_seat)));
  EXPECT_FALSE(std::get<Carried>(carry_session(home, old_seat, new_seat)).emptied);
  // The old seat is empty by now, and the new seat must keep what the first move brought.
  EXPECT_TRUE(std::holds_alternative<NothingToCarry>(carry_session(home, old_seat, new_seat)));
  EXPECT_THAT(held_by(old_seat), IsEmpty());
  EXPECT_THAT(held_by(new_seat), ElementsAre("home"));
}

TEST_F(EmpowermentsTest, NeverStandInBothSessionsWhenCarryingFails) {
  // Any error other than not_found sends the move to the overwrite, which succeeds here.
  const auto refuse = [](const Path&) -> Result<> { return fail(os_error(EACCES)); };
  EXPECT_TRUE(std::get<Carried>(carry_session(home, old_seat, new_seat, refuse)).emptied);
  EXPECT_THAT(held_by(old_seat), IsEmpty());

  // A directory at the path defeats the overwrite too. The list was read before `remove` is
  // called, so the move still knows that there was something to carry.
  const auto refuse_writes_too = [&](const Path& file) {
    must(os::remove_file(file));
    must(os::create_directory(file));
    return refuse(file);
  };
  // The opposite direction: the first move left "home" with the new seat.
  EXPECT_EQ(
      std::get<CarryStranded>(carry_session(home, new_seat, old_seat, refuse_writes_too)).source,
      home / "sessions/new/empowerments.json");
  EXPECT_THAT(held_by(old_seat), IsEmpty());

  must(grant_session(home, old_seat, "home"));
  // The directory is still at the new seat's path, so saving fails after the old seat's file has
  // been removed.
  EXPECT_TRUE(std::holds_alternative<CarryDropped>(carry_session(home, old_seat, new_seat)));
  EXPECT_THAT(held_by(old_seat), IsEmpty());
}

TEST_F(EmpowermentsTest, AreSweptFromOtherSessionsAndDropped) {
  must(grant_session(home, new_seat, "lab"));
  // A session directory without an empowerments file, which must not raise the count above 1.
  home.dir.write("sessions/idle/other", "");
  EXPECT_EQ(sweep_other_sessions(home, new_seat), 1U);
  EXPECT_THAT(held_by(old_seat), IsEmpty());
  EXPECT_THAT(held_by(new_seat), ElementsAre("lab"));
  EXPECT_TRUE(drop_all(home, new_seat));
  EXPECT_TRUE(drop_all(home, new_seat));
  EXPECT_THAT(held_by(new_seat), IsEmpty());
}

}  // namespace
}  // namespace kiv::trust
