/*
 * Runs fork_local on a temporary home and reads its result through fork_reply, so the cases
 * compare the words and details that a peer would get. The fixture supplies one subnet, "work",
 * and one source, "bob". The tests cover a full copy, the refusals, and a failure that comes after
 * the context was copied.
 */
#include "service/remote/fork_executor.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "core/context/context_store.h"
#include "core/home/liveness.h"
#include "core/home/testing/test_home.h"
#include "core/trust/role_text.h"
#include "core/trust/testing/subnets.h"
#include "core/trust/visibility.h"

namespace kiv::remote {
namespace {

using os::testing::must;

class ForkExecutor : public ::testing::Test {
 protected:
  ForkExecutor() {
    trust::testing::hold_subnet(home, "work");
    home.make_perch("bob", {.resources = "reviews", .adapter = "demo"});
  }

  // The role is written as a live file and then committed, which gives bob's context something
  // that the fork can be seen to carry over.
  void give_bob_a_role() const {
    const auto store = must(context::ContextStore::open_or_init(home));
    must(os::write_file(must(store.live_role_path("bob"_id)), "reviewer"));
    must(store.commit_live("bob"_id, "role"));
  }

  peer::ForkReply fork(const ForkRequest& request) const {
    return fork_reply(fork_local(home, request, 1234));
  }

  home::testing::TestHome home;
};

TEST_F(ForkExecutor, CopiesTheMindIntoAnEndpointThatIsNotRunning) {
  give_bob_a_role();
  EXPECT_EQ(fork({"bob", "eve", "work"}).outcome, "forked");

  EXPECT_EQ(trust::role_text(home, "eve"_id), "reviewer");
  EXPECT_FALSE(home::is_perch_alive(home.perch("eve")));
  const home::InfoJson info = home.info("eve");
  EXPECT_EQ(info.home_subnet, "work");
  EXPECT_EQ(info.resources, "reviews");
  EXPECT_EQ(info.adapter, "demo");
  EXPECT_TRUE(trust::VisibilityStore::load(home).synced("eve", "work", false));
}

// Each row breaks one rule and keeps the rest valid, so its outcome shows which check spoke. The
// perch of "amy" is there for the last row.
TEST_F(ForkExecutor, ARefusalLeavesNoTrace) {
  home.make_perch("amy");
  const struct {
    ForkRequest request;
    const char* outcome;
    const char* detail;
  } cases[] = {
      {{"bob", "a:b", "work"}, "bad_request", "invalid new id: "},
      {{"bob", "bob", "work"}, "bad_request", "a same-node fork needs a new id"},
      {{"bob", "engine-room", "work"}, "bad_request", "reserved"},
      {{"bob", "amy-w1", "work"}, "bad_request", "reserved"},
      {{"bob", "eve", "play"}, "no_subnet", "this node does not hold subnet 'play'"},
      {{"ann", "eve", "work"}, "no_source", "ann is not on this node"},
      {{"../fenery/bob", "eve", "work"}, "no_source", "is not on this node"},
      {{"bob", "amy", "work"}, "taken", "a perch already holds this id on this node"},
  };
  for (const auto& [request, outcome, detail] : cases) {
    const peer::ForkReply reply = fork(request);
    EXPECT_EQ(reply.outcome, outcome) << detail;
    EXPECT_THAT(reply.detail.value_or(""), ::testing::HasSubstr(detail));
  }
  // Checked once after the whole table: no row made a perch for "eve", and none got as far as
  // creating the tracked directory.
  EXPECT_FALSE(os::exists(home.perch("eve").dir()));
  EXPECT_FALSE(os::exists(home.tracked_dir()));
}

TEST_F(ForkExecutor, AFailedPerchWriteCanBeRetried) {
  give_bob_a_role();
  // A plain file stands where the perch directory belongs, so read_info finds no perch and the id
  // is not "taken", but creating the directory fails. By then bob's context has been copied to
  // "eve", and the second fork succeeds only if that copy was removed.
  must(os::write_file(home.perch("eve").dir(), "in the way"));
  EXPECT_EQ(fork({"bob", "eve", "work"}).outcome, "failed");

  must(os::remove_file(home.perch("eve").dir()));
  EXPECT_EQ(fork({"bob", "eve", "work"}).outcome, "forked");
}

}  // namespace
}  // namespace kiv::remote
