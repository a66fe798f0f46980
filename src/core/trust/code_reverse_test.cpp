/*
 * Checks arming and settling against the store files of a test home. The fixture arms code "s" for
 * bob, each test settles it with an accepting or refusing answer, and the results are read back
 * from disk. Damaged files stand for stores that cannot be locked.
 */
#include "core/trust/code_reverse.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/trust/access_store.h"
#include "core/trust/knock_store.h"
#include "core/trust/surface.h"

namespace kiv::trust {
namespace {

using namespace os::testing;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class CodeReverseTest : public ::testing::Test {
 protected:
  // Two `must` calls, one for each layer of the result: the lock, then the save.
  CodeReverseTest() { must(must(arm_code_reverse(home, "s", "bob"))); }

  // The target differs from the node, so settling treats the code as an endpoint's and not as the
  // node's own.
  CodeAnswer answer(bool accepted) const {
    return {.code = "s",
            .accepted = accepted,
            .target = "amy",
            .node = "n1",
            .granted = {std::string(surface::msg)}};
  }

  const MutualPreAuth* armed() const {
    return KnockStore::load(home).armed_mutual(PreAuthKey::code, "s");
  }

  home::testing::TestHome home;
  Path access = home / "identity/trust/access.json";
};

TEST_F(CodeReverseTest, AnAcceptedCodeConsumesThePreAuthorisationAndOpensTheWayBack) {
  const ReverseSettled settled = must(settle_code_reverse(home, answer(true)));
  EXPECT_TRUE(settled.opened);
  EXPECT_FALSE(settled.access_unreadable);
  EXPECT_EQ(armed(), nullptr);
  const AccessStore store = AccessStore::load(home);
  const EndpointAcl* bob = store.lookup("bob");
  ASSERT_NE(bob, nullptr);
  ASSERT_THAT(bob->rules, SizeIs(1));
  // The rule stands in bob's list with amy as its subject: bob opens his side to the one the code
  // lets him reach.
  EXPECT_EQ(bob->rules[0].subject, Subject::sender_endpoint("amy"));
  EXPECT_EQ(bob->rules[0].provenance, Provenance::code_redeem);
}

TEST_F(CodeReverseTest, ARefusedCodeDisarmsAndWritesNoRule) {
  const ReverseSettled settled = must(settle_code_reverse(home, answer(false)));
  EXPECT_FALSE(settled.opened);
  EXPECT_THAT(KnockStore::load(home).pre_auths, IsEmpty());
  // A refusal returns before the access store is locked, so its file is not even created.
  EXPECT_FALSE(os::exists(access));
}

TEST_F(CodeReverseTest, AnUnreadableAccessStoreLeavesItAsItIsAndReachOneWay) {
  home.dir.write(access, "{damaged");
  const ReverseSettled settled = must(settle_code_reverse(home, answer(true)));
  EXPECT_FALSE(settled.opened);
  EXPECT_TRUE(settled.access_unreadable);
  EXPECT_EQ(home.dir.read(access), "{damaged");
  // The pre-authorisation is spent all the same: the code it was armed on is spent too.
  EXPECT_EQ(armed(), nullptr);
}

TEST_F(CodeReverseTest, AnUnreadableKnockStoreChangesNothing) {
  const Path knocks = home / "identity/trust/knocks.json";
  home.dir.write(knocks, "{damaged");
  EXPECT_FALSE(arm_code_reverse(home, "t", "bob"));
  // The fixture armed "s" while the file was whole, so an accepted answer would have something to
  // settle; the failed lock stops it before either store is written.
  EXPECT_FALSE(settle_code_reverse(home, answer(true)));
  EXPECT_EQ(home.dir.read(knocks), "{damaged");
  EXPECT_FALSE(os::exists(access));
}

}  // namespace
}  // namespace kiv::trust
