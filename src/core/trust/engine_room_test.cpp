/*
 * Checks the engine room's record, posture, authority and reserved id. Where state is needed, a
 * test writes the record as raw JSON or makes a perch with chosen seats or session, and then calls
 * the functions, which read those files. No state passes from one test to another, as each makes
 * its own home.
 */
#include "core/trust/engine_room.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/trust/empowerments.h"

namespace kiv::trust {
namespace {

using home::testing::TestHome;
using os::testing::must;

// The two records differ only in the list, so a different result between them comes from the list
// alone.
constexpr std::string_view unadvertised = R"({"home_subnet":"a","adapter":"x"})";
constexpr std::string_view advertised = R"({"home_subnet":"a","adapter":"x","advertise_to":["b"]})";

TEST(EngineRoom, ProvisioningAgainEmptiesTheWhitelist) {
  const TestHome home;
  EXPECT_EQ(must(provision_engine_room(home, "a", "x", 1)), ProvisionOutcome::created);
  // Puts in a list by hand, so that the second provisioning has something to empty.
  home.dir.write(home.engine_room_file(), advertised);
  EXPECT_TRUE(EngineRoom::load(home)->advertises_to("b"));
  EXPECT_FALSE(EngineRoom::load(home)->advertises_to("a"));

  EXPECT_EQ(must(provision_engine_room(home, "c", "y", 2)), ProvisionOutcome::reset);
  // Compared as exact text: the emptied list leaves no `advertise_to` key at all, not an empty
  // array.
  EXPECT_EQ(home.dir.read("identity/trust/engine-room.json"),
            "{\n  \"home_subnet\": \"c\",\n  \"adapter\": \"y\",\n  \"provisioned_ms\": 2\n}");

  must(clear_engine_room(home));
  // The second call finds no file and must still succeed.
  must(clear_engine_room(home));
  EXPECT_FALSE(EngineRoom::load(home));
}

TEST(EngineRoom, IsOnlineAndAdvertisedOnlyWithAControllerAtTheControls) {
  using enum EngineRoomPosture;
  // The first record lacks `adapter` and so does not load, which keeps the posture offline despite
  // a controller. The third has a list but no controller, and must be neither online nor
  // advertisable.
  const struct {
    std::string_view record;
    bool controlled;
    EngineRoomPosture posture;
    bool advertisable;
  } cases[] = {
      {R"({"home_subnet":"a"})", true, offline, false},
      {unadvertised, true, online, false},
      {advertised, false, offline, false},
      {advertised, true, online, true},
  };
  for (const auto& [record, controlled, posture, advertisable] : cases) {
    const TestHome home;
    home.dir.write(home.engine_room_file(), record);
    home.make_perch(engine_room_id, {.seats = {.controlled = controlled}});
    EXPECT_EQ(posture_now(home), posture) << record;
    EXPECT_EQ(engine_room_advertisable(home), advertisable) << record;
  }
}

TEST(EngineRoom, LosesItsAuthorityWhenControlChangesHands) {
  const TestHome home;
  const SessionKey session = SessionKey::of("s:1");
  must(grant_session(home, session, "a"));
  // There is no perch yet, hence no bound session: the call succeeds and the grant stays.
  must(drop_authority_at_edge(home, engine_room_id));
  home.make_perch(engine_room_id, {.session_id = "s:1"});
  // A session is bound now, but the id is another endpoint's, so the grant must survive this call
  // as well.
  must(drop_authority_at_edge(home, "bob"));
  EXPECT_TRUE(Empowerments::load(home, session).holds("a"));

  // The right id and a bound session together: only now is the grant dropped.
  must(drop_authority_at_edge(home, engine_room_id));
  EXPECT_FALSE(Empowerments::load(home, session).holds("a"));
}

TEST(EngineRoom, ReservesExactlyItsOwnId) {
  EXPECT_THAT(reserved_id_refusal("engine-room").value(),
              ::testing::HasSubstr("bring it up with `kiv rc engine-room`, which"));
  // Differs only in case, and the next one only by a longer ending; neither is reserved.
  EXPECT_FALSE(reserved_id_refusal("Engine-Room"));
  EXPECT_FALSE(reserved_id_refusal("engine-room2"));
}

}  // namespace
}  // namespace kiv::trust
